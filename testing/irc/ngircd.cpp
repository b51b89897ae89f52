/*
 * Runs a real ngircd process for tests and speaks raw IRC to it over blocking sockets. Starting
 * goes from a private folder through optional certificates and a written configuration to a
 * spawned child, which is then polled until a TCP connect succeeds. The server object takes hold
 * of the folder and the process id as soon as each exists, so its destructor cleans up after a
 * failed start as well as a finished test. On the client side, received bytes collect in one
 * buffer that is cut into lines, and the waiting methods are all built on that line reader.
 */
#include "testing/irc/ngircd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace testing_support::irc {

namespace {

using namespace std::chrono_literals;

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads the choice back.
// Returns 0 when a step fails.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The host must be a dotted IPv4 address, because inet_pton resolves no names. On success the
// caller owns the returned descriptor; close-on-exec keeps it out of child processes spawned
// later.
int connect_loopback(const std::string& host, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs a command to its end; true when it exits with 0. Its output goes to log.
bool run_command(std::vector<std::string> args, const std::string& log) {
    // The pointers lead into the strings of args, which is taken by value so that they are
    // writable and live until the spawn call returns. The array must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets several commands share one log. The actions run in the order they were added,
    // so stderr is duplicated from stdout only once stdout is the log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A command killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A throwaway CA and a server certificate for localhost and 127.0.0.1, in dir.
bool make_certificates(const std::string& dir) {
    const std::string log = dir + "/openssl.log";
    // Each command needs the files of the one before: first the CA key and certificate, then the
    // server key and its request, then the signing. The chain stops at the first failure, which
    // leaves that command's messages last in the log. Without -copy_extensions the subjectAltName
    // in the request would not reach the signed certificate.
    return run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
                        dir + "/ca.pem", "-days", "2", "-subj", "/CN=test ca"},
                       log) &&
           run_command(
               {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out",
                dir + "/server.csr", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
               log) &&
           run_command({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                        dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2",
                        "-copy_extensions", "copy"},
                       log);
}

std::string config_text(const std::string& name, std::uint16_t port, std::uint16_t tls_port, const std::string& dir,
                        bool relaxed_flood) {
    std::ostringstream out;
    out << "[Global]\n"
        << "Name = " << name << "\n"
        << "Info = test server\n"
        << "AdminInfo1 = tests\nAdminInfo2 = tests\nAdminEMail = tests@" << name << "\n"
        << "Listen = 127.0.0.1\n"
        << "Ports = " << port << "\n"
        << "MotdPhrase = \"test server\"\n"
        << "PidFile = " << dir << "/ngircd.pid\n"
        << "[Limits]\n"
        << "MaxNickLength = 30\n"
        << "MaxConnectionsIP = 0\n"
        << "PingTimeout = 300\nPongTimeout = 300\n"
        << "[Options]\n"
        << "PAM = no\nIdent = no\nDNS = no\n";
    // This must directly follow the [Options] lines: a setting belongs to the section opened last,
    // so after [SSL] it would land in the wrong one.
    if (relaxed_flood) out << "DefaultUserModes = F\n";
    // Port 0 stands for "no TLS" and leaves the whole section out.
    if (tls_port != 0) {
        out << "[SSL]\n"
            << "CertFile = " << dir << "/server.pem\n"
            << "KeyFile = " << dir << "/server.key\n"
            << "Ports = " << tls_port << "\n";
    }
    return out.str();
}

}  // namespace

bool NgircdServer::available() { return ::access(ngircd_binary, X_OK) == 0; }

std::expected<std::unique_ptr<NgircdServer>, std::string> NgircdServer::start(NgircdOptions options) {
    const std::uint16_t port = options.port;
    if (!available()) return std::unexpected(std::string(ngircd_binary) + " not found");
    // Holds the reason of the latest attempt that ended without a listening server. Failures in
    // the setup steps return at once and are not retried.
    std::string last_error;
    // The free port is found by binding and letting go; another process may take it
    // before the server binds it, so try a few ports.
    for (int attempt = 0; attempt < (port != 0 ? 1 : 3); ++attempt) {
        // Leaving this scope early, by a return or by the next attempt, destroys the object, and
        // stop() then ends the child and removes the folder. Error texts that quote a log are
        // built before that happens.
        std::unique_ptr<NgircdServer> server(new NgircdServer());
        char pattern[] = "/tmp/ngircd-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern must be a writable array. dir_ is
        // set only after success; while it is empty, stop() removes nothing.
        if (!::mkdtemp(pattern)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
        server->dir_ = pattern;
        if (options.tls && !make_certificates(server->dir_))
            return std::unexpected("cannot make test certificates: " + server->output("openssl.log"));
        // Started as root, the server switches to "nobody", then writes its PID file
        // (and may read its key): hand it the folder.
        if (::geteuid() == 0) {
            if (const passwd* nobody = ::getpwnam("nobody")) {
                // One failure keeps owned false, but chown stands left of && so the remaining
                // entries are still tried.
                bool owned = ::chown(pattern, nobody->pw_uid, nobody->pw_gid) == 0;
                for (const auto& entry : std::filesystem::directory_iterator(server->dir_))
                    owned = ::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0 && owned;
                if (!owned) return std::unexpected(std::string("cannot hand the server folder to nobody"));
            }
        }
        server->port_ = port != 0 ? port : free_loopback_port();
        if (options.tls) server->tls_port_ = free_loopback_port();
        const std::string conf = server->dir_ + "/ngircd.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the server is spawned to read it.
        std::ofstream(conf) << config_text(server->server_name_, server->port_, server->tls_port_, server->dir_,
                                           options.relaxed_flood_protection);
        const std::string log = server->dir_ + "/ngircd.log";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string arg0 = ngircd_binary, arg1 = "-n", arg2 = "-f";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), const_cast<char*>(conf.c_str()), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, ngircd_binary, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so rc is used here and not errno.
        if (rc != 0) return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
        server->pid_ = pid;

        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The exit check comes before the connect, so a child found dead ends the attempt even
            // if something else answers on the port. This waitpid has already reaped the child;
            // pid_ goes back to -1 so that stop() cannot signal a process that later gets the same
            // id.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                server->pid_ = -1;
                break;
            }
            int fd = connect_loopback(server->host_, server->port_);
            if (fd >= 0) {
                ::close(fd);
                return server;
            }
            std::this_thread::sleep_for(20ms);
        }
        last_error = (exited ? "ngircd exited: " : "ngircd did not accept connections: ") + server->output();
    }
    return std::unexpected(last_error);
}

