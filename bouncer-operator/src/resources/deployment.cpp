/*
 * Builds the Deployment that runs soju for one bouncer. The pod mounts the configuration and
 * database Secrets, and the TLS Secret when spec.tls is set, and starts soju with the mounted
 * configuration file. The caller passes in the configuration's hash, which ends up on the pod
 * template; the rest comes from the bouncer and the image name.
 */
#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

namespace {

// Unset quantities are left out, so the result may be empty; build_deployment then drops the whole
// requests or limits block.
json::object resource_list(const ResourceList& list) {
    json::object o;
    if (list.memory) o["memory"] = *list.memory;
    if (list.cpu) o["cpu"] = *list.cpu;
    return o;
}

json::object secret_volume(std::string_view name, std::string secret_name) {
    return json::object{{"name", name}, {"secret", json::object{{"secretName", std::move(secret_name)}}}};
}

// The name must equal that of a volume in the same pod, or Kubernetes refuses the Deployment.
json::object mount(std::string_view name, std::string_view path) {
    return json::object{{"name", name}, {"mountPath", path}, {"readOnly", true}};
}

}  // namespace

json::object build_deployment(const SojuBouncer& bouncer, std::string_view config_hash, std::string_view image) {
    const auto& name = name_of(bouncer);
    const auto& spec = bouncer.spec;

    json::array ports;
    for (const auto& p : listener_ports(spec)) {
        ports.emplace_back(json::object{
            {"name", p.name},
            {"containerPort", p.port},
            {"protocol", "TCP"},
        });
    }

    json::object config_volume = secret_volume("config", config_secret_name(name));
    // Maps the Secret's "config" entry to the file name soju.conf. Without it the file would be
    // named after the key, and the -config path in the command below would not exist.
    config_volume["secret"].as_object()["items"] =
        json::array{json::object{{"key", CONFIG_KEY}, {"path", CONFIG_FILE}}};
    json::array volumes{config_volume, secret_volume("db", db_secret_name(name))};
    json::array mounts{mount("config", CONFIG_DIR), mount("db", DB_DIR)};
    // The same condition makes config_text write the tls directive, so the paths it names exist
    // exactly when this mount does. Until the Secret exists, the pod cannot start.
    if (spec.tls) {
        volumes.emplace_back(secret_volume("tls", tls_name(name)));
        mounts.emplace_back(mount("tls", TLS_DIR));
    }

    json::object container{
        {"name", "soju"},
        {"image", image},
        {"command", json::array{"soju", "-config", std::string(CONFIG_DIR) + "/" + std::string(CONFIG_FILE)}},
        {"ports", std::move(ports)},
        {"volumeMounts", std::move(mounts)},
    };
    // Empty blocks are dropped at both levels: a spec whose requests and limits set neither memory
    // nor cpu leaves the container without a resources field.
    if (spec.resources) {
        json::object resources;
        if (spec.resources->requests) {
            auto r = resource_list(*spec.resources->requests);
            if (!r.empty()) resources["requests"] = std::move(r);
        }
        if (spec.resources->limits) {
            auto l = resource_list(*spec.resources->limits);
            if (!l.empty()) resources["limits"] = std::move(l);
        }
        if (!resources.empty()) container["resources"] = std::move(resources);
    }

    // The selector takes the smaller label set because apps/v1 makes it immutable: descriptive
    // labels can change later, but a change to selector_labels would make the cluster refuse
    // updates to existing Deployments.
    return json::object{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", to_json(owned_meta(bouncer, name))},
        {"spec",
         json::object{
             {"replicas", 1},
             // One soju per tenant database: never two pods at once.
             {"strategy", json::object{{"type", "Recreate"}}},
             {"selector", json::object{{"matchLabels", to_json_map(selector_labels(bouncer))}}},
             {"template",
              json::object{
                  {"metadata",
                   json::object{
                       {"labels", to_json_map(object_labels(bouncer))},
                       // A new hash is a new pod template: the pods restart with the new text.
                       {"annotations", json::object{{CONFIG_HASH_ANNOTATION, config_hash}}},
                   }},
                  {"spec",
                   json::object{
                       {"containers", json::array{std::move(container)}},
                       {"volumes", std::move(volumes)},
                   }},
              }},
         }},
    };
}

}  // namespace bouncer
