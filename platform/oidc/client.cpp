/*
 * Signs users in through an OpenID Connect provider with the authorization code flow. discover
 * reads the provider's metadata and key set, and from_metadata turns them into a Client;
 * authorize_url then builds the address for the browser, and exchange_code trades the returned
 * code for tokens. An ID token in that answer goes through validate_id_token, which verifies the
 * signature first and then hands the payload to check_claims. These methods work on one State, of
 * which just the keys and the time of their last fetch change later, under a mutex.
 */
#include "platform/oidc/client.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json/parse.hpp>

#include "platform/oidc/jwt.hpp"
#include "platform/url/url.hpp"
#include "platform/util/base64.hpp"

namespace platform::oidc {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view discovery_suffix = "/.well-known/openid-configuration";
constexpr std::size_t response_limit = 1024 * 1024;

// Absent, null and any other type all give none, so a caller that must tell them apart looks the
// member up itself, as standard_claims does for email. An empty string counts as present.
std::optional<std::string> text_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
}

// A whole number that fits in int64; a fraction or a number out of range gives none
// (a cast of such a double would be undefined).
std::optional<std::int64_t> int_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    const auto& v = it->value();
    if (v.is_int64()) return v.as_int64();
    if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.as_uint64());
    return std::nullopt;
}

// A time claim (exp, iat, nbf, auth_time): absent, or an integer within int64. A
// fraction, a number beyond int64 or any other JSON type is refused by name rather
// than read approximately.
std::expected<std::optional<std::int64_t>, Error> time_claim(const json::object& claims, std::string_view key) {
    auto it = claims.find(key);
    // Absence is a success holding an empty optional, so check_claims can decide which claims it
    // requires. A JSON null counts as present and ends in the error.
    if (it == claims.end()) return std::optional<std::int64_t>();
    if (auto value = int_member(claims, key)) return value;
    return std::unexpected(Error{"id token claim " + std::string(key) + " is not an integer number of seconds"});
}

// Time arithmetic on values a provider chose: saturate instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // A sum can overflow only when both terms have the same sign, so the sign of b tells the
    // direction. An exp of INT64_MAX plus a leeway of 60 stays INT64_MAX and lies in the future;
    // wrapped round, it would look long expired.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
    return out;
}

std::expected<json::object, Error> parse_object(std::string_view body, std::string_view what) {
    boost::system::error_code ec;
    auto value = json::parse(body, ec);
    if (ec || !value.is_object()) return std::unexpected(Error{std::string(what) + " is not a JSON object"});
    return std::move(value.as_object());
}

// Only the value is encoded: the name goes in as given, and the caller adds the & between pairs.
void append_param(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += '=';
    out += url::encode_query_value(value);
}

}  // namespace

// What a Client holds. http, settings and metadata are set once and read without the lock. keys is
// not empty once from_metadata has succeeded, since a refetch replaces it only by a set that has
// keys.
struct Client::State {
    http::Client http;
    ClientSettings settings;
    ProviderMetadata metadata;
    mutable std::mutex mutex;  // guards keys and last_fetch; held only for copies
    std::vector<PublicKey> keys;
    std::chrono::steady_clock::time_point last_fetch;

    State(http::Client h, ClientSettings s, ProviderMetadata m)
        : http(std::move(h)),
          settings(std::move(s)),
          metadata(std::move(m)) {}

    // Gives any JSON value; callers check that it is the type they need. what is a view held
    // across the wait for the response, so its text must live until then: the callers pass
    // literals.
    asio::awaitable<std::expected<json::value, Error>> get_json(std::string url, std::string_view what) const {
        http::Request request;
        request.url = std::move(url);
        request.headers.emplace_back("Accept", "application/json");
        request.timeout = settings.request_timeout;
        request.body_limit = response_limit;
        auto response = co_await http.send(std::move(request));
        if (!response)
            co_return std::unexpected(Error{std::string(what) + " request failed: " + response.error().message});
        if (response->status != 200)
            co_return std::unexpected(Error{std::string(what) + " answered HTTP " + std::to_string(response->status)});
        boost::system::error_code ec;
        auto value = json::parse(response->body, ec);
        if (ec) co_return std::unexpected(Error{std::string(what) + " is not JSON"});
        co_return value;
    }
};

