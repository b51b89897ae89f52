/*
 * Builds the JSON Status bodies and replies the API answers with, on failure and on success. The
 * helper for each kind of failure composes its message and details and passes them to `failure`,
 * which wraps the body from `failure_status` in a Reply with the same HTTP code. Validation
 * failures take a longer path: each FieldError is rendered as text twice, once into the summary
 * message and once as a separate entry under `details.causes`. The functions share no state, so
 * they can be called in any order.
 */
#include "testing/kube/src/status.hpp"

namespace testing_support::kube::detail {

// Maps one code to one reason, so it cannot tell apart failures that share a code. 409 gives
// "Conflict" here, which is why `already_exists` passes its own reason.
std::string_view reason_for_code(int code) {
    switch (code) {
    case 400:
        return "BadRequest";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "NotFound";
    case 405:
        return "MethodNotAllowed";
    case 406:
        return "NotAcceptable";
    case 409:
        return "Conflict";
    case 410:
        return "Expired";
    case 413:
        return "RequestEntityTooLarge";
    case 415:
        return "UnsupportedMediaType";
    case 422:
        return "Invalid";
    case 429:
        return "TooManyRequests";
    case 500:
        return "InternalError";
    case 503:
        return "ServiceUnavailable";
    case 504:
        return "Timeout";
    default:
        return "Unknown";
    }
}

json::object failure_status(int code, std::string_view reason, std::string_view message,
                            std::optional<json::object> details) {
    json::object s;
    s["kind"] = "Status";
    s["apiVersion"] = "v1";
    s["metadata"] = json::object{};
    s["status"] = "Failure";
    s["message"] = message;
    s["reason"] = reason;
    // Without a value the `details` member is left out altogether, while an empty object is still
    // written as `"details": {}`.
    if (details) s["details"] = std::move(*details);
    s["code"] = code;
    return s;
}

// For callers with no reason of their own; the reason is looked up from the code.
Reply failure(int code, std::string_view message) { return failure(code, reason_for_code(code), message); }

Reply failure(int code, std::string_view reason, std::string_view message, std::optional<json::object> details) {
    return Reply{code, failure_status(code, reason, message, std::move(details))};
}

std::string resource_text(const KindInfo& kind) {
    std::string s(kind.plural);
    // The core group has an empty name, and appending it would leave a trailing dot.
    if (!kind.group.empty()) s += "." + std::string(kind.group);
    return s;
}

namespace {

// `kind_text` is chosen by the caller: the plural resource name for most answers, the kind itself
// for `invalid`. `group` is absent for the core group rather than written as an empty string.
json::object details_for(const KindInfo& kind, std::string_view name, std::string_view kind_text) {
    json::object d;
    d["name"] = name;
    if (!kind.group.empty()) d["group"] = kind.group;
    d["kind"] = kind_text;
    return d;
}

// JSON serialization adds the surrounding quotes and escapes what is inside, so a name such as a"b
// appears as "a\"b" in the message.
std::string quoted(std::string_view s) { return json::serialize(json::value(s)); }

}  // namespace

Reply not_found(const KindInfo& kind, std::string_view name) {
    return failure(404, "NotFound", resource_text(kind) + " " + quoted(name) + " not found",
                   details_for(kind, name, kind.plural));
}

Reply unknown_resource() {
    // No kind is known at this point, so the details are an empty object rather than a name and
    // kind.
    return failure(404, "NotFound", "the server could not find the requested resource", json::object{});
}

Reply method_not_allowed() {
    return failure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource",
                   json::object{});
}

Reply already_exists(const KindInfo& kind, std::string_view name) {
    return failure(409, "AlreadyExists", resource_text(kind) + " " + quoted(name) + " already exists",
                   details_for(kind, name, kind.plural));
}

Reply bad_request(std::string_view message) { return failure(400, "BadRequest", message); }

// The caller's message only completes the sentence. For "web" in deployments.apps the text starts
// with: Operation cannot be fulfilled on deployments.apps "web":
Reply conflict(const KindInfo& kind, std::string_view name, std::string_view message) {
    return failure(
        409, "Conflict",
        "Operation cannot be fulfilled on " + resource_text(kind) + " " + quoted(name) + ": " + std::string(message),
        details_for(kind, name, kind.plural));
}

