#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

// YAML documents in their JSON form: plain scalars resolve as YAML 1.2's core schema does
// (null, booleans, integers, floats), quoted ones stay strings. An empty document is left
// out. The error names the line.
std::expected<std::vector<boost::json::value>, std::string> yaml_documents(std::string_view text);

// A JSON number of any of its three kinds, and its value as a double.
bool is_number(const boost::json::value& v);
double number(const boost::json::value& v);

// The value at a path of object members, or nullptr where a step is missing or not an object.
const boost::json::value* json_at(const boost::json::value& v, std::initializer_list<std::string_view> path);

}  // namespace testing_support::kube::detail
