#pragma once

// A CRD's structural openAPIV3Schema, as a real API server applies it to a custom
// resource: unknown fields pruned (kept under x-kubernetes-preserve-unknown-fields),
// defaults filled in, then the value checked against the schema (types, required, enum,
// lengths, item counts, bounds, pattern, format, int-or-string, anyOf/allOf/oneOf/not,
// list types and map keys) and its x-kubernetes-validations rules.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube/src/status.hpp"

namespace testing_support::kube::detail {

struct SchemaNode;

class Schema {
public:
    // Refuses what this server cannot apply faithfully: an unknown keyword, a rule
    // outside the CEL subset, a pattern that does not compile.
    static std::expected<Schema, std::string> parse(const json::value& open_api_v3_schema);

    struct Admission {
        std::vector<FieldError> errors;
        std::vector<std::string> unknown_fields;  // what pruning removed, "spec.foo"
    };
    // Prunes and defaults `object` in place, then validates it. At the root `metadata`,
    // `apiVersion` and `kind` are the server's own and are neither pruned nor checked
    // beyond what the schema says; root rules see `metadata` as `name` and `generateName`.
    // `old` is the stored object on an update: a value left unchanged raises no error.
    Admission admit(json::object& object, const json::object* old) const;
    // The same for the value of one top-level property alone (`status` on a status write).
    Admission admit_property(json::object& object, std::string_view property, const json::object* old) const;

    // The schema as an OpenAPI v3 document shows it (the JSON it was parsed from).
    const json::value& source() const { return source_; }

private:
    std::shared_ptr<const SchemaNode> root_;
    json::value source_;
};

}  // namespace testing_support::kube::detail
