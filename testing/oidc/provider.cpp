/*
 * Launches a Node.js script as a child process and hands back a handle that owns it. The options
 * travel to the child as JSON in its command line, and its answer returns through a pipe as one
 * line of JSON naming the issuer and port. The process id held by the handle decides who must stop
 * the child, so it moves with the handle and is cleared in the source.
 */
#include "testing/oidc/provider.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

extern char** environ;

namespace testing_oidc {

namespace json = boost::json;

namespace {

constexpr auto start_limit = std::chrono::seconds(30);

// Walks PATH entry by entry, skipping empty ones: "/a::/b" tries /a/node, then /b/node.
bool node_on_path() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / "node").c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return false;
}

}  // namespace

// Only the exact value "true" counts; CI=1 or an unset CI gives false.
bool peers_required() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

std::expected<TestProvider, std::string> TestProvider::start(const ProviderOptions& options) {
    const std::filesystem::path dir = TESTING_OIDC_DIR;
    if (!node_on_path()) return std::unexpected("node is not on PATH");
    if (!std::filesystem::exists(dir / "node_modules" / "oidc-provider" / "package.json"))
        return std::unexpected("oidc-provider is not installed: run `npm ci` in testing/oidc");

    json::object config;
    config["realm"] = options.realm;
    config["client_id"] = options.client_id;
    config["client_secret"] = options.client_secret;
    config["redirect_uris"] = json::array(options.redirect_uris.begin(), options.redirect_uris.end());
    config["post_logout_redirect_uris"] =
        json::array(options.post_logout_redirect_uris.begin(), options.post_logout_redirect_uris.end());
    config["users"] = options.users;
    config["id_token_alg"] = options.id_token_alg;
    std::string config_text = json::serialize(config);
    std::string script = (dir / "provider.mjs").string();

    // The parent closes its write end after the spawn; while it stayed open, a child that died
    // early would never give end of file on the read end.
    int out[2];
    if (::pipe(out) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string node = "node";
    // No shell is involved, so the quotes and spaces in the JSON need no escaping.
    char* argv[] = {node.data(), script.data(), config_text.data(), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::unexpected("cannot start node");
    }
    // From here the destructor stops the child on each early return below.
    TestProvider provider;
    provider.pid_ = pid;

    std::string line;
    // The deadline is fixed once, so partial output doesn't extend it: after 12 seconds, the next
    // poll waits at most 18.
    auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        auto n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // A timeout or early exit leaves the line empty or cut short, which ends in the same error as
    // bad JSON.
    boost::system::error_code ec;
    auto ready = json::parse(line, ec);
    if (ec || !ready.is_object() || !ready.as_object().contains("issuer"))
        return std::unexpected("the provider did not come up");
    provider.issuer_ = std::string(ready.at("issuer").as_string());
    provider.port_ = static_cast<std::uint16_t>(ready.at("port").to_number<int>());
    return provider;
}

// Setting the source to -1 keeps its destructor from stopping the child the new handle now owns.
TestProvider::TestProvider(TestProvider&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      issuer_(std::move(other.issuer_)),
      port_(other.port_) {}

TestProvider::~TestProvider() {
    // A pid of 0 or -1 would make kill signal a whole group of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie is left, and blocks until it has exited.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace testing_oidc