// sub must be a non-empty string. email is optional: absent or null leaves it unset, while another
// type, such as a number, is an error rather than treated as missing.
std::expected<StandardClaims, Error> IdToken::standard_claims() const {
    auto sub = claims_.find("sub");
    if (sub == claims_.end() || !sub->value().is_string() || sub->value().as_string().empty())
        return std::unexpected(Error{"claim sub is missing or not a text"});
    StandardClaims out{std::string(sub->value().as_string()), std::nullopt};
    auto email = claims_.find("email");
    if (email != claims_.end() && !email->value().is_null()) {
        if (!email->value().is_string()) return std::unexpected(Error{"claim email is not a text"});
        out.email = std::string(email->value().as_string());
    }
    return out;
}

asio::awaitable<std::expected<Client, Error>> Client::discover(http::Client http, ClientSettings settings) {
    // The suffix starts with a slash, so trailing ones are cut from the issuer. base is a view
    // into settings, which has to stay in place until url is built.
    std::string_view base = settings.issuer_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url = std::string(base) + std::string(discovery_suffix);
    // get_json needs a State, so a temporary one with empty metadata does the two fetches. It gets
    // copies, as http and settings are still needed for the real one at the end.
    auto bootstrap = std::make_shared<State>(http, settings, ProviderMetadata{});
    auto doc = co_await bootstrap->get_json(url, "discovery");
    if (!doc) co_return std::unexpected(doc.error());
    if (!doc->is_object()) co_return std::unexpected(Error{"discovery document is not a JSON object"});
    const auto& o = doc->as_object();
    ProviderMetadata metadata;
    auto issuer = text_member(o, "issuer");
    auto authorization = text_member(o, "authorization_endpoint");
    auto token = text_member(o, "token_endpoint");
    auto jwks_uri = text_member(o, "jwks_uri");
    if (!issuer || !authorization || !token || !jwks_uri)
        co_return std::unexpected(Error{"discovery document lacks issuer, authorization, token or jwks endpoint"});
    // Compared with the configured text as it stands, not with the trimmed base, so an issuer with
    // a trailing slash differs from one without.
    if (*issuer != settings.issuer_url)
        co_return std::unexpected(Error{"discovery document names another issuer: " + *issuer});
    metadata.issuer = *issuer;
    metadata.authorization_endpoint = *authorization;
    metadata.token_endpoint = *token;
    metadata.jwks_uri = *jwks_uri;
    metadata.end_session_endpoint = text_member(o, "end_session_endpoint");
    auto jwks = co_await bootstrap->get_json(metadata.jwks_uri, "jwks");
    if (!jwks) co_return std::unexpected(jwks.error());
    co_return from_metadata(std::move(http), std::move(settings), std::move(metadata), *jwks);
}

std::expected<Client, Error> Client::from_metadata(http::Client http, ClientSettings settings,
                                                   ProviderMetadata metadata, const json::value& jwks) {
    for (const auto* endpoint : {&metadata.authorization_endpoint, &metadata.token_endpoint}) {
        if (!url::parse(*endpoint)) return std::unexpected(Error{"provider endpoint is not a URL: " + *endpoint});
    }
    auto state = std::make_shared<State>(std::move(http), std::move(settings), std::move(metadata));
    state->keys = keys_from_jwks(jwks);
    state->last_fetch = std::chrono::steady_clock::now();
    if (state->keys.empty()) return std::unexpected(Error{"jwks holds no usable signing key"});
    return Client(std::move(state));
}

const ProviderMetadata& Client::metadata() const { return state_->metadata; }

std::string Client::authorize_url(const AuthorizationRequest& request) const {
    const auto& endpoint = state_->metadata.authorization_endpoint;
    std::string out = endpoint;
    // An endpoint may already carry a query: "/auth?tenant=a" goes on with & and "/auth" starts
    // one with ?.
    out += endpoint.find('?') == std::string::npos ? '?' : '&';
    append_param(out, "response_type", "code");
    out += '&';
    append_param(out, "client_id", state_->settings.client_id);
    out += '&';
    append_param(out, "redirect_uri", state_->settings.redirect_url);
    out += '&';
    append_param(out, "scope", request.scope);
    out += '&';
    append_param(out, "state", request.state);
    out += '&';
    // To be checked, this same value has to be passed to exchange_code or validate_id_token as
    // expected_nonce; it is not stored here.
    append_param(out, "nonce", request.nonce);
    return out;
}

