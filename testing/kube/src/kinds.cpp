#include "testing/kube/src/kinds.hpp"

#include <array>

namespace testing_support::kube::detail {

namespace {

// Deployments, Services, Certificates, Routes and SojuBouncers all have a status
// subresource on a real cluster, so main-path writes there never touch `status`.
constexpr std::array kinds{
    KindInfo{"", "v1", "Secret", "secrets", false, false, false, false, "secret", "", ""},
    KindInfo{"", "v1", "Service", "services", true, false, false, false, "service", "svc", "all"},
    KindInfo{"apps", "v1", "Deployment", "deployments", true, false, true, false, "deployment", "deploy", "all"},
    // Short names and categories of the kinds below come from their CRD files.
    KindInfo{"cert-manager.io", "v1", "Certificate", "certificates", true, true, true, true, "certificate", "", ""},
    KindInfo{"route.openshift.io", "v1", "Route", "routes", true, false, true, true, "route", "", ""},
    KindInfo{"chat.velmora", "v1alpha1", "SojuBouncer", "sojubouncers", true, true, true, true, "sojubouncer", "", ""},
};

}  // namespace

std::string KindInfo::api_version() const {
    if (group.empty()) return std::string(version);
    return std::string(group) + "/" + std::string(version);
}

std::string KindInfo::group_kind() const {
    if (group.empty()) return std::string(kind);
    return std::string(kind) + "." + std::string(group);
}

std::string KindInfo::collection_prefix() const {
    if (group.empty()) return "/api/" + std::string(version);
    return "/apis/" + api_version();
}

std::span<const KindInfo> served_kinds() { return kinds; }

const KindInfo* find_kind(std::string_view group, std::string_view version, std::string_view plural) {
    for (const auto& k : kinds)
        if (k.group == group && k.version == version && k.plural == plural) return &k;
    return nullptr;
}

const KindInfo* find_kind_by_plural(std::string_view plural) {
    for (const auto& k : kinds)
        if (k.plural == plural) return &k;
    return nullptr;
}

}  // namespace testing_support::kube::detail
