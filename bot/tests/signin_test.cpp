// Sign-in end to end: the service's routes on a real socket, the loopback OpenID
// provider, and the browser's part played with plain HTTP requests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bot/src/routes/auth.hpp"
#include "bot/src/routes/my.hpp"
#include "platform/http/client.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"
#include "testing/oidc/browser.hpp"
#include "testing/oidc/provider.hpp"
#include "testing/support/run.hpp"

namespace {

namespace web = platform::web;
namespace json = boost::json;
namespace routes = bot::routes;
using boost::asio::awaitable;

// The provider redirects to this address, but the tests do not fetch it; at_service moves the
// callback to the port the server really has.
constexpr std::string_view redirect_url = "http://bots.test/auth/callback";
// Holds characters that must be escaped in a form or a URL, so a token exchange that sent them
// unescaped would not present the same secret.
constexpr std::string_view client_secret = "s3cr&t:+ x";

using testing_support::run;

using testing_oidc::Jar;

// Holds either a running provider or the reason it could not start.
struct Peer {
    std::optional<testing_oidc::TestProvider> provider;
    std::string failure;
};

// One provider per signing algorithm, shared by the tests.
Peer& provider_for(const std::string& alg) {
    // Lives until the process ends, so each algorithm's provider is started once. A failed start
    // is kept too and not tried again by later tests. References into a std::map stay valid when
    // other entries are added, so callers may hold on to the returned Peer.
    static std::map<std::string, Peer> peers;
    auto it = peers.find(alg);
    if (it != peers.end()) return it->second;
    testing_oidc::ProviderOptions options;
    options.client_secret = std::string(client_secret);
    options.redirect_uris = {std::string(redirect_url)};
    options.post_logout_redirect_uris = {"http://bots.test"};
    // `content_expires` is the text "true" here and is expected as a boolean in the claims. Bob
    // has neither this nor a plan, which covers the absent case.
    options.users = {
        {"alice", json::object{{"email", "alice@example.org"}, {"plan", "pro"}, {"content_expires", "true"}}},
        {"bob", json::object{{"email", "bob@example.org"}}}};
    options.id_token_alg = alg;
    Peer peer;
    auto started = testing_oidc::TestProvider::start(options);
    if (started)
        peer.provider.emplace(std::move(*started));
    else
        peer.failure = started.error();
    return peers.emplace(alg, std::move(peer)).first->second;
}

// Runs the real routes on a loopback server against a test provider, with one cookie jar for the
// service and one for the provider. A test calls start first; only then are `http`, `server`,
// `issuer` and `service` set.
class SignIn : public ::testing::TestWithParam<std::string> {
protected:
    // FAIL, GTEST_SKIP and the ASSERT macros return from this method only, not from the test. Each
    // caller therefore has to check IsSkipped and HasFatalFailure before it goes on.
    void start(const std::string& alg) {
        Peer& peer = provider_for(alg);
        if (!peer.provider) {
            if (testing_oidc::peers_required()) FAIL() << "no OpenID provider: " << peer.failure;
            GTEST_SKIP() << "no OpenID provider: " << peer.failure;
        }
        issuer = peer.provider->issuer();
        http.emplace(*platform::http::Client::create(io.get_executor()));
        platform::oidc::ClientSettings settings{issuer, "bot", std::string(client_secret), std::string(redirect_url)};
        auto client = run(io, platform::oidc::Client::discover(*http, settings));
        ASSERT_TRUE(client) << client.error().message;
        // Sessions are kept in the memory store, so the sign-in flow gets by with a pool that
        // points at no real database and without a bot manager.
        auto state = std::make_shared<const bot::AppState>(bot::AppState{
            .db = platform::pg::Pool::create(io.get_executor(), "postgresql://unused@127.0.0.1:1/unused"),
            .oidc = {issuer, "bot", std::string(client_secret), std::string(redirect_url)},
            .oidc_client = std::move(*client),
            .bot_manager = nullptr,
            .alert_bot_id = std::nullopt,
            .alert_channel = std::nullopt,
            .public_base_url = "https://bots.example",
        });
        web::Router router;
        ASSERT_TRUE(routes::mount(router, state));
        // Only the landing page is added by hand, as the target of the redirect after sign-in. The
        // handler holds its own share of the state, which keeps the state alive as long as the
        // router.
        router.add(web::Method::get, std::string(routes::landing_path),
                   [state](web::RequestContext& ctx) -> awaitable<web::Response> {
                       co_return co_await routes::my_page(*state, ctx.session);
                   });
        // Port 0 lets the system pick a free port, so the real one is known only after the bind
        // and `service` is built from it.
        auto bound = web::Server::bind(io.get_executor(), "127.0.0.1", 0, std::move(router), store);
        ASSERT_TRUE(bound) << bound.error().message;
        server.emplace(std::move(*bound));
        server->start();
        service = "http://127.0.0.1:" + std::to_string(server->port());
    }

