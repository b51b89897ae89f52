#pragma once

#include <vector>

#include <boost/json.hpp>

#include "kinds.hpp"
#include "status.hpp"

namespace testing_support::kube::detail {

// The checks a real API server makes of an object before it stores it, for the kinds
// served here: metadata (names, labels, annotations, finalizers, and that no finalizer
// is added once deletion has begun) and the kind's own required and immutable fields.
// `old` is the stored object for an update and null for a create; `kind_rules` false
// leaves out the kind's own checks (objects seeded by tests may be partial).
std::vector<FieldError> validate_object(const KindInfo& kind, const json::object& object, const json::object* old,
                                        bool kind_rules = true);

bool is_dns_subdomain(std::string_view s);
bool is_dns_label(std::string_view s);

}  // namespace testing_support::kube::detail
