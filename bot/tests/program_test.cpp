// The bot program itself: started as a child process with its settings in the
// environment, against the loopback OpenID provider and the test PostgreSQL.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bot/tests/program.hpp"
#include "platform/http/client.hpp"
#include "testing/oidc/browser.hpp"
#include "testing/oidc/provider.hpp"
#include "testing/support/run.hpp"

namespace {

using boost::asio::awaitable;

using bot_test::Program;
using testing_support::run;

// The PostgreSQL server and the provider, or a skip (a failure under CI=true).
#define REQUIRE_PEERS(pg, provider, options)                                                      \
    const char* pg = std::getenv("TEST_PG_URI");                                                  \
    if (pg == nullptr || *pg == '\0') {                                                           \
        if (testing_oidc::peers_required()) FAIL() << "TEST_PG_URI is not set";                   \
        GTEST_SKIP() << "TEST_PG_URI is not set";                                                 \
    }                                                                                             \
    auto provider = testing_oidc::TestProvider::start(options);                                   \
    if (!provider) {                                                                              \
        if (testing_oidc::peers_required()) FAIL() << "no OpenID provider: " << provider.error(); \
        GTEST_SKIP() << "no OpenID provider: " << provider.error();                               \
    }

// Settings for the tests that sign in through the provider; Program lays them over the inherited
// environment. Port 0 lets the system choose a free port, which port_of then reads from the log,
// so the info level and the text format are needed here. The redirect URL must be the one the
// caller put in options.redirect_uris.
std::map<std::string, std::string> program_env(const testing_oidc::TestProvider& provider,
                                               const testing_oidc::ProviderOptions& options, const char* pg,
                                               std::string public_base_url) {
    return {
        {"OIDC_ISSUER_URL", provider.issuer()},
        {"OIDC_CLIENT_ID", options.client_id},
        {"OIDC_CLIENT_SECRET", options.client_secret},
        {"OIDC_REDIRECT_URL", "http://bots.test/auth/callback"},
        {"PUBLIC_BASE_URL", std::move(public_base_url)},
        {"DATABASE_URL", pg},
        {"BOT_LISTEN_ADDRESS", "127.0.0.1"},
        {"BOT_LISTEN_PORT", "0"},
        {"BOT_WORKER_THREADS", "2"},
        {"LOG_LEVEL", "info"},
        {"LOG_FORMAT", "text"},
    };
}

// The port from the program's "listening" line, once it is up.
std::optional<std::string> port_of(Program& program) {
    auto listening = program.line_with("INFO listening", std::chrono::seconds(30));
    if (!listening) return std::nullopt;
    // Skips the five characters of "port=" and takes the rest of the line, so the port has to be
    // its last field: "port=41873" gives "41873".
    return listening->substr(listening->find("port=") + 5);
}

// Follows one process from its settings line through a login request to its exit, checking the
// redirect and the session cookie on the way.
TEST(Program, serves_the_sign_in_and_stops_on_sigterm) {
    testing_oidc::ProviderOptions options;
    options.redirect_uris = {"http://bots.test/auth/callback"};
    REQUIRE_PEERS(pg, provider, options);
    Program program(BOT_PROGRAM, program_env(*provider, options, pg, "https://bots.example"));
    // line_with throws away the lines it passes, so this line must be read before port_of looks
    // for the later "listening" one.
    auto starting = program.line_with("INFO starting", std::chrono::seconds(30));
    ASSERT_TRUE(starting) << "no settings line";
    EXPECT_NE(starting->find("session_store=postgres"), std::string::npos) << *starting;
    EXPECT_EQ(starting->find(options.client_secret), std::string::npos) << "the client secret is logged";
    EXPECT_EQ(starting->find(pg), std::string::npos) << "the database URL is logged";
    auto port = port_of(program);
    ASSERT_TRUE(port) << "the program did not come up";

    boost::asio::io_context io;
    auto http = platform::http::Client::create(io.get_executor());
    ASSERT_TRUE(http);
    platform::http::Request req;
    req.url = "http://127.0.0.1:" + *port + "/auth/login";
    auto login = run(io, http->send(std::move(req)));
    ASSERT_TRUE(login) << login.error().message;
    // The redirect itself comes back as the response, so its status, target and cookie can be
    // checked here.
    EXPECT_EQ(login->status, 307);
    EXPECT_TRUE(std::string(login->header("location").value_or(""))
                    .starts_with(provider->issuer() + "/protocol/openid-connect/auth?"));
    std::string cookie(login->header("set-cookie").value_or(""));
    // The request goes over plain http, so the Secure flag and the prefix come from the public URL
    // setting, not from the connection. Browsers accept a __Host- cookie only with Secure, Path=/
    // and no Domain, which the next checks cover.
    EXPECT_TRUE(cookie.starts_with("__Host-session=")) << "an https public URL makes a host cookie: " << cookie;
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax; Secure"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;

    program.signal(SIGTERM);
    // Program::wait reports death by a signal as 128 plus its number, 143 for SIGTERM, so 0 means
    // that the program handled the signal and exited by itself.
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
}

// Signs alice in with one process, stops it, and asks a second one for her page with the same
// cookies. The two processes share only the environment and the database, so the session has to
// come from there.
TEST(Program, a_signed_in_user_stays_signed_in_across_a_restart) {
    testing_oidc::ProviderOptions options;
    options.redirect_uris = {"http://bots.test/auth/callback"};
    options.users = {{"alice", boost::json::object{{"email", "alice@example.org"}}}};
    REQUIRE_PEERS(pg, provider, options);
    const auto env = program_env(*provider, options, pg, "http://bots.test");

    boost::asio::io_context io;
    auto http = platform::http::Client::create(io.get_executor());
    ASSERT_TRUE(http);
    testing_oidc::Browser browser(io, *http);
    // The jars are declared outside the first program's block because the session cookie has to
    // survive into the second half of the test.
    testing_oidc::Jar service_jar;
    testing_oidc::Jar provider_jar;
    // True only for a 200 whose body names alice, so a failed request or a redirect to the login
    // counts as signed out. The origin is a parameter because the port changes with the restart.
    auto my_page = [&](const std::string& origin) {
        auto res = browser.send(service_jar, "GET", origin + "/my");
        return res ? res->status == 200 && res->body.find("alice@example.org") != std::string::npos : false;
    };
    {
        // The block ends the first process before the second starts. If an ASSERT leaves the test
        // early, the destructor kills and reaps the child.
        Program first(BOT_PROGRAM, env);
        auto port = port_of(first);
        ASSERT_TRUE(port) << "the program did not come up";
        const std::string origin = "http://127.0.0.1:" + *port;
        auto callback = browser.through_provider(service_jar, provider_jar, origin + "/auth/login", "alice");
        ASSERT_TRUE(callback) << callback.error();
        // The registered callback is on bots.test, but the program listens on a loopback port, so
        // the request is made against `origin`.
        auto signed_in = browser.send(service_jar, "GET", testing_oidc::Browser::at(origin, *callback));
        ASSERT_TRUE(signed_in) << signed_in.error();
        EXPECT_EQ(testing_oidc::Browser::location(*signed_in), "/my");
        // Checked before the restart, so that a failure afterwards can only concern the second
        // process.
        ASSERT_TRUE(my_page(origin));
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(std::chrono::seconds(20)), 0);
    }
    Program second(BOT_PROGRAM, env);
    auto port = port_of(second);
    ASSERT_TRUE(port) << "the program did not come back";
    EXPECT_TRUE(my_page("http://127.0.0.1:" + *port)) << "the session outlived the restart";
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
}

