/*
 * Exercises ID token validation, code exchange, authorization URLs and key set handling. Tokens
 * are signed with test keys whose public halves are given to a client built by make_client, and
 * HTTP behaviour is observed through a local TestServer that records its requests. Claim rules are
 * also tested directly through check_claims, without signatures, so that the clock can be chosen.
 * Most token tests start from good_claims and change one thing, so a refusal points at that
 * change; the two signing keys are shared across tests.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "platform/http/tests/test_server.hpp"
#include "platform/oidc/client.hpp"
#include "platform/oidc/jwt.hpp"
#include "platform/oidc/tests/signer.hpp"
#include "platform/util/base64.hpp"
#include "testing/support/run.hpp"

namespace {

namespace json = boost::json;
using platform::oidc::Client;
using platform::oidc::ClientSettings;
using platform::oidc::ProviderMetadata;
using platform::oidc::testing_support::jwks_of;
using platform::oidc::testing_support::TestKey;

constexpr std::string_view issuer = "https://idp.test/realms/r";
constexpr std::string_view client_id = "bot";

using testing_support::run;

// JWT time claims count whole seconds since the epoch, so the clock reading is cut down to that
// unit.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Built anew on each call, because "exp" and "iat" follow the current time. The nonce "n1" must be
// matched by the nonce a test expects.
json::object good_claims() {
    return json::object{{"iss", issuer},        {"aud", client_id}, {"sub", "u1"}, {"exp", now_seconds() + 300},
                        {"iat", now_seconds()}, {"nonce", "n1"}};
}

// The key is made on first use and then shared, so tokens and key sets from different tests agree
// on the same "rs" key.
const TestKey& rsa_key() {
    static TestKey key("RS256", "rs");
    return key;
}
const TestKey& ec_key() {
    static TestKey key("ES256", "es");
    return key;
}

// Goes through from_metadata with the keys at hand, so no discovery request is made. Settings not
// listed keep their defaults, among them the 60 second leeway. A failure throws, which ends the
// calling test.
Client make_client(boost::asio::io_context& io, std::string token_endpoint, const json::object& jwks) {
    auto http = platform::http::Client::create(io.get_executor());
    // The secret holds "&" and ":" on purpose: both change under form encoding, which the code
    // exchange test looks for in the Basic credentials.
    ClientSettings settings{std::string(issuer), std::string(client_id), "s&cret:1", "https://bots.test/cb"};
    ProviderMetadata metadata{std::string(issuer), "https://idp.test/auth", std::move(token_endpoint),
                              "https://idp.test/certs", std::nullopt};
    auto client = Client::from_metadata(*http, settings, metadata, jwks);
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
}

TEST(IdTokenSignature, verifies_rs256_and_es256_and_refuses_tampering_wrong_keys_and_foreign_algorithms) {
    boost::asio::io_context io;
    const TestKey other_rsa("RS256", "rs");  // same kid as the published key, other key
    auto client = make_client(io, "https://idp.test/token", jwks_of({&rsa_key(), &ec_key()}));
    // Swaps in a payload with another "sub" and leaves the header and signature as they were. The
    // result is still a well-formed JWS, so the refusal has to come from the signature.
    auto tamper_payload = [](std::string token) {
        auto first = token.find('.');
        auto second = token.find('.', first + 1);
        auto claims = good_claims();
        claims["sub"] = "admin";
        return token.substr(0, first + 1) + platform::util::base64url_encode(json::serialize(claims)) +
               token.substr(second);
    };
    // The closing dot leaves an empty signature segment, which keeps the three-part form that an
    // unsigned token has.
    auto unsigned_token = [] {
        json::object header{{"alg", "none"}};
        return platform::util::base64url_encode(json::serialize(header)) + "." +
               platform::util::base64url_encode(json::serialize(good_claims())) + ".";
    };
    // The signature's first character replaced by c.
    auto with_signature_char = [](std::string token, char c) {
        // The signature starts right after the last dot. The changed character lies outside the
        // base64url alphabet in the cases below, so the segment is refused before any
        // verification.
        token[token.rfind('.') + 1] = c;
        return token;
    };
    struct Case {
        std::string name;
        std::string token;
        bool valid;
    };
    std::string rs = rsa_key().sign(good_claims());
    std::string es = ec_key().sign(good_claims());
    // The first two tokens show that the setup is good, so the later refusals mean something.
    // Cutting 4 characters removes 3 signature bytes. The token by other_rsa names the published
    // kid, so key lookup succeeds and the signature check must catch it. For the RSA signature
    // claimed as ES256, PublicKey::verify returns false on the key type.
    std::vector<Case> cases = {
        {"rs256", rs, true},
        {"es256", es, true},
        {"rs256 payload changed", tamper_payload(rs), false},
        {"es256 payload changed", tamper_payload(es), false},
        {"rs256 signature cut", rs.substr(0, rs.size() - 4), false},
        {"signed by another key", other_rsa.sign(good_claims()), false},
        {"alg none", unsigned_token(), false},
        {"rsa signature claimed as es256", rsa_key().sign(good_claims(), "ES256"), false},
        {"alg HS256", rsa_key().sign(good_claims(), "HS256"), false},
        {"not a jws", "abc.def", false},
        // Compact JWS has no padding: "==" after a valid signature is another token.
        {"rs256 signature padded", rs + "==", false},
        {"es256 signature padded", es + "=", false},
        {"signature in the base64 alphabet", with_signature_char(rs, '+'), false},
        {"signature with a blank", with_signature_char(rs, ' '), false},
        {"critical extension",
         rsa_key().sign_with_header({{"alg", "RS256"}, {"kid", "rs"}, {"crit", json::array{"exp"}}, {"exp", 1}},
                                    good_claims()),
         false},
    };
    for (const auto& c : cases) {
        std::optional<std::string> nonce = "n1";
        auto result = run(io, client.validate_id_token(c.token, nonce, std::nullopt));
        // error() may be asked for only when there is no value, and a wrongly accepted token gets
        // here with a value, so the message has to test for it.
        EXPECT_EQ(result.has_value(), c.valid) << c.name << ": " << (result ? "" : result.error().message);
    }
}

// Each case edits a copy of valid claims and calls check_claims directly, so no key or signature
// is involved.
TEST(IdTokenClaims, are_checked_for_issuer_audience_lifetime_and_nonce) {
    // Only the issuer is filled in; the endpoints play no part in these claim cases.
    const ProviderMetadata metadata{std::string(issuer), "", "", "", std::nullopt};
    const auto now = std::chrono::system_clock::now();
    const auto t = now_seconds();
    const std::chrono::seconds leeway(60);
    struct Case {
        std::string name;
        json::object changes;
        std::vector<std::string> removed;
        std::optional<std::string> nonce;
        bool valid;
    };
    // With 60 seconds of leeway, "exp" at t - 61 ends at t - 1 and is over, while t - 30 lasts
    // until t + 30. "iat" at t + 120 is 60 seconds past what the leeway allows. An audience list
    // holding another party besides "bot" needs an "azp" naming the client, and a wrong "azp" is
    // refused even when the audience is the client alone. A nonce in the token is ignored when
    // none is expected.
    std::vector<Case> cases = {
        {"as issued", {}, {}, "n1", true},
        {"other issuer", {{"iss", "https://idp.test/realms/other"}}, {}, "n1", false},
        {"issuer with trailing slash", {{"iss", std::string(issuer) + "/"}}, {}, "n1", false},
        {"other audience", {{"aud", "someone"}}, {}, "n1", false},
        {"audience list with us and azp us", {{"aud", json::array{"x", "bot"}}, {"azp", "bot"}}, {}, "n1", true},
        {"audience list without azp", {{"aud", json::array{"x", "bot"}}}, {}, "n1", false},
        {"azp of another party", {{"azp", "x"}}, {}, "n1", false},
        {"expired beyond leeway", {{"exp", t - 61}}, {}, "n1", false},
        {"expired within leeway", {{"exp", t - 30}}, {}, "n1", true},
        {"issued in the future", {{"iat", t + 120}}, {}, "n1", false},
        {"no exp", {}, {"exp"}, "n1", false},
        {"other nonce", {{"nonce", "n2"}}, {}, "n1", false},
        {"no nonce but one expected", {}, {"nonce"}, "n1", false},
        {"no nonce expected", {{"nonce", "anything"}}, {}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto claims = good_claims();
        // Changes go in before removals, and claims is rebuilt in each round, so no case affects
        // the next.
        for (const auto& [k, v] : c.changes) claims[k] = v;
        for (const auto& k : c.removed) claims.erase(k);
        auto result = platform::oidc::check_claims(claims, metadata, client_id, c.nonce, std::nullopt, leeway, now);
        EXPECT_EQ(result.has_value(), c.valid) << c.name << ": " << (result ? "" : result.error().message);
    }
}

TEST(IdTokenClaims, time_claims_are_integers_within_int64_and_their_arithmetic_cannot_overflow) {
    const ProviderMetadata metadata{std::string(issuer), "", "", "", std::nullopt};
    // A fixed time instead of the real clock makes the one-second boundary cases exact.
    const std::int64_t t = 1'800'000'000;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    const std::chrono::seconds leeway(60);
    // There is no "nonce" here because the calls below expect none.
    auto base = [&] {
        return json::object{{"iss", issuer}, {"aud", client_id}, {"sub", "u1"}, {"exp", t + 300}, {"iat", t}};
    };
    struct Case {
        std::string name;
        json::object changes;
        std::optional<std::chrono::seconds> max_age;
        std::string error;  // empty: valid
    };
    // The limits are exact: "exp" at t - 60 plus the leeway is t, which already counts as expired,
    // while t - 59 gives t + 1 and passes. For "nbf", t + 60 passes and t + 61 does not. The int64
    // extremes would overflow if the leeway or max_age were simply added or subtracted.
    // "auth_time" at t - 1000 with a max_age of 100 is 900 seconds too old, far beyond the leeway.
    // A malformed "auth_time" is refused even when no max_age is asked for.
    std::vector<Case> cases = {
        {"now is exactly exp plus leeway", {{"exp", t - 60}}, {}, "id token has expired"},
        {"one second before exp plus leeway", {{"exp", t - 59}}, {}, ""},
        {"exp at int64 max", {{"exp", INT64_MAX}}, {}, ""},
        {"exp beyond int64", {{"exp", std::uint64_t{UINT64_MAX}}}, {}, "id token claim exp is not an integer"},
        {"exp 1e300", {{"exp", 1e300}}, {}, "id token claim exp is not an integer"},
        {"exp with a fraction", {{"exp", static_cast<double>(t) + 300.5}}, {}, "id token claim exp is not an integer"},
        {"exp as text", {{"exp", std::to_string(t + 300)}}, {}, "id token claim exp is not an integer"},
        {"iat at int64 min", {{"iat", INT64_MIN}}, {}, ""},
        {"iat 1e300", {{"iat", 1e300}}, {}, "id token claim iat is not an integer"},
        {"nbf beyond the leeway", {{"nbf", t + 61}}, {}, "id token is not valid yet"},
        {"nbf within the leeway", {{"nbf", t + 60}}, {}, ""},
        {"nbf at int64 max", {{"nbf", INT64_MAX}}, {}, "id token is not valid yet"},
        {"nbf null", {{"nbf", nullptr}}, {}, "id token claim nbf is not an integer"},
        {"auth_time malformed without max_age",
         {{"auth_time", "yesterday"}},
         {},
         "id token claim auth_time is not an integer"},
        {"auth_time at int64 max with max_age", {{"auth_time", INT64_MAX}}, std::chrono::seconds(INT64_MAX), ""},
        {"auth_time too old", {{"auth_time", t - 1000}}, std::chrono::seconds(100), "authentication is too old"},
    };
    for (const auto& c : cases) {
        auto claims = base();
        for (const auto& [k, v] : c.changes) claims[k] = v;
        auto result = platform::oidc::check_claims(claims, metadata, client_id, std::nullopt, c.max_age, leeway, now);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed text only on failure, so error() is not touched
            // when the claims are accepted.
            EXPECT_TRUE(result) << c.name << ": " << result.error().message;
        } else {
            // ASSERT leaves the test here on an unexpected success; the next line could not call
            // error() on a result that holds a value.
            ASSERT_FALSE(result) << c.name;
            // Only the start is compared, which leaves room for details after the fixed text.
            EXPECT_TRUE(result.error().message.starts_with(c.error)) << c.name << ": " << result.error().message;
        }
    }
}

TEST(IdTokenSignature, a_key_declaring_another_alg_or_a_short_rsa_key_verifies_nothing) {
    boost::asio::io_context io;
    // The key is the signer's, but the key set says it is for another algorithm.
    auto declared = rsa_key().jwk();
    // The key material and kid still fit the token, and the key stays in the set since "use" is
    // unaffected. What fails is the comparison in PublicKey::verify of the declared "PS256" with
    // the token's "RS256".
    declared["alg"] = "PS256";
    auto client =
        make_client(io, "https://idp.test/token", json::object{{"keys", json::array{declared, ec_key().jwk()}}});
    std::optional<std::string> nonce = "n1";
    auto result = run(io, client.validate_id_token(rsa_key().sign(good_claims()), nonce, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "id token signature does not verify");

    // A 1024 bit key is a valid RSA key to OpenSSL, so this reaches the length check after the key
    // has been built.
    const TestKey weak("RS256", "weak", 1024);
    auto refused = platform::oidc::PublicKey::from_jwk(weak.jwk());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "rsa jwk is shorter than 2048 bits");
    // keys_from_jwks drops the weak key and keeps the EC one, so the client has a key but none
    // under the kid "weak".
    auto weak_client = make_client(io, "https://idp.test/token", jwks_of({&weak, &ec_key()}));
    EXPECT_FALSE(run(io, weak_client.validate_id_token(weak.sign(good_claims()), nonce, std::nullopt)));
}

TEST(CodeExchange, posts_the_code_with_basic_credentials_and_validates_the_returned_id_token) {
    using namespace platform::http::test_support;
    // Declared before the server, whose handler refers to it, so it outlives the handler.
    std::string id_token = rsa_key().sign(good_claims());
    TestServer server([&](const ServerRequest&) {
        json::object body{{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", id_token}};
        return text_reply(200, json::serialize(body), {{"Content-Type", "application/json"}});
    });
    boost::asio::io_context io;
    auto client = make_client(io, server.url() + "/token", jwks_of({&rsa_key()}));
    std::optional<std::string> nonce = "n1";
    auto result = run(io, client.exchange_code("the code", nonce, std::nullopt));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->id_token);
    EXPECT_EQ(result->id_token_raw, id_token);
    EXPECT_EQ(result->id_token->standard_claims()->sub, "u1");

    auto requests = server.requests();
    // A single request shows that the ID token was validated with the keys already held and that
    // the code was posted once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method(), boost::beast::http::verb::post);
    EXPECT_EQ(requests[0].target(), "/token");
    // Both parts form-encoded, then base64: "bot:s%26cret%3A1".
    EXPECT_EQ(requests[0][boost::beast::http::field::authorization],
              "Basic " + platform::util::base64_encode("bot:s%26cret%3A1"));
    // The space in "the code" is expected as "%20" and not as "+".
    EXPECT_EQ(requests[0].body(),
              "grant_type=authorization_code&code=the%20code&redirect_uri=https%3A%2F%2Fbots.test%2Fcb");

    // The server returns the same token with nonce "n1", so the whole exchange fails although the
    // HTTP answer is a 200.
    std::optional<std::string> other_nonce = "n2";
    auto mismatch = run(io, client.exchange_code("c", other_nonce, std::nullopt));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "id token nonce does not match");
}

TEST(CodeExchange, reports_the_providers_error_answer) {
    using namespace platform::http::test_support;
    // The answer carries a JSON error body, whose code and description must both appear in the
    // message beside the HTTP status.
    TestServer server([](const ServerRequest&) {
        return text_reply(400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})",
                          {{"Content-Type", "application/json"}});
    });
    boost::asio::io_context io;
    auto client = make_client(io, server.url() + "/token", jwks_of({&rsa_key()}));
    auto result = run(io, client.exchange_code("c", std::nullopt, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "token endpoint answered HTTP 400: invalid_grant (grant request is invalid)");
}

TEST(AuthorizeUrl, carries_every_parameter_encoded) {
    boost::asio::io_context io;
    auto client = make_client(io, "https://idp.test/token", jwks_of({&rsa_key()}));
    // A plain "&" in the nonce would end the parameter early; encoded, "n&1" becomes "n%261".
    // Spaces in the scope become "%20".
    EXPECT_EQ(client.authorize_url({"openid email profile", "s1", "n&1"}),
              "https://idp.test/auth?response_type=code&client_id=bot&redirect_uri=https%3A%2F%2Fbots.test%2Fcb"
              "&scope=openid%20email%20profile&state=s1&nonce=n%261");
}

// The client starts with the "rs" key alone while the server publishes only "rotated", so
// validating the new token depends on a fetch.
TEST(Jwks, is_fetched_again_for_an_unknown_key_id_but_not_more_often_than_allowed) {
    using namespace platform::http::test_support;
    const TestKey rotated("ES256", "rotated");
    TestServer jwks_server([&](const ServerRequest&) {
        return text_reply(200, json::serialize(jwks_of({&rotated})), {{"Content-Type", "application/json"}});
    });
    boost::asio::io_context io;
    // An interval of 0 allows a fetch at once. With 3600 the client was only just built, so even
    // its first unknown kid brings no fetch and the token is refused.
    for (auto interval : {std::chrono::seconds(0), std::chrono::seconds(3600)}) {
        auto http = platform::http::Client::create(io.get_executor());
        ClientSettings settings{std::string(issuer), std::string(client_id), "s", "https://bots.test/cb"};
        settings.jwks_refetch_interval = interval;
        ProviderMetadata metadata{std::string(issuer), "https://idp.test/auth", "https://idp.test/token",
                                  jwks_server.url() + "/certs", std::nullopt};
        auto client = Client::from_metadata(*http, settings, metadata, jwks_of({&rsa_key()}));
        ASSERT_TRUE(client);
        std::optional<std::string> nonce = "n1";
        auto result = run(io, client->validate_id_token(rotated.sign(good_claims()), nonce, std::nullopt));
        EXPECT_EQ(result.has_value(), interval.count() == 0) << interval.count();
        // The old key is gone after the fetch, as the provider no longer publishes it.
        if (interval.count() == 0) {
            // The kid "rs" is now the unknown one, which causes a second fetch; the published set
            // still lacks it, so the token fails.
            auto old = run(io, client->validate_id_token(rsa_key().sign(good_claims()), nonce, std::nullopt));
            EXPECT_FALSE(old);
        }
    }
    // The server outlives both rounds, so the count covers them together: two requests with
    // interval 0 and none with 3600.
    EXPECT_EQ(jwks_server.requests().size(), 2u) << "one fetch for the new kid, one for the old kid";
}

TEST(Jwks, keeps_only_keys_it_can_use) {
    auto jwks = jwks_of({&rsa_key(), &ec_key()});
    // A symmetric key is refused for its type, and the P-384 key for its curve before its
    // coordinates are looked at.
    jwks["keys"].as_array().push_back(json::object{{"kty", "oct"}, {"k", "c2VjcmV0"}});
    jwks["keys"].as_array().push_back(json::object{{"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}});
    auto enc = rsa_key().jwk();
    // This copy reads as a valid key and is left out only for its "use". It carries the kid "rs"
    // as well, so the count of 2 is what shows that it was dropped.
    enc["use"] = "enc";
    jwks["keys"].as_array().push_back(enc);
    auto keys = platform::oidc::keys_from_jwks(jwks);
    ASSERT_EQ(keys.size(), 2u);
    // Checking by index also holds keys_from_jwks to the order of the set.
    EXPECT_EQ(keys[0].kid(), "rs");
    EXPECT_EQ(keys[1].kid(), "es");
}

}  // namespace
