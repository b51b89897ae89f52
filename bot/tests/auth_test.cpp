/*
 * Tests the web sign-in routes, their helper functions and the reading of the settings. The
 * fixture runs the route coroutines to completion on its own io_context, with sessions in a
 * FlakyStore wrapped around the in-memory store and a local test server in the role of the
 * provider's token endpoint. A typical test writes a session straight into the inner store, sets
 * the token reply or a failure switch, calls one route, and then checks the response, the stored
 * session and the captured log. The settings test needs none of this and passes a map in place of
 * the environment.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "bot/src/routes/auth.hpp"
#include "bot/src/settings.hpp"
#include "platform/http/tests/test_server.hpp"
#include "platform/log/log.hpp"
#include "platform/oidc/tests/signer.hpp"
#include "platform/url/url.hpp"
#include "platform/util/base64.hpp"
#include "testing/support/run.hpp"

namespace {

namespace web = platform::web;
namespace json = boost::json;
namespace routes = bot::routes;
using boost::asio::awaitable;
using platform::http::test_support::ServerRequest;
using platform::http::test_support::TestServer;
using platform::http::test_support::text_reply;
using platform::log::Level;
using web::beast_http::field;
using web::beast_http::status;

using testing_support::run;

// Nothing has to answer at these addresses: the fixture hands the provider's metadata and keys to
// the client directly. Only the token endpoint is a real server.
constexpr std::string_view issuer = "https://idp.test/realms/r";
constexpr std::string_view authorize_endpoint = "https://idp.test/realms/r/protocol/openid-connect/auth";
// The error text of each simulated failure; the tests expect it at the end of the logged message.
constexpr std::string_view store_down = "store down";

// A session store whose operations can be made to fail.
class FlakyStore final : public web::SessionStore {
public:
    // A switched-on failure returns before the inner store is reached, so the stored rows stay
    // exactly as they were.
    bool fail_get = false;
    bool fail_erase = false;
    bool fail_renewing = false;
    std::optional<int> inserts_before_failure;  // that many inserts succeed, then they fail
    // Counts every insert call on this wrapper, failed ones included. Writes made through inner
    // directly are not counted.
    int inserts = 0;
    // Public so that tests can prepare and inspect sessions without meeting the failure switches
    // or changing the insert count.
    web::MemorySessionStore inner;

    awaitable<std::expected<std::optional<json::value>, web::SessionError>> get(std::string id,
                                                                                std::string key) override {
        if (fail_get) co_return std::unexpected(web::SessionError{std::string(store_down)});
        co_return co_await inner.get(std::move(id), std::move(key));
    }
    awaitable<std::expected<std::string, web::SessionError>> insert(std::optional<std::string> id,
                                                                    json::object values) override {
        ++inserts;
        // With 1, the first insert passes and lowers the count to 0, and the second fails. The
        // count then stays at 0, so each later insert fails too; without a value none fails here.
        if (inserts_before_failure) {
            if (*inserts_before_failure == 0) co_return std::unexpected(web::SessionError{std::string(store_down)});
            --*inserts_before_failure;
        }
        co_return co_await inner.insert(std::move(id), std::move(values));
    }
    // There is no failure switch for remove, so a callback can still drop its state and nonce
    // while reads are failing.
    awaitable<std::expected<void, web::SessionError>> remove(std::string id, std::string key) override {
        co_return co_await inner.remove(std::move(id), std::move(key));
    }
    awaitable<std::expected<void, web::SessionError>> erase(std::string id) override {
        if (fail_erase) co_return std::unexpected(web::SessionError{std::string(store_down)});
        co_return co_await inner.erase(std::move(id));
    }
    awaitable<std::expected<std::string, web::SessionError>> insert_renewing(std::optional<std::string> id,
                                                                             std::string key,
                                                                             json::value value) override {
        if (fail_renewing) co_return std::unexpected(web::SessionError{std::string(store_down)});
        co_return co_await inner.insert_renewing(std::move(id), std::move(key), std::move(value));
    }
};

// Unix time in whole seconds, the unit in which a JWT states exp and iat.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves out the levels below warn, so that a test can demand an exact number of lines without
// depending on informational logging.
std::vector<platform::log::Event> warnings_and_errors(const platform::log::Capture& capture) {
    std::vector<platform::log::Event> out;
    for (auto& e : capture.events()) {
        if (e.level >= Level::warn) out.push_back(e);
    }
    return out;
}

// Matches the form expected of routes::random_string(32): exactly 32 characters, each one of the
// 36 digits and lower-case letters.
bool is_random_text(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Holds one complete sign-in setup per test. The order of the members matters: the key, the mutex
// and token_reply come before token_server, whose handler uses them, so they exist before it
// starts and outlive it on destruction. The io_context likewise comes before the state, whose pool
// and client are built on its executor.
class AuthTest : public ::testing::Test {
protected:
    AuthTest()
        : token_server([this](const ServerRequest& req) {
              // Handler calls share the counter and the reply function, so the lock lets only one
              // of them run at a time.
              std::lock_guard lock(mutex);
              ++token_requests;
              return token_reply(req);
          }) {
        auto http = platform::http::Client::create(io.get_executor());
        platform::oidc::ClientSettings settings{std::string(issuer), "bot", "secret",
                                                "https://bots.test/auth/callback"};
        // Built by hand, so no discovery request is needed. The token endpoint points at the local
        // server, and the key set passed below holds the public side of the key that signs the
        // test tokens.
        platform::oidc::ProviderMetadata metadata{std::string(issuer), std::string(authorize_endpoint),
                                                  token_server.url() + "/token", "https://idp.test/certs",
                                                  std::nullopt};
        auto client = platform::oidc::Client::from_metadata(*http, settings, metadata,
                                                            platform::oidc::testing_support::jwks_of({&key}));
        if (!client) throw std::runtime_error(client.error().message);
        // The pool gets a placeholder address and the bot manager is null: the tests keep their
        // sessions in the FlakyStore. A route that needs the database or the manager cannot be
        // tested with this state as it stands.
        state = std::make_shared<bot::AppState>(bot::AppState{
            .db = platform::pg::Pool::create(io.get_executor(), "postgresql://unused@127.0.0.1:1/unused"),
            .oidc = {std::string(issuer), "bot", "secret", "https://bots.test/auth/callback"},
            .oidc_client = std::move(*client),
            .bot_manager = nullptr,
            .alert_bot_id = std::nullopt,
            .alert_channel = std::nullopt,
            .public_base_url = "https://bots.example",
        });
        // The default answer is a valid sign-in for user-1. A test that needs another answer
        // replaces this function before it calls the route.
        token_reply = [this](const ServerRequest&) { return token_answer(id_token({})); };
    }

    // Gives the claims of a valid token for this issuer and client, with the changes laid over
    // them. The nonce is "n1", so a session has to hold oidc_nonce "n1" for the default token to
    // match.
    json::object claims(const json::object& changes) const {
        json::object c{{"iss", issuer},
                       {"aud", "bot"},
                       {"sub", "user-1"},
                       {"email", "u1@example.org"},
                       {"exp", now_seconds() + 300},
                       {"iat", now_seconds()},
                       {"nonce", "n1"},
                       {"plan", "pro"},
                       {"content_expires", true}};
        for (const auto& [k, v] : changes) {
            // A null removes the claim, so {"sub", nullptr} gives a token without sub. For plan
            // and content_expires the null is kept as a value, because for them a null claim and
            // an absent one are separate inputs.
            if (v.is_null() && k != "plan" && k != "content_expires")
                c.erase(k);
            else
                c[k] = v;
        }
        return c;
    }
    // Signs after the changes are applied, so a changed token still has a valid signature and is
    // refused for its claims alone.
    std::string id_token(const json::object& changes) const { return key.sign(claims(changes)); }
    // Without a token the answer is still a well-formed 200 response that only lacks id_token.
    static platform::http::test_support::Reply token_answer(std::optional<std::string> token) {
        json::object body{{"access_token", "at"}, {"token_type", "Bearer"}};
        if (token) body["id_token"] = *token;
        return text_reply(200, json::serialize(body), {{"Content-Type", "application/json"}});
    }

    // A session that holds the given keys.
    std::string session_with(const json::object& values) {
        std::optional<std::string> id;
        // The first insert has no id and creates the session; each later one passes on the id it
        // got back, so that all keys land in the same session. values must hold at least one key,
        // since the id is dereferenced after the loop.
        for (const auto& [k, v] : values) id = *run(io, store->inner.insert(id, {{k, v}}));
        return *id;
    }
    // Reads the whole session from the inner store, past the failure switches. The result is empty
    // both for a missing id and for a session that no longer exists.
    std::optional<json::object> data(const std::optional<std::string>& id) {
        if (!id) return std::nullopt;
        return run(io, store->inner.snapshot(*id));
    }
    // Calls the handler directly with a parsed code and state. The router and its query check are
    // not involved.
    web::Response call_back(web::Session& session, std::string code, std::string st) {
        return run(io, routes::callback(*state, session, routes::CallbackParams{std::move(code), std::move(st)}));
    }

    // Comes first because the constructor passes its address on to build the key set.
    const platform::oidc::testing_support::TestKey key{"RS256", "k1"};
    boost::asio::io_context io;
    std::mutex mutex;
    int token_requests = 0;
    std::function<platform::http::test_support::Reply(const ServerRequest&)> token_reply;
    TestServer token_server;
    std::shared_ptr<bot::AppState> state;
    // Shared ownership, because every web::Session in the tests is given the same store.
    std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>();
    // A user with only sub set to "earlier", which no test token carries, so a check can tell
    // whether a route replaced the signed-in user.
    const json::value earlier_user = common::to_json(common::UserClaims{
        "earlier", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
};

// 300 texts of 32 characters make 9600 draws, about 267 for each of the 36 characters. Missing one
// by chance is practically impossible, so a smaller set points to a character the generator cannot
// reach. A repeated text among the 300 would be just as telling.
TEST(RandomString, draws_32_characters_from_digits_and_lower_case_letters_and_reaches_all_of_them) {
    std::set<char> seen;
    std::set<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        auto text = routes::random_string(32);
        ASSERT_TRUE(is_random_text(text)) << text;
        seen.insert(text.begin(), text.end());
        texts.insert(text);
    }
    EXPECT_EQ(seen.size(), 36u);
    EXPECT_EQ(texts.size(), 300u);
    EXPECT_EQ(routes::random_string(0), "");
}

TEST_F(AuthTest, login_stores_a_fresh_pair_and_redirects_to_the_authorize_url_carrying_that_state) {
    std::string id = session_with({{"user", earlier_user}});
    std::vector<std::pair<std::string, std::string>> pairs;
    // Both rounds use the same session id, so the second login has to overwrite the first pair.
    // The new pair is read back under the unchanged id, which shows that login does not renew the
    // session.
    for (int i = 0; i < 2; ++i) {
        web::Session session(store, id);
        auto res = run(io, routes::login(*state, session));
        ASSERT_EQ(res.result(), status::temporary_redirect);
        std::string location(res[field::location]);
        ASSERT_TRUE(location.starts_with(std::string(authorize_endpoint) + "?")) << location;
        // Everything after the first "?" is parsed into decoded pairs, so the checks depend
        // neither on parameter order nor on escaping.
        auto query = web::parse_query(location.substr(location.find('?') + 1));
        EXPECT_EQ(web::query_value(query, "scope"), "openid email profile");
        EXPECT_EQ(web::query_value(query, "response_type"), "code");
        EXPECT_EQ(web::query_value(query, "client_id"), "bot");

        auto stored = *data(id);
        ASSERT_TRUE(stored.contains("oidc_state") && stored.contains("oidc_nonce"));
        std::string st(stored.at("oidc_state").as_string());
        std::string nonce(stored.at("oidc_nonce").as_string());
        EXPECT_TRUE(is_random_text(st)) << st;
        EXPECT_TRUE(is_random_text(nonce)) << nonce;
        EXPECT_NE(st, nonce);
        // The values sent to the provider must be the stored ones, as the callback later compares
        // what comes back with the session.
        EXPECT_EQ(web::query_value(query, "state"), st);
        EXPECT_EQ(web::query_value(query, "nonce"), nonce);
        EXPECT_EQ(stored.at("user"), earlier_user) << "login leaves a signed-in user alone";
        pairs.emplace_back(st, nonce);
    }
    // A pair belongs to one login attempt; neither half may be used again by the next.
    EXPECT_NE(pairs[0].first, pairs[1].first);
    EXPECT_NE(pairs[0].second, pairs[1].second);
}

TEST_F(AuthTest, login_writes_state_and_nonce_in_one_store_write_and_answers_500_when_it_fails) {
    {
        // Starting without a session shows that a single insert both creates it and stores the two
        // values.
        web::Session session(store, std::nullopt);
        ASSERT_EQ(run(io, routes::login(*state, session)).result(), status::temporary_redirect);
        EXPECT_EQ(store->inserts, 1);
    }
    // An earlier pair stays as it was: the failed write takes back nothing and adds nothing.
    std::string id = session_with({{"oidc_state", "old-state"}, {"oidc_nonce", "old-nonce"}});
    // Runs once without a session and once with one that already holds a pair, since a failed
    // write must neither create the first nor alter the second.
    for (std::optional<std::string> presented : {std::optional<std::string>(), std::optional<std::string>(id)}) {
        // Set again in each round so that the very next insert fails.
        store->inserts_before_failure = 0;
        platform::log::Capture capture;
        web::Session session(store, presented);
        auto res = run(io, routes::login(*state, session));
        EXPECT_EQ(res.result(), status::internal_server_error);
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res.count(field::location), 0u);
        auto logged = warnings_and_errors(capture);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, Level::error);
        // The message carries the store's own error text at its end, and the log fields stay
        // empty.
        EXPECT_EQ(logged[0].message, "session insert failed: store down");
        EXPECT_TRUE(logged[0].fields.empty());
        if (presented) {
            EXPECT_EQ(*data(id), (json::object{{"oidc_state", "old-state"}, {"oidc_nonce", "old-nonce"}}));
        } else {
            EXPECT_FALSE(session.id()) << "no session came into being";
        }
    }
}

// The session holds the nonce "n1", which the default token repeats, and an earlier user, who has
// to be replaced by the one in the token.
TEST_F(AuthTest, callback_with_the_stored_state_signs_the_user_in_under_a_new_session_id) {
    std::string id = session_with({{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}});
    platform::log::Capture capture;
    web::Session session(store, id);
    auto res = call_back(session, "code-1", "s1");
    EXPECT_EQ(res.result(), status::temporary_redirect);
    EXPECT_EQ(res[field::location], "/my");
    EXPECT_TRUE(warnings_and_errors(capture).empty());

    ASSERT_TRUE(session.id());
    // The user moves to a new id, and the cookie has to be set again so that the browser follows;
    // the old id then finds nothing.
    EXPECT_NE(*session.id(), id) << "the session id is renewed at sign-in";
    EXPECT_EQ(session.cookie_change(), web::Session::CookieChange::set);
    EXPECT_FALSE(data(id)) << "the pre-sign-in id is gone";
    auto stored = *data(session.id());
    // The pair has served its purpose and must not travel along into the renewed session.
    EXPECT_FALSE(stored.contains("oidc_state"));
    EXPECT_FALSE(stored.contains("oidc_nonce"));
    auto user = common::user_claims_from_json(stored.at("user"));
    ASSERT_TRUE(user);
    // sub and email come from the token, as do plan and content_expires, which are claims
    // particular to this program. Claims the token does not carry have to stay empty instead of
    // getting a default.
    EXPECT_EQ(*user, (common::UserClaims{.sub = "user-1",
                                         .email = "u1@example.org",
                                         .plan = "pro",
                                         .stripe_customer_id = std::nullopt,
                                         .display_name = std::nullopt,
                                         .content_expires = true,
                                         .is_admin = std::nullopt}));
    // Reads through the same Session object, which must already use the new id. The outer result
    // tells whether the read worked and the inner one whether the key was there, hence the double
    // dereference.
    auto read_back = run(io, session.get<common::UserClaims>("user"));
    ASSERT_TRUE(read_back && *read_back);
    EXPECT_EQ(**read_back, *user);

    auto requests = token_server.requests();
    // One sign-in makes exactly one token request, and it carries the code from the callback
    // query.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].body().find("code=code-1") != std::string::npos);
}

TEST_F(AuthTest, callback_failures_log_one_line_redirect_to_login_and_leave_the_earlier_user) {
    // One way for the callback to fail. arrange runs just before the call and switches on the
    // fault; exchanged tells whether the token endpoint should have been asked by then.
    struct Case {
        std::string name;
        json::object session;
        std::string query_state;
        std::function<void()> arrange;
        Level level;
        std::string message;
        bool exchanged;
    };
    // Returns a function that installs the reply later, when the case runs. Installing it here
    // would let the last row of the table decide the reply for all of them.
    auto reply_with = [this](std::function<platform::http::test_support::Reply()> make) {
        return [this, make] { token_reply = [make](const ServerRequest&) { return make(); }; };
    };
    // The rows follow the callback's progress: state check, code exchange, id token, and finally
    // storing the user. The first three must fail before any request goes out. A store that cannot
    // be read gives the same warning as a session without a state.
    std::vector<Case> cases = {
        {"no sign-in started", {{"user", earlier_user}}, "s1", [] {}, Level::warn, "no oidc_state in session", false},
        {"state differs in one character",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s2",
         [] {},
         Level::warn,
         "CSRF state mismatch",
         false},
        {"store cannot be read",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         [this] { store->fail_get = true; },
         Level::warn,
         "no oidc_state in session",
         false},
        {"provider refuses the code",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         reply_with([] { return text_reply(400, R"({"error":"invalid_grant"})"); }),
         Level::error,
         "token exchange failed: token endpoint answered HTTP 400: invalid_grant",
         true},
        {"id token for another nonce",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         reply_with([this] {
             // The token is signed for "n2" while the session holds "n1", so the exchange itself
             // succeeds and the nonce comparison fails.
             return token_answer(id_token({{"nonce", "n2"}}));
         }),
         Level::error,
         "token exchange failed: id token nonce does not match",
         true},
        {"token response without id token",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         reply_with([] { return token_answer(std::nullopt); }),
         Level::error,
         "no id_token in response",
         true},
        {"id token without sub",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         reply_with([this] {
             // The null removes sub from the claims, so the token is validly signed but names no
             // user.
             return token_answer(id_token({{"sub", nullptr}}));
         }),
         Level::error,
         "failed to decode id_token payload: claim sub is missing or not a text",
         true},
        {"user cannot be stored",
         {{"oidc_state", "s1"}, {"oidc_nonce", "n1"}, {"user", earlier_user}},
         "s1",
         [this] { store->fail_renewing = true; },
         Level::error,
         "failed to store user claims in session: store down",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the switches, the reply and the counter are put back
        // first. Without this the failed read of one case would spoil the next.
        store->fail_get = false;
        store->fail_renewing = false;
        token_reply = [this](const ServerRequest&) { return token_answer(id_token({})); };
        token_requests = 0;
        std::string id = session_with(c.session);
        c.arrange();
        // Created after the setup, so that only lines logged during the callback are counted.
        platform::log::Capture capture;
        web::Session session(store, id);
        auto res = call_back(session, "code-1", c.query_state);
        EXPECT_EQ(res.result(), status::temporary_redirect);
        EXPECT_EQ(res[field::location], "/auth/login");
        auto logged = warnings_and_errors(capture);
        // An assertion that stops the test, because the next lines index the first entry.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, c.level);
        EXPECT_EQ(logged[0].message, c.message);
        EXPECT_TRUE(logged[0].fields.empty());
        EXPECT_EQ(token_requests > 0, c.exchanged);
        // A failed sign-in does not renew the session: the id stays the same and the earlier user
        // is still signed in under it.
        EXPECT_EQ(session.id(), id);
        auto stored = *data(id);
        // The pair is used up even when the callback fails, so each retry has to start from a new
        // login. This also holds for the case in which the store cannot be read.
        EXPECT_FALSE(stored.contains("oidc_state"));
        EXPECT_FALSE(stored.contains("oidc_nonce"));
        EXPECT_EQ(stored.at("user"), earlier_user);
    }
}

// The second call uses the renewed id from the first, as a browser would after reloading the
// callback address. The state is gone by then, so the call ends at login and the server still
// counts one request.
TEST_F(AuthTest, a_repeated_callback_finds_no_state_and_does_not_exchange_again) {
    std::string id = session_with({{"oidc_state", "s1"}, {"oidc_nonce", "n1"}});
    web::Session first(store, id);
    ASSERT_EQ(call_back(first, "code-1", "s1")[field::location], "/my");
    platform::log::Capture capture;
    web::Session second(store, first.id());
    auto res = call_back(second, "code-1", "s1");
    EXPECT_EQ(res[field::location], "/auth/login");
    auto logged = warnings_and_errors(capture);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "no oidc_state in session");
    EXPECT_EQ(token_server.requests().size(), 1u);
}

// The session never had a nonce, so there is nothing to compare with, and a token with an
// arbitrary nonce is accepted.
TEST_F(AuthTest, a_stored_state_without_nonce_exchanges_with_no_expected_nonce) {
    std::string id = session_with({{"oidc_state", "s1"}});
    token_reply = [this](const ServerRequest&) { return token_answer(id_token({{"nonce", "unrelated"}})); };
    web::Session session(store, id);
    EXPECT_EQ(call_back(session, "code-1", "s1")[field::location], "/my");
}

// Goes through the router instead of calling the handler, because the check for code and state
// happens before the handler runs.
TEST_F(AuthTest, a_callback_query_without_code_or_state_is_refused_before_the_handler) {
    web::Router router;
    ASSERT_TRUE(routes::mount(router, state));
    std::string id = session_with({{"oidc_state", "s1"}, {"oidc_nonce", "n1"}});
    // In turn: no code, no state, the provider's error answer, which brings a state but no code,
    // and no parameters. Each gives 400 without a warning or an error in the log.
    for (std::string query : {"state=s1", "code=c", "error=access_denied&state=s1", ""}) {
        platform::log::Capture capture;
        // 11 is Beast's number for HTTP/1.1. The session id travels in the cookie named "session",
        // so the request reaches a session that would have passed the state check.
        web::Request req{web::Method::get, "/auth/callback?" + query, 11};
        req.set(field::cookie, "session=" + id);
        auto res = run(io, web::handle_request(router, store, {}, std::move(req)));
        EXPECT_EQ(res.result(), status::bad_request) << query;
        EXPECT_TRUE(warnings_and_errors(capture).empty());
    }
    EXPECT_TRUE(data(id)->contains("oidc_state")) << "the handler never ran";
}

// Calls the extraction on a bare token text, with no client or key involved, so it has to work
// from the payload alone.
TEST(CustomClaims, are_read_from_the_raw_token_payload_and_absent_when_malformed) {
    // Puts the payload between a fixed first and last part. The last part is no signature over
    // this payload, so the extraction must not depend on one.
    auto token = [](const json::object& payload) {
        return "eyJhbGciOiJSUzI1NiJ9." + platform::util::base64url_encode(json::serialize(payload)) + ".c2ln";
    };
    using Result = std::pair<std::optional<std::string>, std::optional<bool>>;
    struct Case {
        std::string name;
        std::string token;
        Result expected;
    };
    // content_expires counts as a boolean or as exactly "true" or "false"; "True", " true", "1"
    // and the number 1 all count as absent. plan has to be a text, and an empty one is kept as ""
    // instead of being dropped. A token that cannot be taken apart gives neither claim and no
    // error.
    std::vector<Case> cases = {
        {"both as JSON types", token({{"plan", "pro"}, {"content_expires", true}}), {"pro", true}},
        {"false boolean", token({{"plan", ""}, {"content_expires", false}}), {"", false}},
        {"strings true and false", token({{"content_expires", "true"}}), {std::nullopt, true}},
        {"string false", token({{"content_expires", "false"}}), {std::nullopt, false}},
        {"other letter case", token({{"content_expires", "True"}}), {}},
        {"blank around", token({{"content_expires", " true"}}), {}},
        {"digit string", token({{"content_expires", "1"}}), {}},
        {"other word", token({{"content_expires", "yes"}}), {}},
        {"number one", token({{"content_expires", 1}}), {}},
        {"null", token({{"plan", nullptr}, {"content_expires", nullptr}}), {}},
        {"plan number", token({{"plan", 5}}), {}},
        {"plan boolean", token({{"plan", true}}), {}},
        {"plan array and object", token({{"plan", json::array{"a"}}, {"content_expires", json::object{}}}), {}},
        {"neither claim", token({{"sub", "x"}}), {}},
        {"payload not an object", "eyJhIjoxfQ." + platform::util::base64url_encode("[1]") + ".x", {}},
        {"payload not base64url", "a.%%%.b", {}},
        {"two parts", "a.b", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::extract_custom_claims(c.token), c.expected) << c.name;
}

// Compares complete URLs, so the order of the parameters and the escaping are fixed by these rows
// as well.
TEST(EndSessionUrl, takes_the_origin_of_the_redirect_url_with_its_fallbacks) {
    const std::string base = "https://bots.example";
    struct Case {
        std::string issuer;
        std::string client_id;
        std::string redirect_url;
        std::string expected;
    };
    const std::string logout = "/protocol/openid-connect/logout?post_logout_redirect_uri=";
    std::vector<Case> cases = {
        {"https://id.test/realms/r", "bot", "https://bots.test/auth/callback",
         "https://id.test/realms/r" + logout + "https%3A%2F%2Fbots.test&client_id=bot"},
        {"https://id.test/realms/r", "bot", "https://user:pw@bots.test:8443/a/b?x=1#f",
         "https://id.test/realms/r" + logout + "https%3A%2F%2Fbots.test&client_id=bot"},
        {"https://id.test/r", "bot", "HTTPS://BOTS.Test/cb",
         "https://id.test/r" + logout + "https%3A%2F%2Fbots.test&client_id=bot"},
        {"https://id.test/r", "bot", "http://[::1]:8080/cb",
         "https://id.test/r" + logout + "http%3A%2F%2F%5B%3A%3A1%5D&client_id=bot"},
        {"https://id.test/r", "bot", "https://bücher.example/cb",
         "https://id.test/r" + logout + "https%3A%2F%2Fxn--bcher-kva.example&client_id=bot"},
        {"https://id.test/r", "bot", "data:text/plain,hi",
         "https://id.test/r" + logout + "data%3A%2F%2Fbots.example&client_id=bot"},
        {"https://id.test/r", "bot", "", "https://id.test/r" + logout + "https%3A%2F%2Fbots.example&client_id=bot"},
        {"https://id.test/r", "bot", "/auth/callback",
         "https://id.test/r" + logout + "https%3A%2F%2Fbots.example&client_id=bot"},
        {"https://id.test/r", "bot", "https://bad host/cb",
         "https://id.test/r" + logout + "https%3A%2F%2Fbots.example&client_id=bot"},
        {"https://id.test/r/", "bot", "https://bots.test/cb",
         "https://id.test/r//protocol/openid-connect/"
         "logout?post_logout_redirect_uri=https%3A%2F%2Fbots.test&client_id=bot"},
        {"https://id.test/r?x=1#y", "bot", "https://bots.test/cb",
         "https://id.test/r?x=1#y" + logout + "https%3A%2F%2Fbots.test&client_id=bot"},
        {"https://id.test/r", "a&b=c d+e", "https://bots.test/cb",
         "https://id.test/r" + logout + "https%3A%2F%2Fbots.test&client_id=a%26b%3Dc%20d%2Be"},
        {"https://id.test/r", "", "https://bots.test/cb",
         "https://id.test/r" + logout + "https%3A%2F%2Fbots.test&client_id="},
    };
    for (const auto& c : cases) {
        common::OidcConfig oidc{c.issuer, c.client_id, "secret", c.redirect_url};
        EXPECT_EQ(routes::end_session_url(oidc, base), c.expected) << c.redirect_url << " / " << c.client_id;
    }
}

// Signing out must work for the browser whatever the store does: the cookie is cleared and the
// redirect sent in both rounds.
TEST_F(AuthTest, logout_flushes_the_session_and_redirects_even_when_the_flush_fails) {
    for (bool flush_fails : {false, true}) {
        store->fail_erase = flush_fails;
        std::string id = session_with({{"user", earlier_user}, {"oidc_state", "s"}});
        platform::log::Capture capture;
        web::Session session(store, id);
        auto res = run(io, routes::logout(*state, session));
        EXPECT_EQ(res.result(), status::temporary_redirect);
        EXPECT_EQ(res[field::location], std::string(issuer) +
                                            "/protocol/openid-connect/logout?post_logout_redirect_uri="
                                            "https%3A%2F%2Fbots.test&client_id=bot");
        EXPECT_EQ(session.cookie_change(), web::Session::CookieChange::clear);
        EXPECT_TRUE(capture.events().empty());
        // The session survives only in the round where erase failed. This proves that the failure
        // really took place, since the response looks the same either way.
        EXPECT_EQ(data(id).has_value(), flush_fails);
    }
    // Signing out without any session is not an error and redirects in the same way.
    web::Session empty(store, std::nullopt);
    EXPECT_EQ(run(io, routes::logout(*state, empty)).result(), status::temporary_redirect);
}

TEST(Settings, each_missing_or_malformed_setting_is_named) {
    // Exactly the six required settings; everything else in the first result is therefore a
    // default.
    std::map<std::string, std::string> good = {
        {"OIDC_ISSUER_URL", "https://id.test/realms/r"},
        {"OIDC_CLIENT_ID", "bot"},
        {"OIDC_CLIENT_SECRET", "s"},
        {"OIDC_REDIRECT_URL", "https://bots.test/auth/callback"},
        {"PUBLIC_BASE_URL", "https://bots.test/"},
        {"DATABASE_URL", "postgresql://x"},
    };
    // The returned function holds its own copy of the map, so later changes to the variables do
    // not reach it. A missing name gives nullopt, as an unset variable would.
    auto env_of = [](std::map<std::string, std::string> vars) -> bot::Environment {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    auto ok = bot::settings_from_env(env_of(good));
    ASSERT_TRUE(ok) << ok.error();
    // The input ends in "/", and the stored origin does not.
    EXPECT_EQ(ok->public_base_url, "https://bots.test");
    EXPECT_EQ(ok->listen_port, 8080);
    EXPECT_EQ(ok->alert_bot_id, std::nullopt);
    EXPECT_EQ(ok->session_store, bot::SessionStoreKind::postgres);
    EXPECT_EQ(ok->session_lifetimes.idle, std::chrono::hours(24));
    EXPECT_EQ(ok->session_lifetimes.pending, std::chrono::minutes(10));
    EXPECT_EQ(ok->max_connections, 1000u);
    // These checks pin the defaults from the option structs, so changing one there has to be
    // repeated here. 16 MiB is 16777216 bytes.
    EXPECT_EQ(ok->runtime.memory_limit_bytes, 16u * 1024 * 1024);
    EXPECT_EQ(ok->runtime.instruction_budget, 10'000'000u);
    EXPECT_EQ(ok->http.timeout, std::chrono::milliseconds(10000));
    EXPECT_FALSE(ok->http.allow_private_addresses);
    EXPECT_EQ(ok->irc_pacing.burst_lines, 5u);
    EXPECT_EQ(ok->irc_pacing.line_interval, std::chrono::milliseconds(2000));
    // What start-up logs: every setting but the secrets.
    for (const auto& [name, value] : bot::describe(*ok)) {
        // Whole values are compared, so this catches a secret logged as a field of its own, under
        // whatever field name.
        EXPECT_NE(value, "s") << name << " shows the client secret";
        EXPECT_NE(value, "postgresql://x") << name << " shows the database URL";
    }

    auto tuned = good;
    // insert does not overwrite a key that is already there; this works because none of these
    // names is among the required six.
    tuned.insert({{"BOT_LISTEN_ADDRESS", "::1"},
                  {"BOT_SESSION_STORE", "memory"},
                  {"BOT_SESSION_IDLE_TIMEOUT", "8h"},
                  {"BOT_PENDING_SESSION_TIMEOUT", "90"},
                  {"BOT_MAX_CONNECTIONS", "64"},
                  {"BOT_LUA_MEMORY_LIMIT_BYTES", "1048576"},
                  {"BOT_LUA_INSTRUCTION_BUDGET", "0"},
                  {"BOT_HTTP_TIMEOUT_MS", "2500"},
                  {"BOT_HTTP_ALLOW_PRIVATE_ADDRESSES", "yes"},
                  {"BOT_IRC_BURST_LINES", "10"},
                  {"BOT_IRC_LINE_INTERVAL_MS", "0"}});
    auto t = bot::settings_from_env(env_of(tuned));
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->listen_address, "::1");
    EXPECT_EQ(t->session_store, bot::SessionStoreKind::memory);
    EXPECT_EQ(t->session_lifetimes.idle, std::chrono::hours(8));
    // "90" has no suffix and counts as seconds, while "8h" above is 8 times 3600 seconds.
    EXPECT_EQ(t->session_lifetimes.pending, std::chrono::seconds(90));
    EXPECT_EQ(t->max_connections, 64u);
    EXPECT_EQ(t->runtime.memory_limit_bytes, 1048576u);
    // 0 must arrive as 0 and not be taken for "unset", which would bring back the default of 10
    // million. The same goes for the line interval of 0 below.
    EXPECT_EQ(t->runtime.instruction_budget, 0u);
    EXPECT_EQ(t->http.timeout, std::chrono::milliseconds(2500));
    EXPECT_TRUE(t->http.allow_private_addresses);
    EXPECT_EQ(t->irc_pacing.burst_lines, 10u);
    EXPECT_EQ(t->irc_pacing.line_interval, std::chrono::milliseconds(0));

    struct Case {
        std::string name;
        std::string value;  // "" removes it
        std::string error_starts;
    };
    // Most rows sit just outside what a reader accepts: 70000 is above 65535, "0" is below a
    // minimum of 1, "m" has a unit but no digits, "1d" has an unknown unit, and "2s" is no plain
    // number. The redirect rows use paths that already belong to other routes.
    std::vector<Case> cases = {
        {"OIDC_CLIENT_SECRET", "", "OIDC_CLIENT_SECRET is not set"},
        {"DATABASE_URL", "", "DATABASE_URL is not set"},
        {"OIDC_ISSUER_URL", "id.test", "OIDC_ISSUER_URL"},
        {"OIDC_REDIRECT_URL", "mailto:x@y", "OIDC_REDIRECT_URL"},
        {"PUBLIC_BASE_URL", "https://bots.test/path", "PUBLIC_BASE_URL"},
        {"PUBLIC_BASE_URL", "", "PUBLIC_BASE_URL is not set"},
        {"BOT_LISTEN_PORT", "70000", "BOT_LISTEN_PORT"},
        {"BOT_LISTEN_PORT", "80x", "BOT_LISTEN_PORT"},
        {"BOT_HTTP_ALLOW_PRIVATE_ADDRESSES", "maybe", "BOT_HTTP_ALLOW_PRIVATE_ADDRESSES"},
        {"BOT_HTTP_ALLOW_PRIVATE_ADDRESSES", "TRUE", "BOT_HTTP_ALLOW_PRIVATE_ADDRESSES"},
        {"BOT_IRC_BURST_LINES", "0", "BOT_IRC_BURST_LINES"},
        {"BOT_IRC_BURST_LINES", "five", "BOT_IRC_BURST_LINES"},
        {"BOT_IRC_LINE_INTERVAL_MS", "-1", "BOT_IRC_LINE_INTERVAL_MS"},
        {"BOT_IRC_LINE_INTERVAL_MS", "2s", "BOT_IRC_LINE_INTERVAL_MS"},
        {"BOT_LISTEN_ADDRESS", "localhost", "BOT_LISTEN_ADDRESS must be an IP address"},
        {"BOT_LISTEN_ADDRESS", "0.0.0.0:8080", "BOT_LISTEN_ADDRESS must be an IP address"},
        {"OIDC_REDIRECT_URL", "https://bots.test/auth/login",
         "OIDC_REDIRECT_URL: the redirect URL's path /auth/login is taken"},
        {"OIDC_REDIRECT_URL", "https://bots.test/my", "OIDC_REDIRECT_URL: the redirect URL's path /my is taken"},
        {"OIDC_REDIRECT_URL", "https://bots.test/auth/logout?x=1",
         "OIDC_REDIRECT_URL: the redirect URL's path /auth/logout"},
        {"BOT_SESSION_STORE", "redis", "BOT_SESSION_STORE must be postgres or memory"},
        {"BOT_SESSION_IDLE_TIMEOUT", "0", "BOT_SESSION_IDLE_TIMEOUT must be"},
        {"BOT_SESSION_IDLE_TIMEOUT", "1d", "BOT_SESSION_IDLE_TIMEOUT must be"},
        {"BOT_PENDING_SESSION_TIMEOUT", "m", "BOT_PENDING_SESSION_TIMEOUT must be"},
        {"BOT_PENDING_SESSION_TIMEOUT", "-10m", "BOT_PENDING_SESSION_TIMEOUT must be"},
        {"BOT_MAX_CONNECTIONS", "0", "BOT_MAX_CONNECTIONS must be"},
        {"BOT_LUA_MEMORY_LIMIT_BYTES", "1MiB", "BOT_LUA_MEMORY_LIMIT_BYTES must be a whole number"},
        {"BOT_LUA_INSTRUCTION_BUDGET", "-1", "BOT_LUA_INSTRUCTION_BUDGET must be a whole number"},
        {"BOT_HTTP_TIMEOUT_MS", "0", "BOT_HTTP_TIMEOUT_MS must be a whole number"},
        {"BOT_HTTP_TIMEOUT_MS", "10s", "BOT_HTTP_TIMEOUT_MS must be a whole number"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy of the good settings with one change, so the error
        // can only come from that one setting.
        auto vars = good;
        if (c.value.empty())
            vars.erase(c.name);
        else
            vars[c.name] = c.value;
        auto result = bot::settings_from_env(env_of(vars));
        ASSERT_FALSE(result) << c.name << "=" << c.value;
        // Only the beginning is compared. It always holds the name of the setting, and the rest of
        // the wording may change where a row leaves it out.
        EXPECT_TRUE(result.error().starts_with(c.error_starts)) << result.error();
    }
}

}  // namespace
