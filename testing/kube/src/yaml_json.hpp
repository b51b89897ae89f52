#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

// YAML documents in their JSON form: plain scalars resolve as YAML 1.2's core schema does
// (null, booleans, integers, floats), quoted ones stay strings. An empty document is left
// out. The error names the line.
std::expected<std::vector<boost::json::value>, std::string> yaml_documents(std::string_view text);

}  // namespace testing_support::kube::detail