    void TearDown() override {
        // The server is absent when start was skipped or failed early. Otherwise it gets up to
        // five seconds to finish its open work before the members it uses are destroyed.
        if (server) {
            server->stop();
            run(io, server->wait_idle(std::chrono::seconds(5)));
        }
    }

    // Throws only when no response arrives, which ends the test with a failure. Error statuses are
    // returned like others, and redirects are not followed, so tests can look at each step.
    platform::http::Response send(Jar& jar, std::string method, std::string url, std::string body = {}) {
        testing_oidc::Browser browser(io, *http);
        auto res = browser.send(jar, std::move(method), std::move(url), std::move(body));
        if (!res) throw std::runtime_error(res.error());
        return std::move(*res);
    }

    static constexpr auto location = &testing_oidc::Browser::location;
    static constexpr auto resolve = &testing_oidc::Browser::resolve;
    // The service-side URL for where the provider sends the browser back.
    std::string at_service(const std::string& callback) const {
        auto url = platform::url::parse(callback);
        return service + std::string(url->pathname()) + std::string(url->search());
    }

    // The browser's trip: the service's login, the provider's form, back to the callback
    // URL (returned, not followed).
    std::string through_provider(const std::string& user) {
        // This request has to come first: it leaves the pending sign-in in the session behind
        // bot_jar, and the callback is accepted only with that same jar.
        auto login = send(bot_jar, "GET", service + std::string(routes::login_path));
        EXPECT_EQ(login.status, 307);
        std::string url = location(login);
        EXPECT_TRUE(url.starts_with(issuer + "/protocol/openid-connect/auth?")) << url;
        auto authorize = send(idp_jar, "GET", url);
        // A Location header may be relative, so each one is resolved against the URL that returned
        // it.
        std::string interaction = resolve(location(authorize), url);
        auto form = send(idp_jar, "POST", interaction, "prompt=login&login=" + user + "&password=any");
        std::string resume = resolve(location(form), interaction);
        auto back = send(idp_jar, "GET", resume);
        std::string callback = resolve(location(back), resume);
        EXPECT_TRUE(callback.starts_with(std::string(redirect_url) + "?")) << callback << " status " << back.status;
        return callback;
    }

    // Looks into the session store directly, using the cookie's value as the id. No cookie, no
    // stored user and unreadable claims all give nullopt.
    std::optional<common::UserClaims> stored_user() {
        auto id = bot_jar.get("session");
        if (!id) return std::nullopt;
        auto data = run(io, store->snapshot(*id));
        if (!data || !data->contains("user")) return std::nullopt;
        auto user = common::user_claims_from_json(data->at("user"));
        if (!user) return std::nullopt;
        return *user;
    }

