/*
 * Runs the browser's side of an OpenID Connect sign-in and maps each step to an HTTP answer. login
 * puts a state and a nonce in the session and sends the browser to the provider; callback takes
 * both out again, compares the state, redeems the code and stores the resulting claims under
 * user_key, where my_page reads them. The session is the one thing shared between these requests,
 * so a callback works only after a login in the same session. logout empties that session and goes
 * on to the provider's end-session URL. mount ties the handlers to their paths.
 */
#include "bot/src/routes/auth.hpp"

#include "platform/log/log.hpp"
#include "platform/oidc/jwt.hpp"
#include "platform/url/url.hpp"
#include "platform/util/random.hpp"

namespace bot::routes {

namespace web = platform::web;
namespace json = boost::json;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

constexpr std::string_view random_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t random_length = 32;

std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

// Failures in callback end here: the browser goes back to login, which draws a new state and
// nonce, while the reason goes only to the log.
web::Response failure_answer() { return web::temporary_redirect(login_path); }

}  // namespace

std::string random_string(std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto value = platform::util::random_below(random_alphabet.size());
        // Maps 0 to 35 onto the order of random_alphabet: 7 gives '7', 10 gives 'a' and 35 gives
        // 'z'. The arithmetic relies on that alphabet, so a change there needs one here.
        out += value < 10 ? static_cast<char>('0' + value) : static_cast<char>('a' + (value - 10));
    }
    return out;
}

awaitable<web::Response> login(const AppState& state, web::Session& session) {
    std::string csrf_state = random_string(random_length);
    std::string nonce = random_string(random_length);

    // State and nonce go in one write: a login costs the store one write, and no
    // session is ever left holding a state without its nonce (a callback would then
    // exchange the code without checking a nonce).
    std::vector<std::pair<std::string, std::string>> pair;
    // Copies on purpose: both strings are still needed for the authorization request below, which
    // must carry the same values as the session.
    pair.emplace_back(state_key, csrf_state);
    pair.emplace_back(nonce_key, nonce);
    auto stored = co_await session.insert_all(std::move(pair));
    if (!stored) {
        log::error(concat(session_insert_failed, stored.error().message));
        co_return web::status_only(web::beast_http::status::internal_server_error);
    }
    platform::oidc::AuthorizationRequest request{std::string(scope), std::move(csrf_state), std::move(nonce)};
    co_return web::temporary_redirect(state.oidc_client.authorize_url(request));
}

// An empty optional becomes the 400 answer in mount. A parameter that is present with an empty
// value is not filtered here.
std::optional<CallbackParams> callback_params(const web::Query& query) {
    auto code = web::query_value(query, "code");
    auto state = web::query_value(query, "state");
    if (!code || !state) return std::nullopt;
    return CallbackParams{std::move(*code), std::move(*state)};
}

awaitable<web::Response> callback(const AppState& state, web::Session& session, CallbackParams params) {
    // A failed read counts as an absent key.
    std::string key = std::string(state_key);
    auto read_state = co_await session.get<std::string>(std::move(key));
    std::optional<std::string> stored_state = read_state ? std::move(*read_state) : std::nullopt;
    key = std::string(nonce_key);
    auto read_nonce = co_await session.get<std::string>(std::move(key));
    std::optional<std::string> stored_nonce = read_nonce ? std::move(*read_nonce) : std::nullopt;
    // Both go before anything is compared, so no pending pair outlives one callback.
    key = std::string(state_key);
    auto removed_state = co_await session.remove(std::move(key));
    (void)removed_state;
    key = std::string(nonce_key);
    auto removed_nonce = co_await session.remove(std::move(key));
    (void)removed_nonce;

    if (!stored_state) {
        log::warn(no_state_in_session);
        co_return failure_answer();
    }
    // The state must equal the one this session stored, which ties the answer to a sign-in begun
    // in the same browser. The check comes before the exchange, so a foreign code is not redeemed.
    if (params.state != *stored_state) {
        log::warn(state_mismatch);
        co_return failure_answer();
    }

    std::optional<std::chrono::seconds> no_max_age;
    auto token = co_await state.oidc_client.exchange_code(std::move(params.code), std::move(stored_nonce), no_max_age);
    if (!token) {
        log::error(concat(token_exchange_failed, token.error().message));
        co_return failure_answer();
    }
    // A token response may succeed and still carry no ID token; without one there is no subject to
    // sign in.
    if (!token->id_token) {
        log::error(no_id_token);
        co_return failure_answer();
    }
    auto claims = token->id_token->standard_claims();
    if (!claims) {
        log::error(concat(id_token_decode_failed, claims.error().message));
        co_return failure_answer();
    }

    std::optional<std::string> plan;
    std::optional<bool> content_expires;
    // The custom claims are read from the raw token's payload, apart from the standard ones.
    // Without a raw token both stay absent and the sign-in still goes through.
    if (token->id_token_raw) std::tie(plan, content_expires) = extract_custom_claims(*token->id_token_raw);

    common::UserClaims user{
        .sub = std::move(claims->sub),
        .email = std::move(claims->email),
        .plan = std::move(plan),
        .stripe_customer_id = std::nullopt,
        .display_name = std::nullopt,
        .content_expires = content_expires,
        .is_admin = std::nullopt,
    };
    // The session gets a new id as the user signs in, so an id planted or seen
    // before sign-in does not carry the signed-in user.
    key = std::string(user_key);
    auto stored = co_await session.insert_renewing(std::move(key), user);
    if (!stored) {
        log::error(concat(store_claims_failed, stored.error().message));
        co_return failure_answer();
    }
    co_return web::temporary_redirect(landing_path);
}