Reply unsupported_media_type(std::string_view content_type) {
    return failure(415, "UnsupportedMediaType",
                   "the body of the request was in an unknown format - accepted media types include: "
                   "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml; got " +
                       quoted(content_type));
}

std::string FieldError::text() const {
    // A real server shows the path of the object itself as "<nil>".
    return (field.empty() ? std::string("<nil>") : field) + ": " + cause_message();
}

// Joins up to three parts with colons: the type's phrase, the offending value as JSON, and the
// detail. A too_long error with no value and the detail "limit is 5" gives "Too long: limit is 5".
// A new enumerator needs a case here and in `cause_reason`, otherwise its text has no leading
// phrase.
std::string FieldError::cause_message() const {
    std::string s;
    switch (type) {
    case Type::required:
        s += "Required value";
        break;
    case Type::invalid:
    case Type::immutable:
        s += "Invalid value";
        break;
    case Type::forbidden:
        s += "Forbidden";
        break;
    case Type::duplicate:
        s += "Duplicate value";
        break;
    case Type::not_supported:
        s += "Unsupported value";
        break;
    case Type::type_invalid:
        s += "Invalid value";
        break;
    case Type::too_long:
        s += "Too long";
        break;
    case Type::too_many:
        s += "Too many";
        break;
    case Type::not_found:
        s += "Not found";
        break;
    }
    // Tests whether a value was given, not what it is, so an explicit JSON null is printed as ":
    // null".
    if (bad_value) s += ": " + json::serialize(*bad_value);
    if (!detail.empty()) s += ": " + detail;
    return s;
}

namespace {

// type_invalid has a reason of its own here although its text matches that of invalid; immutable
// shares both text and reason with invalid.
std::string_view cause_reason(FieldError::Type t) {
    switch (t) {
    case FieldError::Type::required:
        return "FieldValueRequired";
    case FieldError::Type::invalid:
    case FieldError::Type::immutable:
        return "FieldValueInvalid";
    case FieldError::Type::forbidden:
        return "FieldValueForbidden";
    case FieldError::Type::duplicate:
        return "FieldValueDuplicate";
    case FieldError::Type::not_supported:
        return "FieldValueNotSupported";
    case FieldError::Type::type_invalid:
        return "FieldValueTypeInvalid";
    case FieldError::Type::too_long:
        return "FieldValueTooLong";
    case FieldError::Type::too_many:
        return "FieldValueTooMany";
    case FieldError::Type::not_found:
        return "FieldValueNotFound";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "FieldValueInvalid";
}

}  // namespace

// Reports the errors in the order given. A single error follows "is invalid: " directly; any other
// number is put in brackets and separated by commas, as in "[a: Required value, b: Forbidden]".
Reply invalid(const KindInfo& kind, std::string_view name, const std::vector<FieldError>& errors) {
    std::string message = kind.group_kind() + " " + quoted(name) + " is invalid: ";
    if (errors.size() == 1) {
        message += errors.front().text();
    } else {
        message += "[";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (i) message += ", ";
            message += errors[i].text();
        }
        message += "]";
    }
    json::array causes;
    for (const auto& e : errors) {
        json::object cause{{"reason", cause_reason(e.type)}, {"message", e.cause_message()}};
        // An error on the object itself has no path, so its cause has no `field`; only the summary
        // message shows "<nil>".
        if (!e.field.empty()) cause["field"] = e.field;
        causes.push_back(std::move(cause));
    }
    // Uses the kind rather than the plural resource name, in line with the message, which names
    // the group and kind.
    auto d = details_for(kind, name, kind.kind);
    d["causes"] = std::move(causes);
    return failure(422, "Invalid", message, std::move(d));
}

// Unlike a failure, it carries no message, reason or code; the affected object is identified by
// `details`, including its uid.
json::object success_status(const KindInfo& kind, std::string_view name, std::string_view uid) {
    json::object s;
    s["kind"] = "Status";
    s["apiVersion"] = "v1";
    s["metadata"] = json::object{};
    s["status"] = "Success";
    auto d = details_for(kind, name, kind.plural);
    d["uid"] = uid;
    s["details"] = std::move(d);
    return s;
}

}  // namespace testing_support::kube::detail