// The process has to be gone before the folder is removed, since it may still write there. SIGTERM
// gets three seconds, then SIGKILL and a blocking wait that reaps the child. Both fields are
// reset, so a second call does nothing. The pid_ check matters: kill with -1 would signal every
// process this user may signal.
void NgircdServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        int status = 0;
        bool gone = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                gone = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        // With an error_code, remove_all reports filesystem errors without throwing; an exception
        // leaving the destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

NgircdServer::~NgircdServer() { stop(); }

// A file that cannot be opened gives an empty string.
std::string NgircdServer::output(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<RawClient, std::string> RawClient::connect(const std::string& host, std::uint16_t port) {
    int fd = connect_loopback(host, port);
    if (fd < 0) return std::unexpected(std::string("connect: ") + std::strerror(errno));
    return RawClient(fd);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      seen_(std::move(other.seen_)) {}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send_line(std::string_view line) {
    std::string data(line);
    data += "\r\n";
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into a false result where SIGPIPE would otherwise kill the test program.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> RawClient::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is looked at, so a line already received is
        // returned even with a zero timeout. With "PING :x\r\n:irc" buffered, the result is "PING
        // :x" and ":irc" stays for the next call.
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and counts as expired. A negative value
        // must not reach poll, which would then wait without limit.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> RawClient::wait_for(const std::function<bool(std::string_view)>& pred,
                                               std::chrono::milliseconds timeout) {
    // One deadline covers all lines, so steady traffic that never matches cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        seen_.push_back(*line);
        // A PING is recorded and answered but never offered to pred, so waiting for one here runs
        // into the timeout.
        if (command_of(*line) == "PING") {
            std::string pong = *line;
            pong.replace(pong.find("PING"), 4, "PONG");
            send_line(pong.substr(pong.find("PONG")));
            continue;
        }
        if (pred(*line)) return line;
    }
}

// Only numeric 001 ends the wait with success. A refused nick therefore shows up as false after
// the timeout or a closed connection, with the server's reply kept in seen().
bool RawClient::register_as(const std::string& nick, std::chrono::milliseconds timeout) {
    if (!send_line("NICK " + nick) || !send_line("USER " + nick + " 0 * :test client")) return false;
    return wait_for([](std::string_view l) { return command_of(l) == "001"; }, timeout).has_value();
}

bool RawClient::join(const std::string& channel, std::chrono::milliseconds timeout) {
    if (!send_line("JOIN " + channel)) return false;
    // Lines read before the 366, such as the names list, are consumed here; a later wait_for does
    // not meet them again, but seen() has them.
    return wait_for([](std::string_view l) { return command_of(l) == "366"; }, timeout).has_value();
}

// Tags come before the prefix, so they are skipped in that order: "@a=1 :irc.test.local 001 bob
// :hi" becomes ":irc.test.local 001 bob :hi", then "001 bob :hi", and the result is "001". A line
// with nothing after its tags or prefix gives an empty view. The result points into the caller's
// text and must not outlive it.
std::string_view command_of(std::string_view line) {
    auto skip_word = [&line] {
        const auto sp = line.find(' ');
        line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    };
    if (line.starts_with('@')) skip_word();
    if (line.starts_with(':')) skip_word();
    return line.substr(0, line.find(' '));
}

}  // namespace testing_support::irc
