#pragma once
// Kinds of Kubernetes objects and the API paths that reach them.

#include <string>
#include <string_view>

namespace platform::kube {

struct ResourceKind {
    std::string group;    // empty for the core group
    std::string version;  // e.g. "v1"
    std::string kind;     // e.g. "Secret"
    std::string plural;   // e.g. "secrets"
    bool namespaced = true;

    // "v1" for the core group, else "group/version".
    std::string api_version() const;
};

// The kinds the operator touches.
namespace kinds {
inline const ResourceKind secret{"", "v1", "Secret", "secrets", true};
inline const ResourceKind service{"", "v1", "Service", "services", true};
inline const ResourceKind config_map{"", "v1", "ConfigMap", "configmaps", true};
inline const ResourceKind deployment{"apps", "v1", "Deployment", "deployments", true};
inline const ResourceKind certificate{"cert-manager.io", "v1", "Certificate", "certificates", true};
inline const ResourceKind route{"route.openshift.io", "v1", "Route", "routes", true};
inline const ResourceKind soju_bouncer{"chat.velmora", "v1alpha1", "SojuBouncer", "sojubouncers", true};
}  // namespace kinds

// Percent-encodes everything but the unreserved characters, so a name or
// namespace stays one path segment and a value stays one query value.
std::string encode_component(std::string_view text);

// `/api/v1` or `/apis/{group}/{version}`.
std::string group_version_path(const ResourceKind& kind);

// Collection of a kind: within `ns`, or across all namespaces when `ns` is empty
// (and always for cluster-wide kinds).
std::string collection_path(const ResourceKind& kind, std::string_view ns);

// One object, optionally one of its subresources ("status").
std::string object_path(const ResourceKind& kind, std::string_view ns, std::string_view name,
                        std::string_view subresource = {});

}  // namespace platform::kube
