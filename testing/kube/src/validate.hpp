#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube/src/kinds.hpp"
#include "testing/kube/src/status.hpp"

namespace testing_support::kube::detail {

// The checks a real API server makes of an object before it stores it, for the kinds
// served here: metadata (names, labels, annotations, finalizers, and that no finalizer
// is added once deletion has begun) and the kind's own required and immutable fields.
// `old` is the stored object for an update and null for a create; `kind_rules` false
// leaves out the kind's own checks (objects seeded by tests may be partial).
std::vector<FieldError> validate_object(const KindInfo& kind, const json::object& object, const json::object* old,
                                        bool kind_rules = true);

// What a real server cannot decode into the kind's type, before any validation: its
// answer is a 400 with this text. Quantities are such a case.
std::optional<std::string> decode_problem(const KindInfo& kind, const json::object& object);

// Custom kinds: prunes and defaults `object` by the kind's CRD and validates it (only its
// `status` when `status_only`). Unknown fields that pruning removed are reported. On an
// update (`old` the stored object) values left as they were raise no error, as a real
// server ratchets validation.
struct SchemaVerdict {
    std::vector<FieldError> errors;
    std::vector<std::string> unknown_fields;
};
SchemaVerdict admit_with_schema(const KindInfo& kind, json::object& object, const json::object* old, bool status_only);

// A quantity ("100Mi", "0.5", "1e3", or a JSON number) as a number; nothing when it does
// not follow the quantity grammar.
std::optional<double> parse_quantity(const json::value& v);

bool is_dns_subdomain(std::string_view s);
bool is_dns_label(std::string_view s);

}  // namespace testing_support::kube::detail
