#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube/src/kinds.hpp"

namespace testing_support::kube::detail {

namespace json = boost::json;

// An answer of the API: an HTTP status and a JSON body (an object, a list or a Status).
struct Reply {
    int code = 200;
    json::value body;
    std::vector<std::string> warnings{};  // sent as `Warning: 299 - "<text>"` headers
};

// The Status `reason` a real API server gives for each HTTP code it uses.
std::string_view reason_for_code(int code);

json::object failure_status(int code, std::string_view reason, std::string_view message,
                            std::optional<json::object> details = std::nullopt);
Reply failure(int code, std::string_view message);
Reply failure(int code, std::string_view reason, std::string_view message,
              std::optional<json::object> details = std::nullopt);

Reply not_found(const KindInfo& kind, std::string_view name);
Reply unknown_resource();  // 404 for a path no served kind answers
Reply method_not_allowed();
Reply already_exists(const KindInfo& kind, std::string_view name);
Reply bad_request(std::string_view message);
Reply conflict(const KindInfo& kind, std::string_view name, std::string_view message);
Reply unsupported_media_type(std::string_view content_type);

// One field error of an Invalid (422) answer.
struct FieldError {
    enum class Type {
        required,
        invalid,
        forbidden,
        duplicate,
        not_supported,
        immutable,
        type_invalid,
        too_long,
        too_many,
        not_found
    };
    Type type;
    std::string field;   // "metadata.finalizers"; "" for the object itself
    std::string detail;  // text after the type
    std::optional<json::value> bad_value;
    std::string text() const;           // "metadata.name: Invalid value: \"A\": ..."
    std::string cause_message() const;  // the text without the field
};
Reply invalid(const KindInfo& kind, std::string_view name, const std::vector<FieldError>& errors);

json::object success_status(const KindInfo& kind, std::string_view name, std::string_view uid);

// "secrets" or "deployments.apps", as real messages name a resource.
std::string resource_text(const KindInfo& kind);

}  // namespace testing_support::kube::detail