asio::awaitable<std::expected<TokenResponse, Error>> Client::exchange_code(
    std::string code, std::optional<std::string> expected_nonce, std::optional<std::chrono::seconds> max_age) const {
    const auto& s = state_->settings;
    std::string body;
    append_param(body, "grant_type", "authorization_code");
    body += '&';
    append_param(body, "code", code);
    body += '&';
    append_param(body, "redirect_uri", s.redirect_url);
    // client_secret_basic: both parts form-encoded before base64 (RFC 6749 2.3.1).
    std::string credentials = url::encode_query_value(s.client_id) + ":" + url::encode_query_value(s.client_secret);

    http::Request request;
    request.method = "POST";
    request.url = state_->metadata.token_endpoint;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Authorization", "Basic " + util::base64_encode(credentials));
    request.body = std::move(body);
    request.timeout = s.request_timeout;
    request.body_limit = response_limit;
    auto response = co_await state_->http.send(std::move(request));
    if (!response) co_return std::unexpected(Error{"token request failed: " + response.error().message});
    // Parsed before the status is looked at, because an error answer may carry JSON too. A 400
    // with error invalid_grant gives "token endpoint answered HTTP 400: invalid_grant"; a body
    // that is not a JSON object leaves the status alone in the text.
    auto object = parse_object(response->body, "token response");
    if (response->status != 200) {
        std::string text = "token endpoint answered HTTP " + std::to_string(response->status);
        if (object) {
            if (auto err = text_member(*object, "error")) text += ": " + *err;
            if (auto desc = text_member(*object, "error_description")) text += " (" + *desc + ")";
        }
        co_return std::unexpected(Error{std::move(text)});
    }
    if (!object) co_return std::unexpected(object.error());
    TokenResponse out;
    auto access = text_member(*object, "access_token");
    auto type = text_member(*object, "token_type");
    if (!access || !type) co_return std::unexpected(Error{"token response lacks access_token or token_type"});
    out.access_token = std::move(*access);
    out.token_type = std::move(*type);
    out.refresh_token = text_member(*object, "refresh_token");
    out.expires_in = int_member(*object, "expires_in");
    out.scope = text_member(*object, "scope");
    out.id_token_raw = text_member(*object, "id_token");
    // Without an id_token the call succeeds with id_token unset, and expected_nonce and max_age
    // are not looked at, so a caller that needs one must check for it. If the token fails
    // validation, the access token is not returned either.
    if (out.id_token_raw) {
        auto token = co_await validate_id_token(*out.id_token_raw, std::move(expected_nonce), max_age);
        if (!token) co_return std::unexpected(token.error());
        out.id_token = std::move(*token);
    }
    co_return out;
}

asio::awaitable<std::expected<IdToken, Error>> Client::validate_id_token(
    std::string token, std::optional<std::string> expected_nonce, std::optional<std::chrono::seconds> max_age) const {
    auto jws = parse_compact_jws(token);
    if (!jws) co_return std::unexpected(Error{jws.error()});
    auto alg = text_member(jws->header, "alg");
    if (!alg || !is_supported_alg(*alg))
        co_return std::unexpected(Error{"id token signed with an unsupported algorithm: " + alg.value_or("(none)")});
    // We implement no JWS extension, so a header that makes one critical cannot be
    // honoured (RFC 7515 section 4.1.11).
    if (jws->header.contains("crit")) co_return std::unexpected(Error{"id token header names critical extensions"});
    auto kid = text_member(jws->header, "kid");

    // Without a kid each key is tried in turn; with one, only keys of that kid. The search goes on
    // after a failed verification, as several keys may share a kid.
    auto find_key = [&](const std::vector<PublicKey>& keys) -> std::optional<PublicKey> {
        for (const auto& key : keys) {
            if (kid && key.kid() != *kid) continue;
            if (key.verify(*alg, jws->signing_input, jws->signature)) return key;
        }
        return std::nullopt;
    };
    std::vector<PublicKey> keys;
    bool may_refetch = false;
    {
        std::lock_guard lock(state_->mutex);
        keys = state_->keys;
        may_refetch = std::chrono::steady_clock::now() - state_->last_fetch >= state_->settings.jwks_refetch_interval;
    }
    // A token without a kid counts as known, so it causes no fetch, and neither does a bad
    // signature under a known kid. Only an unseen kid does, as after a key rotation, and only once
    // jwks_refetch_interval has passed since last_fetch.
    bool known_kid = !kid || std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.kid() == *kid; });
    if (!known_kid && may_refetch) {
        auto jwks = co_await state_->get_json(state_->metadata.jwks_uri, "jwks");
        // A failed fetch is not reported by itself: keys stay as copied, none of them has the kid,
        // and the signature error below is the result. last_fetch stays too, so the next such
        // token tries again.
        if (jwks) {
            auto fresh = keys_from_jwks(*jwks);
            std::lock_guard lock(state_->mutex);
            // Set even when the new set has no usable key, so that case waits out the interval
            // too, while the old keys stay in use.
            state_->last_fetch = std::chrono::steady_clock::now();
            if (!fresh.empty()) state_->keys = fresh;
            keys = state_->keys;
        }
    }
    if (!find_key(keys)) co_return std::unexpected(Error{"id token signature does not verify"});
    auto checked = check_claims(jws->payload, state_->metadata, state_->settings.client_id, expected_nonce, max_age,
                                state_->settings.leeway, std::chrono::system_clock::now());
    if (!checked) co_return std::unexpected(checked.error());
    co_return IdToken(std::move(jws->payload));
}