// Covers three kinds of bad setting: an empty one, a malformed one, and one that is well formed
// but clashes with a route of the program.
TEST(Program, a_bad_setting_stops_it_with_one_line_and_code_2_before_it_connects_anywhere) {
    // Nothing listens at either address: a program that tried to connect would retry
    // discovery for a minute, or fail the migrations with exit code 1.
    const std::map<std::string, std::string> good = {
        {"OIDC_ISSUER_URL", "http://127.0.0.1:1/realms/r"},
        {"OIDC_CLIENT_ID", "bot"},
        {"OIDC_CLIENT_SECRET", "s"},
        {"OIDC_REDIRECT_URL", "http://bots.test/auth/callback"},
        {"PUBLIC_BASE_URL", "http://bots.test"},
        {"DATABASE_URL", "postgresql://nobody@127.0.0.1:1/none"},
    };
    struct Case {
        std::string name;
        std::string value;
        std::string line;
    };
    // The first case sets the variable to an empty string, which has to be reported just like a
    // missing one.
    const std::vector<Case> cases = {
        {"OIDC_CLIENT_ID", "", "bot: OIDC_CLIENT_ID is not set"},
        {"BOT_LISTEN_ADDRESS", "localhost", "bot: BOT_LISTEN_ADDRESS must be an IP address such as 0.0.0.0 or ::1"},
        {"OIDC_REDIRECT_URL", "http://bots.test/auth/login",
         "bot: OIDC_REDIRECT_URL: the redirect URL's path /auth/login is taken by another route"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the good settings, so exactly one of them is wrong
        // at a time.
        auto env = good;
        env[c.name] = c.value;
        Program program(BOT_PROGRAM, env);
        // The search accepts "bot: " anywhere in a line, but the comparison below is with the
        // whole line, so a timestamp or level in front would fail.
        auto line = program.line_with("bot: ", std::chrono::seconds(20));
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(*line, c.line);
        // A program still running after 5 s gives nullopt, which is not equal to 2 and so fails as
        // well.
        EXPECT_EQ(program.wait(std::chrono::seconds(5)), 2) << c.name;
    }
}

}  // namespace