    std::vector<platform::log::Event> warnings_and_errors(const platform::log::Capture& capture) {
        std::vector<platform::log::Event> out;
        for (auto& e : capture.events()) {
            if (e.level >= platform::log::Level::warn) out.push_back(e);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the server goes before the store and the client,
    // and the io context they run on goes last.
    boost::asio::io_context io;
    std::optional<platform::http::Client> http;
    std::shared_ptr<web::MemorySessionStore> store = std::make_shared<web::MemorySessionStore>();
    std::optional<web::Server> server;
    std::string issuer;
    std::string service;
    Jar bot_jar;
    Jar idp_jar;
};

TEST_P(SignIn, a_user_signs_in_at_the_provider_and_out_again) {
    start(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        std::string login;
        common::UserClaims expected;
    };
    // Claims the provider does not send must stay nullopt and not turn into defaults; Bob's entry
    // checks this.
    std::vector<Case> cases = {
        {"alice", {"alice", "alice@example.org", "pro", std::nullopt, std::nullopt, true, std::nullopt}},
        {"bob", {"bob", "bob@example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        // A browser of its own for each user.
        bot_jar = Jar();
        idp_jar = Jar();
        // Starts anew for each user, so the check for warnings covers this user's sign-in and no
        // other.
        platform::log::Capture capture;
        std::string callback = through_provider(c.login);
        // The id of the pending session. Keeping it after sign-in would let anyone who knew it
        // beforehand share the signed-in session.
        auto before = bot_jar.get("session");
        auto signed_in = send(bot_jar, "GET", at_service(callback));
        EXPECT_EQ(signed_in.status, 307);
        EXPECT_EQ(location(signed_in), "/my");
        EXPECT_NE(bot_jar.get("session"), before) << "the session id is renewed at sign-in";
        EXPECT_EQ(stored_user(), c.expected);
        auto my = send(bot_jar, "GET", service + "/my");
        EXPECT_EQ(my.status, 200);
        EXPECT_NE(my.body.find(*c.expected.email), std::string::npos);
        EXPECT_TRUE(warnings_and_errors(capture).empty());

        auto out = send(bot_jar, "POST", service + std::string(routes::logout_path));
        EXPECT_EQ(out.status, 307);
        EXPECT_EQ(location(out), issuer +
                                     "/protocol/openid-connect/logout?post_logout_redirect_uri="
                                     "http%3A%2F%2Fbots.test&client_id=bot");
        EXPECT_FALSE(bot_jar.get("session"));
        // The provider takes the end-session request as valid for this client.
        auto confirm = send(idp_jar, "GET", location(out));
        EXPECT_EQ(confirm.status, 200) << confirm.body.substr(0, 300);
        // The same jar without its session is sent back to the login, so the sign-out took effect
        // at the service too.
        auto after = send(bot_jar, "GET", service + "/my");
        EXPECT_EQ(location(after), "/auth/login");
    }
}

// Runs the whole flow once with RSA and once with elliptic-curve signatures, each against its own
// provider.
INSTANTIATE_TEST_SUITE_P(Algorithms, SignIn, ::testing::Values("RS256", "ES256"));

// TEST_F cases have no parameter, so these tests name the algorithm themselves and must not call
// GetParam.
class SignInFailures : public SignIn {};

TEST_F(SignInFailures, a_replayed_callback_finds_no_state) {
    start("RS256");
    if (IsSkipped() || HasFatalFailure()) return;
    std::string callback = through_provider("alice");
    // The first use succeeds and spends the stored state. The capture starts after it, so only the
    // replay's warning is counted.
    EXPECT_EQ(location(send(bot_jar, "GET", at_service(callback))), "/my");
    platform::log::Capture capture;
    auto again = send(bot_jar, "GET", at_service(callback));
    EXPECT_EQ(location(again), "/auth/login");
    auto logged = warnings_and_errors(capture);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "no oidc_state in session");
}

TEST_F(SignInFailures, a_changed_state_is_refused_and_spends_the_pending_sign_in) {
    start("RS256");
    if (IsSkipped() || HasFatalFailure()) return;
    std::string callback = through_provider("alice");
    // "state=" has six characters, so this is the position of the value's first one.
    auto at = callback.find("state=") + 6;
    std::string forged = callback;
    // Picks a letter that differs from the present one, so the forged state has the right length
    // but never equals the real one.
    forged[at] = forged[at] == 'a' ? 'b' : 'a';
    platform::log::Capture capture;
    EXPECT_EQ(location(send(bot_jar, "GET", at_service(forged))), "/auth/login");
    // The genuine callback now fails too, because the forged attempt already removed the pending
    // state. That gives an attempt one guess per sign-in, and it is why the two messages below
    // differ.
    EXPECT_EQ(location(send(bot_jar, "GET", at_service(callback))), "/auth/login");
    auto logged = warnings_and_errors(capture);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].message, "CSRF state mismatch");
    EXPECT_EQ(logged[1].message, "no oidc_state in session");
    EXPECT_FALSE(stored_user());
}

TEST_F(SignInFailures, a_code_the_provider_never_issued_fails_the_exchange) {
    start("RS256");
    if (IsSkipped() || HasFatalFailure()) return;
    auto login = send(bot_jar, "GET", service + std::string(routes::login_path));
    // Takes the real state out of the login redirect, so the callback passes the state check and
    // only the invented code can make it fail. The provider's form is never visited.
    auto query = web::parse_query(location(login).substr(location(login).find('?') + 1));
    std::string state = *web::query_value(query, "state");
    platform::log::Capture capture;
    auto res = send(bot_jar, "GET", service + "/auth/callback?code=forged&state=" + state);
    EXPECT_EQ(location(res), "/auth/login");
    auto logged = warnings_and_errors(capture);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, platform::log::Level::error);
    // Only the beginning is compared, since the rest of the message may carry the provider's own
    // wording.
    EXPECT_TRUE(logged[0].message.starts_with("token exchange failed: token endpoint answered HTTP 400: invalid_grant"))
        << logged[0].message;
    EXPECT_FALSE(stored_user());
}

TEST_F(SignInFailures, the_providers_error_reply_is_refused_with_400) {
    start("RS256");
    if (IsSkipped() || HasFatalFailure()) return;
    // No sign-in is pending here and "x" matches no state, yet the reply is 400 and not the
    // redirect to the login that a missing state gets elsewhere.
    auto res = send(bot_jar, "GET", service + "/auth/callback?error=access_denied&state=x");
    EXPECT_EQ(res.status, 400);
}

}  // namespace
