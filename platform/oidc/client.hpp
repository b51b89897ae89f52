#pragma once
// OpenID Connect relying party for the authorization-code flow.
//
// A Client is made once from the provider's discovery document and is then shared
// read-only: it builds authorization URLs, and exchanges codes at the token endpoint
// (client_secret_basic), validating the ID token it gets back: a JWS signature by a
// key of the provider's JWK Set (RS256 or ES256; "none" and MAC algorithms are
// refused; RSA keys under 2048 bits are not used; a header with "crit" is refused),
// "iss", "aud"/"azp", "exp", "iat" and "nbf" with a small leeway, and the nonce. The
// time claims must be integers within int64.
// The JWK Set is fetched at discovery and fetched again when a token names a key id
// it does not hold (at most once a minute), so a key rotation does not need a restart.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "platform/http/client.hpp"

namespace platform::oidc {

struct Error {
    std::string message;  // display text, lower case; never carries a token or a secret
    const std::string& text() const { return message; }
};

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
    std::optional<std::string> end_session_endpoint;
};

struct ClientSettings {
    std::string issuer_url;  // discovery is at issuer_url + "/.well-known/openid-configuration"
    std::string client_id;
    std::string client_secret;
    std::string redirect_url;
    // How far "exp", "iat" and "nbf" may be off the local clock.
    std::chrono::seconds leeway{60};
    std::chrono::milliseconds request_timeout{10000};
    // A token naming an unknown key id fetches the JWK Set again at most this often.
    std::chrono::seconds jwks_refetch_interval{60};
};

struct AuthorizationRequest {
    std::string scope;  // e.g. "openid email profile"
    std::string state;
    std::string nonce;
};

struct StandardClaims {
    std::string sub;
    std::optional<std::string> email;
};

// A validated ID token.
class IdToken {
public:
    explicit IdToken(boost::json::object claims) : claims_(std::move(claims)) {}
    // "sub" (a non-empty text) and "email" (a text when present); fails when either
    // is of another type.
    std::expected<StandardClaims, Error> standard_claims() const;
    const boost::json::object& all_claims() const { return claims_; }

private:
    boost::json::object claims_;
};

struct TokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> scope;
    std::optional<std::string> id_token_raw;  // the compact JWS as received
    std::optional<IdToken> id_token;          // decoded and validated
};

class Client {
public:
    // Reads the discovery document and the JWK Set. The document's "issuer" must be
    // exactly settings.issuer_url.
    static boost::asio::awaitable<std::expected<Client, Error>> discover(http::Client http, ClientSettings settings);

    // Builds a client from metadata and keys already at hand (the JWK Set as JSON).
    static std::expected<Client, Error> from_metadata(http::Client http, ClientSettings settings,
                                                      ProviderMetadata metadata, const boost::json::value& jwks);

    const ProviderMetadata& metadata() const;

    // The authorization endpoint with response_type=code, client_id, redirect_uri,
    // scope, state and nonce.
    std::string authorize_url(const AuthorizationRequest& request) const;

    // Redeems the code. With an expected nonce the ID token must carry exactly it;
    // with max_age its "auth_time" must be that recent.
    boost::asio::awaitable<std::expected<TokenResponse, Error>> exchange_code(
        std::string code, std::optional<std::string> expected_nonce, std::optional<std::chrono::seconds> max_age) const;

    // Checks an ID token against the keys held (fetching them again on an unknown
    // key id) and the claims rules above; `now` is the local clock.
    boost::asio::awaitable<std::expected<IdToken, Error>> validate_id_token(
        std::string token, std::optional<std::string> expected_nonce,
        std::optional<std::chrono::seconds> max_age) const;

    struct State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Checks the claims of a token whose signature holds; exposed for tests.
std::expected<void, Error> check_claims(const boost::json::object& claims, const ProviderMetadata& metadata,
                                        std::string_view client_id, const std::optional<std::string>& expected_nonce,
                                        std::optional<std::chrono::seconds> max_age, std::chrono::seconds leeway,
                                        std::chrono::system_clock::time_point now);

}  // namespace platform::oidc
