/*
 * Derives the names, labels and metadata that tie a bouncer's objects together. Builders take
 * their metadata from owned_meta and their Secret names from the suffix functions, so the object
 * that defines a Secret and the volume that mounts it agree on its name.
 */
#include "bouncer-operator/src/resources/common.hpp"

#include "bouncer-operator/src/resources/resources.hpp"

namespace bouncer {

std::string db_secret_name(std::string_view bouncer_name) {
    return std::string(bouncer_name) + std::string(DB_SECRET_SUFFIX);
}
std::string config_secret_name(std::string_view bouncer_name) {
    return std::string(bouncer_name) + std::string(CONFIG_SECRET_SUFFIX);
}
std::string tls_name(std::string_view bouncer_name) { return std::string(bouncer_name) + std::string(TLS_SUFFIX); }

}  // namespace bouncer

namespace bouncer::resources_detail {

// The reference points into the bouncer, or to one static empty string when the name is unset, so
// it must not outlive the bouncer.
const std::string& name_of(const SojuBouncer& bouncer) {
    static const std::string empty;
    return bouncer.metadata.name ? *bouncer.metadata.name : empty;
}

std::map<std::string, std::string> selector_labels(const SojuBouncer& bouncer) {
    return {
        {std::string(LABEL_NAME), std::string(APP_NAME)},
        {std::string(LABEL_INSTANCE), name_of(bouncer)},
    };
}

std::map<std::string, std::string> object_labels(const SojuBouncer& bouncer) {
    // Starting from the selector labels keeps them a subset of these, which a Deployment needs:
    // its selector has to match its own pod template.
    auto labels = selector_labels(bouncer);
    labels.emplace(std::string(LABEL_COMPONENT), std::string(COMPONENT));
    labels.emplace(std::string(LABEL_MANAGED_BY), std::string(FIELD_MANAGER));
    return labels;
}

ObjectMeta owned_meta(const SojuBouncer& bouncer, std::string name) {
    ObjectMeta meta;
    meta.name = std::move(name);
    // An owner reference only works within one namespace, so the object takes the owner's.
    meta.namespace_ = bouncer.metadata.namespace_;
    meta.labels = object_labels(bouncer);
    meta.owner_references.push_back(OwnerReference{
        .api_version = std::string(API_VERSION),
        .kind = std::string(KIND),
        .name = name_of(bouncer),
        .uid = bouncer.metadata.uid.value_or(""),
        .controller = true,
        .block_owner_deletion = true,
    });
    return meta;
}

boost::json::object to_json_map(const std::map<std::string, std::string>& map) {
    boost::json::object o;
    for (const auto& [k, v] : map) o[k] = v;
    return o;
}

}  // namespace bouncer::resources_detail
