/*
 * Pins the exact request paths, apiVersion strings and percent-encoding expected for resource
 * kinds. The core group has an empty name and lives under /api, while named groups live under
 * /apis followed by the group. The last path case ties the two halves together, as names there go
 * through the same escaping that the encoder cases check alone.
 */
#include "platform/kube/resource.hpp"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(ResourcePaths, core_grouped_namespaced_cluster_wide_and_subresource) {
    // The trailing false makes the kind cluster-wide, so the case below that passes "ignored" as
    // namespace expects it to be missing from the path.
    const ResourceKind namespace_kind{"", "v1", "Namespace", "namespaces", false};
    struct Case {
        std::string got;
        std::string want;
    };
    std::vector<Case> cases = {
        {object_path(kinds::secret, "team-a", "a-db"), "/api/v1/namespaces/team-a/secrets/a-db"},
        {collection_path(kinds::service, "team-a"), "/api/v1/namespaces/team-a/services"},
        {object_path(kinds::deployment, "ns", "a"), "/apis/apps/v1/namespaces/ns/deployments/a"},
        {object_path(kinds::certificate, "ns", "a"), "/apis/cert-manager.io/v1/namespaces/ns/certificates/a"},
        {object_path(kinds::route, "ns", "a"), "/apis/route.openshift.io/v1/namespaces/ns/routes/a"},
        {object_path(kinds::soju_bouncer, "ns", "alice", "status"),
         "/apis/chat.velmora/v1alpha1/namespaces/ns/sojubouncers/alice/status"},
        {collection_path(kinds::soju_bouncer, ""), "/apis/chat.velmora/v1alpha1/sojubouncers"},
        {collection_path(kinds::secret, ""), "/api/v1/secrets"},
        {object_path(namespace_kind, "ignored", "team-a"), "/api/v1/namespaces/team-a"},
        // a name stays one path segment whatever it holds
        {object_path(kinds::secret, "n s", "a/../b?c#d%"), "/api/v1/namespaces/n%20s/secrets/a%2F..%2Fb%3Fc%23d%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ResourcePaths, api_version_of_core_and_grouped_kinds) {
    EXPECT_EQ(kinds::secret.api_version(), "v1");
    EXPECT_EQ(kinds::route.api_version(), "route.openshift.io/v1");
    EXPECT_EQ(kinds::soju_bouncer.api_version(), "chat.velmora/v1alpha1");
}

TEST(ResourcePaths, encode_component_leaves_only_unreserved_characters) {
    EXPECT_EQ(encode_component("bouncer-operator"), "bouncer-operator");
    EXPECT_EQ(encode_component("app=soju,tier in (a b)"), "app%3Dsoju%2Ctier%20in%20%28a%20b%29");
    // Multi-byte characters are escaped byte by byte, so the two bytes C3 A9 give %C3%A9.
    EXPECT_EQ(encode_component("\xc3\xa9&+"), "%C3%A9%26%2B");
}

}  // namespace
}  // namespace platform::kube
