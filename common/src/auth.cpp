/*
 * Converts the OIDC configuration and user claims to and from JSON, and prints the configuration
 * with its secret hidden. Reading text goes through parse_text and then the matching reader for
 * JSON values, which uses the small typed field helpers and stops at the first fault. Failures
 * come back as an Error inside std::expected, so callers get a message instead of an exception for
 * malformed input. Writers and readers share the same key constants, which keeps the two
 * directions in step.
 */
#include "common/src/auth.hpp"

#include <ostream>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace common {
namespace {

namespace json = boost::json;

// Field names, written once: they are the JSON keys.
constexpr std::string_view k_issuer_url = "issuer_url";
constexpr std::string_view k_client_id = "client_id";
constexpr std::string_view k_client_secret = "client_secret";
constexpr std::string_view k_redirect_url = "redirect_url";

constexpr std::string_view k_sub = "sub";
constexpr std::string_view k_email = "email";
constexpr std::string_view k_plan = "plan";
constexpr std::string_view k_stripe_customer_id = "stripe_customer_id";
constexpr std::string_view k_display_name = "display_name";
constexpr std::string_view k_content_expires = "content_expires";
constexpr std::string_view k_is_admin = "is_admin";

Error missing(std::string_view key) { return Error{"missing field: " + std::string(key)}; }

// The expected part goes into the message as given, so callers pass it with its article: "a
// string" for is key sub gives "field sub: expected a string".
Error wrong_type(std::string_view key, std::string_view expected) {
    return Error{"field " + std::string(key) + ": expected " + std::string(expected)};
}

// The returned pointer refers into v and is valid only while v is alive and unchanged.
std::expected<const json::object*, Error> as_object(const json::value& v) {
    if (!v.is_object()) return std::unexpected(Error{"expected a JSON object"});
    return &v.get_object();
}

std::expected<std::string, Error> required_string(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    // A missing key and a null are different faults here: null falls through to the type check and
    // is reported as the wrong type.
    if (v == nullptr) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return std::string(v->get_string());
}

std::expected<std::optional<std::string>, Error> optional_string(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    // Null and a missing key both mean absent. That is a success holding an empty optional,
    // separate from the error result used for a wrong type.
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
    return std::optional<std::string>{std::string(v->get_string())};
}

std::expected<std::optional<bool>, Error> optional_bool(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    // There is no coercion: "yes" or 1 is an error rather than true.
    if (!v->is_bool()) return std::unexpected(wrong_type(key, "a boolean or null"));
    return std::optional<bool>{v->get_bool()};
}

// Writes an empty optional as null so the key still appears in the output. A set value is written
// as itself, so false stays distinct from null.
template <class T>
json::value or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return json::value(*v);
}

std::expected<json::value, Error> parse_text(std::string_view text) {
    // Passing an error code makes the parser report bad syntax through ec instead of throwing,
    // which lets it be returned as an Error.
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::unexpected(Error{"invalid JSON: " + ec.message()});
    return v;
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these calls is the order of the keys in
// the output. The secret is written in full.
json::value to_json(const OidcConfig& c) {
    json::object o;
    o.emplace(k_issuer_url, c.issuer_url);
    o.emplace(k_client_id, c.client_id);
    o.emplace(k_client_secret, c.client_secret);
    o.emplace(k_redirect_url, c.redirect_url);
    return o;
}

json::value to_json(const UserClaims& c) {
    json::object o;
    o.emplace(k_sub, c.sub);
    o.emplace(k_email, or_null(c.email));
    o.emplace(k_plan, or_null(c.plan));
    o.emplace(k_stripe_customer_id, or_null(c.stripe_customer_id));
    o.emplace(k_display_name, or_null(c.display_name));
    o.emplace(k_content_expires, or_null(c.content_expires));
    o.emplace(k_is_admin, or_null(c.is_admin));
    return o;
}

std::expected<OidcConfig, Error> oidc_config_from_json(const json::value& v) {
    auto o = as_object(v);
    if (!o) return std::unexpected(o.error());
    OidcConfig c;
    // Each field in declaration order; the first fault is the one reported.
    for (auto [key, field] :
         {std::pair{k_issuer_url, &c.issuer_url}, std::pair{k_client_id, &c.client_id},
          std::pair{k_client_secret, &c.client_secret}, std::pair{k_redirect_url, &c.redirect_url}}) {
        // The double dereference goes through the expected and then the pointer it holds. The
        // pairs are copied by the loop, but field is a pointer, so the assignment below reaches c
        // itself.
        auto s = required_string(**o, key);
        if (!s) return std::unexpected(s.error());
        *field = std::move(*s);
    }
    return c;
}

std::expected<UserClaims, Error> user_claims_from_json(const json::value& v) {
    auto o = as_object(v);
    if (!o) return std::unexpected(o.error());
    UserClaims c;
    // The one required claim is read first, so an input that lacks sub and also has a bad plan is
    // reported for sub.
    auto sub = required_string(**o, k_sub);
    if (!sub) return std::unexpected(sub.error());
    c.sub = std::move(*sub);
    for (auto [key, field] :
         {std::pair{k_email, &c.email}, std::pair{k_plan, &c.plan},
          std::pair{k_stripe_customer_id, &c.stripe_customer_id}, std::pair{k_display_name, &c.display_name}}) {
        auto s = optional_string(**o, key);
        if (!s) return std::unexpected(s.error());
        *field = std::move(*s);
    }
    // The boolean claims need a loop of their own, because a braced list must hold pairs of one
    // type and these point to a different kind of optional.
    for (auto [key, field] : {std::pair{k_content_expires, &c.content_expires}, std::pair{k_is_admin, &c.is_admin}}) {
        auto b = optional_bool(**o, key);
        if (!b) return std::unexpected(b.error());
        *field = *b;
    }
    return c;
}

std::expected<OidcConfig, Error> oidc_config_from_json_text(std::string_view text) {
    auto v = parse_text(text);
    if (!v) return std::unexpected(v.error());
    // The parsed value is local to this function. Returning the result is fine because the reader
    // copies the strings out of it.
    return oidc_config_from_json(*v);
}

std::expected<UserClaims, Error> user_claims_from_json_text(std::string_view text) {
    auto v = parse_text(text);
    if (!v) return std::unexpected(v.error());
    return user_claims_from_json(*v);
}

void tag_invoke(json::value_from_tag, json::value& out, const OidcConfig& config) { out = to_json(config); }
void tag_invoke(json::value_from_tag, json::value& out, const UserClaims& claims) { out = to_json(claims); }

std::ostream& operator<<(std::ostream& out, const OidcConfig& c) {
    // The secret's value is never streamed; it is only tested for being empty, to choose between
    // the two markers.
    return out << "OidcConfig{issuer_url=" << c.issuer_url << ", client_id=" << c.client_id
               << ", client_secret=" << (c.client_secret.empty() ? "<empty>" : "<redacted>")
               << ", redirect_url=" << c.redirect_url << "}";
}

}  // namespace common
