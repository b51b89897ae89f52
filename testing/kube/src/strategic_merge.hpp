#pragma once

#include <expected>
#include <string>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

// A strategic merge patch as a real server applies it to a built-in kind: maps merge
// member by member (null removes), lists with a merge key (containers, env, volumes by
// name; volumeMounts by mountPath; container ports by containerPort, Service ports by
// port; conditions by type; ownerReferences by uid) merge item by item, finalizers as a
// set, other lists are replaced. The directives kubectl writes are honoured: `$patch`
// (replace, delete, merge), `$retainKeys`, `$deleteFromPrimitiveList/<list>` and
// `$setElementOrder/<list>`. A directive it does not know is a 400, as on a real server.
std::expected<boost::json::value, std::string> apply_strategic_merge_patch(const boost::json::value& target,
                                                                           const boost::json::value& patch);

}  // namespace testing_support::kube::detail
