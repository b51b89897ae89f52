#pragma once

#include <string_view>

#include <boost/json.hpp>

#include "testing/kube/src/kinds.hpp"

namespace testing_support::kube::detail {

// Whether an Accept header asks for the Table form (`application/json;as=Table;v=v1;g=meta.k8s.io`).
bool wants_table(std::string_view accept);

// A list (or one object) as the meta.k8s.io/v1 Table kubectl prints: the columns a real
// server shows for the built-in kinds, the CRD's printer columns for custom ones. Each row
// carries the object's metadata, the whole object, or nothing, as `includeObject` says
// ("Metadata", "Object", "None").
boost::json::object table_of(const KindInfo& kind, const boost::json::value& list_or_object,
                             std::string_view include_object);

}  // namespace testing_support::kube::detail
