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

#include "platform/http/client.hpp"
#include "testing/oidc/provider.hpp"
#include "testing/support/run.hpp"

extern char** environ;

namespace {

using boost::asio::awaitable;

using testing_support::run;

// The bot program as a child process, its stderr read line by line.
class Program {
public:
    explicit Program(const std::map<std::string, std::string>& env) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var(*e);
            if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
        }
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        int err[2];
        if (::pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        posix_spawn_file_actions_addclose(&actions, err[1]);
        std::string path = BOT_PROGRAM;
        char* argv[] = {path.data(), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        fd_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // The first stderr line holding `text`, waiting at most `limit`.
    std::optional<std::string> line_with(std::string_view text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                if (buffer_.empty()) return std::nullopt;
                buffer_ += '\n';
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit status, or nullopt when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        }
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

TEST(Program, serves_the_sign_in_and_stops_on_sigterm) {
    const char* pg = std::getenv("TEST_PG_URI");
    if (pg == nullptr || *pg == '\0') {
        if (testing_oidc::peers_required()) FAIL() << "TEST_PG_URI is not set";
        GTEST_SKIP() << "TEST_PG_URI is not set";
    }
    testing_oidc::ProviderOptions options;
    options.redirect_uris = {"http://bots.test/auth/callback"};
    auto provider = testing_oidc::TestProvider::start(options);
    if (!provider) {
        if (testing_oidc::peers_required()) FAIL() << "no OpenID provider: " << provider.error();
        GTEST_SKIP() << "no OpenID provider: " << provider.error();
    }
    std::map<std::string, std::string> env = {
        {"OIDC_ISSUER_URL", provider->issuer()},
        {"OIDC_CLIENT_ID", options.client_id},
        {"OIDC_CLIENT_SECRET", options.client_secret},
        {"OIDC_REDIRECT_URL", "http://bots.test/auth/callback"},
        {"PUBLIC_BASE_URL", "https://bots.example"},
        {"DATABASE_URL", pg},
        {"BOT_LISTEN_ADDRESS", "127.0.0.1"},
        {"BOT_LISTEN_PORT", "0"},
        {"BOT_WORKER_THREADS", "2"},
        {"LOG_LEVEL", "info"},
        {"LOG_FORMAT", "text"},
    };
    Program program(env);
    auto listening = program.line_with("INFO listening", std::chrono::seconds(30));
    ASSERT_TRUE(listening) << "the program did not come up";
    std::string port = listening->substr(listening->find("port=") + 5);

    boost::asio::io_context io;
    auto http = platform::http::Client::create(io.get_executor());
    ASSERT_TRUE(http);
    platform::http::Request req;
    req.url = "http://127.0.0.1:" + port + "/auth/login";
    auto login = run(io, http->send(std::move(req)));
    ASSERT_TRUE(login) << login.error().message;
    EXPECT_EQ(login->status, 307);
    EXPECT_TRUE(std::string(login->header("location").value_or("")).starts_with(provider->issuer() +
                                                                                 "/protocol/openid-connect/auth?"));
    std::string cookie(login->header("set-cookie").value_or(""));
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax; Secure"), std::string::npos)
        << "an https public URL makes the cookie Secure: " << cookie;

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 0);
}

TEST(Program, stops_with_one_line_naming_a_missing_setting) {
    Program program({{"OIDC_ISSUER_URL", "https://id.test/realms/r"}, {"OIDC_CLIENT_ID", ""}});
    auto line = program.line_with("bot: ", std::chrono::seconds(20));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "bot: OIDC_CLIENT_ID is not set");
    EXPECT_EQ(program.wait(std::chrono::seconds(20)), 2);
}

}  // namespace
