// Accept under descriptor exhaustion. Built apart from the other web tests, without
// the sanitizer's vptr check: that check opens a pipe to probe memory, and with no
// descriptor left it reports valid objects as invalid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <vector>

#include "platform/web/tests/raw_server.hpp"

namespace {

using platform::web::test_support::RawServer;

TEST(Server, accept_pauses_while_descriptors_run_out_and_serves_once_they_are_free) {
    RawServer s(platform::web::ServerOptions{});
    int warm = s.connect();
    RawServer::send_all(warm, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(RawServer::read_response(warm).starts_with("HTTP/1.1 200"));
    ::close(warm);

    // The client's socket exists before the descriptors run out and connects after, so
    // the server's accept is what finds none left.
    int client = RawServer::open_socket(std::chrono::seconds(5));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) taken.push_back(fd);
    s.connect_socket(client);
    RawServer::send_all(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto failures = s.server->accept_failures();
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_GT(failures, 0u) << "accept never met the exhaustion";
    // Spinning would fail accept tens of thousands of times in half a second.
    EXPECT_LT(failures, 50u);
    EXPECT_TRUE(RawServer::read_response(client).starts_with("HTTP/1.1 200")) << "answered once descriptors are free";
    ::close(client);
}

}  // namespace
