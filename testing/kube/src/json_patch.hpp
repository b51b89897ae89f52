#pragma once

#include <expected>
#include <string>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

namespace json = boost::json;

struct PatchError {
    // A document that is no patch (400) versus a patch that does not apply (422).
    bool malformed;
    std::string message;
};

// RFC 6902 JSON patch over RFC 6901 pointers. All or nothing: on error `doc` is untouched.
std::expected<json::value, PatchError> apply_json_patch(const json::value& doc, const json::value& patch);

// RFC 7386 merge patch.
json::value apply_merge_patch(const json::value& target, const json::value& patch);

// Equality as RFC 6902 `test` defines it: numbers by value, objects by members.
bool json_equal(const json::value& a, const json::value& b);

}  // namespace testing_support::kube::detail
