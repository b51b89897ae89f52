#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

// The authentication types shared with the rest of the hosted offering. Their JSON form
// is an object whose keys are the field names, in declaration order; an absent optional
// is written as null and read back as absent from null or from a missing key. Keys the
// reader does not know are ignored, so a writer that adds claims does not break readers.
namespace common {

struct OidcConfig {
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::string redirect_url;

    bool operator==(const OidcConfig&) const = default;
};

struct UserClaims {
    std::string sub;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> stripe_customer_id;
    std::optional<std::string> display_name;
    std::optional<bool> content_expires;
    std::optional<bool> is_admin;

    bool operator==(const UserClaims&) const = default;
};

// A JSON value that does not hold the type; `message` is the display text and names
// the field at fault ("missing field: sub", "field is_admin: expected a boolean").
struct Error {
    std::string message;
};

// The JSON form of OidcConfig carries the client secret: it is for configuration
// files and the like, never for logs. For logs use the stream form, which redacts it.
boost::json::value to_json(const OidcConfig& config);
boost::json::value to_json(const UserClaims& claims);

std::expected<OidcConfig, Error> oidc_config_from_json(const boost::json::value& json);
std::expected<UserClaims, Error> user_claims_from_json(const boost::json::value& json);
// From JSON text, such as a stored session value.
std::expected<OidcConfig, Error> oidc_config_from_json_text(std::string_view text);
std::expected<UserClaims, Error> user_claims_from_json_text(std::string_view text);

// So that boost::json::value_from(x) gives the same form as to_json(x).
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const OidcConfig& config);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UserClaims& claims);

// A readable form for diagnostics and test failures; the client secret shows as
// "<redacted>" (or "<empty>" when there is none, which is worth seeing).
std::ostream& operator<<(std::ostream& out, const OidcConfig& config);

}  // namespace common