// Each claim is read by itself, so a wrong type in one leaves the other intact: a numeric plan
// beside a content expiry of "true" gives (absent, true). An unreadable payload gives two absent
// values.
std::pair<std::optional<std::string>, std::optional<bool>> extract_custom_claims(std::string_view id_token) {
    std::pair<std::optional<std::string>, std::optional<bool>> out;
    auto payload = platform::oidc::jws_payload(id_token);
    if (!payload) return out;
    if (auto it = payload->find(plan_claim); it != payload->end() && it->value().is_string())
        out.first = std::string(it->value().as_string());
    if (auto it = payload->find(content_expires_claim); it != payload->end()) {
        const auto& v = it->value();
        // Accepts a JSON boolean or exactly the strings "true" and "false". Anything else, such as
        // "True" or 1, stays absent and is not taken as false.
        if (v.is_bool()) {
            out.second = v.as_bool();
        } else if (v.is_string()) {
            if (v.as_string() == "true") out.second = true;
            if (v.as_string() == "false") out.second = false;
        }
    }
    return out;
}

// A redirect URL that does not parse yields the whole public base URL unchanged. One that parses
// but has no host keeps its own scheme and borrows the host name of the public base URL.
std::string logout_origin(std::string_view redirect_url, std::string_view public_base_url) {
    auto parsed = platform::url::parse(redirect_url);
    if (!parsed) return std::string(public_base_url);
    std::string origin(parsed->scheme());
    origin += "://";
    if (parsed->has_host() && !parsed->hostname().empty()) {
        origin += parsed->hostname();
    } else {
        auto base = platform::url::parse(public_base_url);
        origin += base ? base->hostname() : public_base_url;
    }
    return origin;
}

// The issuer URL is joined as it stands to a path that begins with a slash, so it should be
// configured without a trailing one. Both values are encoded because the first is itself a URL,
// and a bare '&' in either would split the query.
std::string end_session_url(const common::OidcConfig& oidc, std::string_view public_base_url) {
    std::string out = oidc.issuer_url;
    out += end_session_path;
    out += platform::url::encode_query_value(logout_origin(oidc.redirect_url, public_base_url));
    out += client_id_param;
    out += platform::url::encode_query_value(oidc.client_id);
    return out;
}

// The answer does not depend on the flush result, so the browser reaches the provider's
// end-session endpoint either way.
awaitable<web::Response> logout(const AppState& state, web::Session& session) {
    auto flushed = co_await session.flush();
    (void)flushed;
    co_return web::temporary_redirect(end_session_url(state.oidc, state.public_base_url));
}

std::expected<std::string, std::string> callback_path(std::string_view redirect_url) {
    auto parsed = platform::url::parse(redirect_url);
    if (!parsed || parsed->has_opaque_path() || parsed->pathname().empty())
        return std::unexpected("the redirect URL has no path to serve the callback on");
    std::string path(parsed->pathname());
    // Compared as exact text. landing_path is not mounted here but is reserved too, since sign-in
    // ends by redirecting to it.
    if (path == login_path || path == logout_path || path == landing_path)
        return std::unexpected("the redirect URL's path " + path + " is taken by another route");
    return path;
}

std::expected<void, std::string> mount(web::Router& router, std::shared_ptr<const AppState> state) {
    // Checked before the first route is added, so a failure leaves the router untouched.
    auto path = callback_path(state->oidc.redirect_url);
    if (!path) return std::unexpected(path.error());

    // The captured state belongs to the handler object, not to the coroutine's frame, so the
    // handler must stay alive until its coroutine has finished.
    router.add(web::Method::get, std::string(login_path),
               [state](web::RequestContext& ctx) -> awaitable<web::Response> {
                   co_return co_await login(*state, ctx.session);
               });
    router.add(web::Method::get, *path, [state](web::RequestContext& ctx) -> awaitable<web::Response> {
        // Parameters are checked before the session is touched, so a malformed callback leaves the
        // pending state and nonce in place for the real one.
        auto params = callback_params(ctx.query);
        if (!params) co_return web::status_only(web::beast_http::status::bad_request);
        CallbackParams taken = std::move(*params);
        co_return co_await callback(*state, ctx.session, std::move(taken));
    });
    // One handler serves both methods; the sign-out form on my_page uses POST.
    auto out = [state](web::RequestContext& ctx) -> awaitable<web::Response> {
        co_return co_await logout(*state, ctx.session);
    };
    router.add(web::Method::get, std::string(logout_path), out);
    router.add(web::Method::post, std::string(logout_path), out);
    return {};
}

}  // namespace bot::routes
