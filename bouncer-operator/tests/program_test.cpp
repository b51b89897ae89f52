// The bouncer-operator program as it is started: settings from the environment, the
// Kubernetes API through a kubeconfig, and a stop on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/tests/support.hpp"
#include "platform/kube/client.hpp"
#include "platform/pg/connection.hpp"
#include "testing/kube/fake_api_server.hpp"

// Runs the operator binary as a child process and judges it from outside: by its exit code, by
// what it writes to stderr, and by what it changes on the in-memory API server and in PostgreSQL.
// Program spawns and reaps the child, and ProgramTest supplies the directory that holds its log.
// One test starts it with bad settings; the other follows a bouncer from creation through deletion
// to a SIGTERM stop. The log is final only once wait has returned a code, so the exact comparisons
// come after it.
extern char** environ;

namespace bouncer {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The program with exactly `env` as its environment, stderr into `log`.
class Program {
public:
    Program(std::vector<std::string> env, const fs::path& log) {
        std::vector<char*> envp;
        // These pointers lead into the strings of `env`, which is taken by value so that they are
        // writable and outlive the posix_spawn call below.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = BOUNCER_OPERATOR_PATH;
        char* argv[] = {path.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC gives each child an empty log, which matters where several runs in one test
        // share the same path.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawn reports failure through its return value and leaves the pid unspecified, so
        // pid_ is put back to -1 for started() and the destructor to test.
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // A test that leaves early through an ASSERT still has its child running. A child that
        // wait has already reaped is left alone, since its pid may belong to another process by
        // now.
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    // Call only after started() has held: with a pid of -1, kill addresses every process the
    // caller may signal.
    void signal(int number) const { kill(pid_, number); }

    // The exit code once the program has ended within `limit`; nullopt if it has not.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // Polls every 20 ms, looking at least once even with a limit of zero. The code is kept, so
        // a later call returns it without another waitpid, which would fail for a reaped child.
        for (auto until = std::chrono::steady_clock::now() + limit; !exit_code_;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is folded into the shell's convention: SIGTERM, 15, gives 143.
                // A result of 0 therefore means that the program exited by itself.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
    // comparison.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("bouncer-operator-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        log_ = dir_ / "stderr";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    fs::path log_;
};

TEST_F(ProgramTest, a_missing_or_malformed_setting_stops_it_with_one_line_and_code_2) {
    struct Case {
        std::vector<std::string> env;
        std::string line;
    };
    // The cases also pin the order of the checks: LOG_LEVEL is reported although DATABASE_URL is
    // missing too, and the kubeconfig is read only after the settings have passed.
    const Case cases[] = {
        {{}, "bouncer-operator: DATABASE_URL: required: the administrator connection to the PostgreSQL server\n"},
        {{"DATABASE_URL=postgresql://a:pw@db/x", "DB_POOL_SIZE=many"},
         "bouncer-operator: DB_POOL_SIZE: must be a whole number from 1 to 1000, not \"many\"\n"},
        {{"LOG_LEVEL=loud"}, "bouncer-operator: LOG_LEVEL: expected debug, info, warn or error, got \"loud\"\n"},
        {{"DATABASE_URL=postgresql://a:pw@db/x", "KUBECONFIG=/nonexistent/kubeconfig", "HOME=/nonexistent"},
         "bouncer-operator: kubernetes access: cannot read kubeconfig /nonexistent/kubeconfig: No such file or "
         "directory\n"},
    };
    for (const auto& c : cases) {
        Program program(c.env, log_);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait(10s), 2) << c.line;
        // Comparing the whole file proves that nothing else was logged, not even a start-up
        // message.
        EXPECT_EQ(read_file(log_), c.line);
    }
}

TEST_F(ProgramTest, it_serves_bouncers_and_stops_cleanly_on_sigterm) {
    BOUNCER_REQUIRE_PG();
    testing_support::kube::FakeApiServer server;
    ASSERT_TRUE(server.start());
    auto kubeconfig = dir_ / "kubeconfig";
    ASSERT_TRUE(server.write_kubeconfig(kubeconfig));

    const std::string name = "program-test";
    Program program({"DATABASE_URL=" + test::pg_uri(), "TENANT_DB_SSLMODE=disable", "KUBECONFIG=" + kubeconfig.string(),
                     "WATCH_NAMESPACE=tenants", "LOG_FORMAT=json"},
                    log_);
    ASSERT_TRUE(program.started());
    json::object bouncer{{"apiVersion", "chat.velmora/v1alpha1"},
                         {"kind", "SojuBouncer"},
                         {"metadata", {{"name", name}, {"namespace", "tenants"}}},
                         {"spec", {{"hostname", "irc.example.org"}}}};
    ASSERT_TRUE(server.put("sojubouncers", "tenants", bouncer));

    auto ready = [&] {
        auto b = server.get("sojubouncers", "tenants", name);
        // Until a pass has written a status there is nothing to look at; once there is one, it is
        // expected to hold at least one condition.
        if (!b || !b->contains("status")) return false;
        return b->at("status").at("conditions").at(0).at("status") == "True";
    };
    for (auto until = std::chrono::steady_clock::now() + 20s; !ready() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ready()) << read_file(log_);

    // Deleted as a user deletes it: the program drops the tenant, as the non-superuser
    // administrator, and only then lets the object go.
    boost::asio::io_context io;
    // Counts the tenant's databases as text. The failure texts differ from both "0" and "1", so a
    // lost connection cannot pass for a dropped tenant.
    auto tenants = [&] {
        return test::run(io, [&]() -> boost::asio::awaitable<std::string> {
            auto admin = co_await platform::pg::Connection::connect(io.get_executor(), test::pg_uri());
            if (!admin) co_return "<no connection>";
            auto row = co_await (*admin)->query_opt("SELECT count(*) FROM pg_database WHERE datname = $1",
                                                    platform::pg::params(tenant_names(name).database));
            co_return row&&* row ? (*row)->get(0).value_or("") : "<error>";
        }());
    };
    EXPECT_EQ(tenants(), "1");
    auto config = server.client_config();
    platform::kube::Config api_config;
    api_config.server = config.server;
    api_config.ca_pem = config.ca_pem;
    api_config.token = config.token;
    platform::kube::Client api(io.get_executor(), std::move(api_config));
    // The finalizer makes this call only mark the object; the loop below waits for the program to
    // release it.
    auto removed = test::run(io, api.remove(platform::kube::kinds::soju_bouncer, "tenants", name));
    ASSERT_TRUE(removed) << removed.error().text();
    for (auto until = std::chrono::steady_clock::now() + 20s;
         server.get("sojubouncers", "tenants", name) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(server.get("sojubouncers", "tenants", name)) << read_file(log_);
    // Asked once, without polling: the object is already gone, so the database must have been
    // dropped before it.
    EXPECT_EQ(tenants(), "0");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20s), 0) << read_file(log_);
    auto log = read_file(log_);
    EXPECT_NE(log.find(R"({"level":"info","message":"starting")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"({"level":"info","message":"database reachable")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"({"level":"info","message":"stopping","fields":{"signal":"SIGTERM"}})"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("\"warn\""), std::string::npos) << log;
    // The administrator's password is in DATABASE_URL and nowhere in the log.
    auto password_at = test::pg_uri().find(':', std::string_view("postgresql://").size());
    auto password = test::pg_uri().substr(password_at + 1, test::pg_uri().find('@') - password_at - 1);
    // An empty string is found in every text, so the search below would say nothing about the
    // password.
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(log.find(password), std::string::npos);

    // Should the deletion above have failed, the tenant is dropped here.
    test::run(io, [&]() -> boost::asio::awaitable<int> {
        auto admin = co_await platform::pg::Connection::connect(io.get_executor(), test::pg_uri());
        const TenantOwner owner{"tenants", name};
        if (admin) (void)co_await deprovision_tenant_db(**admin, owner);
        co_return 0;
    }());
}

}  // namespace
}  // namespace bouncer