std::expected<void, Error> check_claims(const json::object& claims, const ProviderMetadata& metadata,
                                        std::string_view client_id, const std::optional<std::string>& expected_nonce,
                                        std::optional<std::chrono::seconds> max_age, std::chrono::seconds leeway,
                                        std::chrono::system_clock::time_point now) {
    // A missing iss is an empty optional, which equals no string, so it is refused here as well.
    if (text_member(claims, "iss") != metadata.issuer) return std::unexpected(Error{"id token issuer does not match"});

    auto aud = claims.find("aud");
    bool audience_ok = false;
    std::size_t audiences = 0;
    if (aud != claims.end() && aud->value().is_string()) {
        audiences = 1;
        audience_ok = aud->value().as_string() == client_id;
    } else if (aud != claims.end() && aud->value().is_array()) {
        for (const auto& a : aud->value().as_array()) {
            // Entries that are not strings count as well, so ["me", 5] has two audiences and needs
            // an azp.
            ++audiences;
            if (a.is_string() && a.as_string() == client_id) audience_ok = true;
        }
    }
    if (!audience_ok) return std::unexpected(Error{"id token is not meant for this client"});
    auto azp = text_member(claims, "azp");
    if (azp && *azp != client_id) return std::unexpected(Error{"id token is authorised for another party"});
    if (audiences > 1 && !azp) return std::unexpected(Error{"id token has several audiences and no azp"});

    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t slack = leeway.count();
    auto exp = time_claim(claims, "exp");
    auto iat = time_claim(claims, "iat");
    auto nbf = time_claim(claims, "nbf");
    auto auth_time = time_claim(claims, "auth_time");
    // Each claim has two layers: the expected says whether it was readable, the optional inside
    // whether it was there. Past this loop the values can be read, so !*exp below asks only for
    // absence.
    for (const auto* claim : {&exp, &iat, &nbf, &auth_time}) {
        if (!*claim) return std::unexpected(claim->error());
    }
    if (!*exp) return std::unexpected(Error{"id token has no exp"});
    // Valid up to, not including, exp + leeway.
    if (saturating_add(**exp, slack) <= seconds) return std::unexpected(Error{"id token has expired"});
    if (!*iat) return std::unexpected(Error{"id token has no iat"});
    // With iat 1000 and a leeway of 60, accepted from 940 on.
    if (saturating_sub(**iat, slack) > seconds) return std::unexpected(Error{"id token is issued in the future"});
    if (*nbf && saturating_sub(**nbf, slack) > seconds) return std::unexpected(Error{"id token is not valid yet"});

    if (expected_nonce) {
        auto nonce = text_member(claims, "nonce");
        if (!nonce) return std::unexpected(Error{"id token has no nonce"});
        if (*nonce != *expected_nonce) return std::unexpected(Error{"id token nonce does not match"});
    }
    if (max_age) {
        if (!*auth_time) return std::unexpected(Error{"id token has no auth_time"});
        // The last second is included here, unlike with exp: auth_time 1000 with max_age 300 and
        // leeway 60 passes at 1360 and fails at 1361.
        if (saturating_add(saturating_add(**auth_time, max_age->count()), slack) < seconds)
            return std::unexpected(Error{"authentication is too old"});
    }
    return {};
}

}  // namespace platform::oidc
