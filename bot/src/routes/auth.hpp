#pragma once
// Sign-in through the OpenID Connect authorization-code flow with state and nonce,
// and sign-out through the provider's end-session endpoint.
//
//   GET /auth/login        stores a fresh state and nonce, redirects to the provider
//   GET <redirect path>    checks the state, redeems the code, stores UserClaims
//   GET|POST /auth/logout  flushes the session, redirects to the end-session URL
//
// Every answer is a 307, except a 500 when the login cannot write the session and a
// 400 for a callback without "code" or "state".

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bot/src/state.hpp"
#include "platform/web/server.hpp"

namespace bot::routes {

inline constexpr std::string_view login_path = "/auth/login";
inline constexpr std::string_view logout_path = "/auth/logout";
inline constexpr std::string_view landing_path = "/my";

inline constexpr std::string_view state_key = "oidc_state";
inline constexpr std::string_view nonce_key = "oidc_nonce";
inline constexpr std::string_view user_key = "user";

inline constexpr std::string_view scope = "openid email profile";
// The provider's names for the offering's custom claims.
inline constexpr std::string_view plan_claim = "plan";
inline constexpr std::string_view content_expires_claim = "content_expires";

inline constexpr std::string_view session_insert_failed = "session insert failed: ";
inline constexpr std::string_view no_state_in_session = "no oidc_state in session";
inline constexpr std::string_view state_mismatch = "CSRF state mismatch";
inline constexpr std::string_view token_exchange_failed = "token exchange failed: ";
inline constexpr std::string_view no_id_token = "no id_token in response";
inline constexpr std::string_view id_token_decode_failed = "failed to decode id_token payload: ";
inline constexpr std::string_view store_claims_failed = "failed to store user claims in session: ";

inline constexpr std::string_view end_session_path = "/protocol/openid-connect/logout?post_logout_redirect_uri=";
inline constexpr std::string_view client_id_param = "&client_id=";

// `length` characters from 0-9 and a-z, each drawn uniformly from the CSPRNG.
std::string random_string(std::size_t length);

boost::asio::awaitable<platform::web::Response> login(const AppState& state, platform::web::Session& session);

struct CallbackParams {
    std::string code;
    std::string state;
};
// Both "code" and "state" from the query, or nothing.
std::optional<CallbackParams> callback_params(const platform::web::Query& query);

boost::asio::awaitable<platform::web::Response> callback(const AppState& state, platform::web::Session& session,
                                                         CallbackParams params);

// (plan, content expiry) read from the payload of a raw ID token; what cannot be read
// is absent.
std::pair<std::optional<std::string>, std::optional<bool>> extract_custom_claims(std::string_view id_token);

boost::asio::awaitable<platform::web::Response> logout(const AppState& state, platform::web::Session& session);

// The scheme and host of redirect_url, with the fallbacks to the public base URL.
std::string logout_origin(std::string_view redirect_url, std::string_view public_base_url);
std::string end_session_url(const common::OidcConfig& oidc, std::string_view public_base_url);

// The path the provider sends the browser back to, from the configured redirect URL;
// fails when it has none or when another route of the service serves it.
std::expected<std::string, std::string> callback_path(std::string_view redirect_url);

// Mounts login, callback and logout; fails as callback_path does.
std::expected<void, std::string> mount(platform::web::Router& router, std::shared_ptr<const AppState> state);

}  // namespace bot::routes
