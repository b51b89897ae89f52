// fake-kube-apiserver: the in-memory API server of the tests as a program, so that the
// operator can be run against it by hand. Prints the port, then serves until SIGINT or
// SIGTERM.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "testing/kube/fake_api_server.hpp"

namespace {

constexpr std::string_view usage =
    "usage: fake-kube-apiserver [--port N] [--kubeconfig PATH] [--namespace NS] [--token TOKEN] [--plain-http]\n";

// Every failure before serving returns through here, so a bad argument and a failed start or
// kubeconfig write all give exit status 2 and repeat the usage text on stderr.
int fail(std::string_view message) {
    std::cerr << "fake-kube-apiserver: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::kube::ServerOptions options;
    std::string kubeconfig;
    std::string namespace_name = "default";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option. It yields null when the option stands last, and a following word that starts
        // with dashes still counts as the value.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--port") {
            const char* v = value();
            char* end = nullptr;
            long port = v ? std::strtol(v, &end, 10) : -1;
            // The test of v must come first: without a value strtol never ran and end is still
            // null. A tail as in "80a" leaves end at the 'a' and is refused.
            if (!v || *end != '\0' || port < 0 || port > 65535) return fail("--port needs a number from 0 to 65535");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--kubeconfig") {
            const char* v = value();
            if (!v) return fail("--kubeconfig needs a path");
            kubeconfig = v;
        } else if (arg == "--namespace") {
            const char* v = value();
            if (!v) return fail("--namespace needs a name");
            namespace_name = v;
        } else if (arg == "--token") {
            const char* v = value();
            // An empty token is refused because in ServerOptions it asks for a random one.
            if (!v || !*v) return fail("--token needs a value");
            options.token = v;
        } else if (arg == "--plain-http") {
            options.tls = false;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else {
            return fail("unknown argument " + std::string(arg));
        }
    }

    // Block the signals before the server thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Checked after the loop because the two options may come in either order.
    if (!options.tls && !options.token.empty())
        return fail("--token has no use with --plain-http: over plain HTTP no token is asked for");

    testing_support::kube::FakeApiServer server(options);
    if (auto r = server.start(); !r) return fail(r.error().text());
    // Written after start(), since with port 0 the address is settled only then.
    if (!kubeconfig.empty())
        if (auto r = server.write_kubeconfig(kubeconfig, namespace_name); !r) return fail(r.error().text());
    // The port is all that goes to stdout here, flushed at once so that a script reading a pipe
    // can pick it up while the server runs.
    std::cout << server.port() << std::endl;
    std::cerr << "serving " << server.url() << (kubeconfig.empty() ? "" : ", kubeconfig in " + kubeconfig) << "\n";
    if (!options.tls)
        std::cerr
            << "WARNING: plain HTTP and NO AUTHENTICATION: every process on this machine can read and write every "
               "object on "
            << server.url() << "\n";

    int sig = 0;
    // A signal that came during startup is still pending and ends this wait at once.
    sigwait(&signals, &sig);
    server.stop();
    return 0;
}
