#pragma once

// Passes against the in-memory API server and the test PostgreSQL: the Context they
// run with, and the tenants a test made, dropped when it ends.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/types.hpp"
#include "bouncer-operator/tests/kube_support.hpp"
#include "bouncer-operator/tests/support.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"

namespace bouncer::test {

class PassTest : public KubeTest {
protected:
    void SetUp() override {
        BOUNCER_REQUIRE_PG();
        KubeTest::SetUp();
        if (HasFatalFailure()) return;
        ready_ = true;
    }

    void TearDown() override {
        if (!ready_) return;
        run(io_, [this]() -> boost::asio::awaitable<int> {
            auto admin = co_await platform::pg::Connection::connect(io_.get_executor(), pg_uri());
            if (admin)
                for (const auto& owner : made_) (void)co_await deprovision_tenant_db(**admin, owner);
            co_return 0;
        }());
    }

    // A Context on this fixture's API server and the test database, pool of two.
    Context pass_context() {
        using namespace std::chrono_literals;
        auto where = host_port_of(pg_uri());
        return Context{
            .client = client(),
            .db_host = where.host,
            .db_port = where.port,
            .db_pool = platform::pg::Pool::create(io_.get_executor(), pg_uri(), {.max_size = 2, .acquire_timeout = 5s}),
            .db_sslmode = "disable",
            .bouncer_image = "soju:test",
        };
    }

    std::vector<TenantOwner> made_;

private:
    bool ready_ = false;
};

}  // namespace bouncer::test
