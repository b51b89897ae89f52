#pragma once

#include <span>
#include <string>
#include <string_view>

namespace testing_support::kube::detail {

// What the server knows of one served kind. Everything it serves is namespaced.
struct KindInfo {
    std::string_view group;  // "" for the core group
    std::string_view version;
    std::string_view kind;
    std::string_view plural;
    bool has_status;         // a /status subresource that owns `status`
    bool custom;             // served from a custom resource definition
    bool tracks_generation;  // metadata.generation is kept (core Secrets and Services have none)
    bool schema_file;        // validated by a CRD file (see crds.hpp) rather than by rules in code
    std::string_view singular;
    std::string_view short_names;  // comma-separated, as discovery lists them
    std::string_view categories;

    std::string api_version() const;        // "v1", "apps/v1"
    std::string group_kind() const;         // "Secret", "Deployment.apps" (as in Invalid messages)
    std::string collection_prefix() const;  // "/api/v1", "/apis/apps/v1"
};

std::span<const KindInfo> served_kinds();
const KindInfo* find_kind(std::string_view group, std::string_view version, std::string_view plural);
const KindInfo* find_kind_by_plural(std::string_view plural);

}  // namespace testing_support::kube::detail
