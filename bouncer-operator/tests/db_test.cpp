#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db.hpp"
#include "platform/log/log.hpp"
#include "platform/pg/connection.hpp"
#include "support.hpp"

namespace bouncer {
namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using asio::awaitable;

// Against the real server: an administrator connection, and tenants connecting with the
// URIs the operator publishes.
class TenantDb : public ::testing::Test {
protected:
    void SetUp() override {
        BOUNCER_REQUIRE_PG();
        admin_ = test::run(io_, pg::Connection::connect(io_.get_executor(), test::pg_uri()));
        ASSERT_TRUE(admin_) << admin_.error().message;
        where_ = test::host_port_of(test::pg_uri());
    }

    void TearDown() override {
        if (!admin_) return;
        for (const auto& owner : made_) (void)run(deprovision_tenant_db(**admin_, owner));
    }

    template <class T>
    T run(awaitable<T> work) {
        return test::run(io_, std::move(work));
    }

    std::expected<void, pg::Error> provision(const TenantOwner& owner, std::string_view password) {
        made_.push_back(owner);
        return run(provision_tenant_db(**admin_, owner, password));
    }

    std::expected<void, pg::Error> deprovision(const TenantOwner& owner) {
        return run(deprovision_tenant_db(**admin_, owner));
    }

    std::string uri(std::string_view name, std::string_view password) {
        return build_tenant_uri(where_.host, where_.port, name, password, "disable");
    }

    std::expected<std::unique_ptr<pg::Connection>, pg::Error> connect_as(std::string_view name,
                                                                          std::string_view password) {
        return run(pg::Connection::connect(io_.get_executor(), uri(name, password)));
    }

    // A row count the administrator sees.
    std::string count(std::string_view sql, std::string_view arg) {
        auto row = run((*admin_)->query_opt(sql, pg::params(std::string(arg))));
        if (!row || !*row) return "<error>";
        return (*row)->get(0).value_or("<null>");
    }
    std::string databases(std::string_view name) {
        return count("SELECT count(*) FROM pg_database WHERE datname = $1", tenant_names(name).database);
    }
    std::string roles(std::string_view name) {
        return count("SELECT count(*) FROM pg_roles WHERE rolname = $1", tenant_names(name).role);
    }

    asio::io_context io_;
    std::expected<std::unique_ptr<pg::Connection>, pg::Error> admin_ = std::unexpected(pg::Error{"not connected"});
    test::HostPort where_;
    std::vector<TenantOwner> made_;
};

TEST_F(TenantDb, provisioning_again_keeps_the_tenant_and_takes_the_new_password) {
    TenantOwner owner{"tenants", "prov-again"};
    ASSERT_TRUE(provision(owner, "FirstPassword1")) << "first";
    auto first = connect_as(owner.name, "FirstPassword1");
    ASSERT_TRUE(first) << first.error().message;
    // The tenant owns its database: it can make tables there.
    auto made = run((*first)->batch("CREATE TABLE kept (x int); INSERT INTO kept VALUES (1)"));
    ASSERT_TRUE(made) << made.error().message;
    first->reset();

    auto again = provision(owner, "SecondPassword2");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(connect_as(owner.name, "FirstPassword1"));
    auto second = connect_as(owner.name, "SecondPassword2");
    ASSERT_TRUE(second) << second.error().message;
    auto row = run((*second)->query_opt("SELECT count(*) FROM kept"));
    ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
    EXPECT_EQ((*row)->get(0), "1");
}

TEST_F(TenantDb, the_server_stores_a_verifier_not_the_password) {
    TenantOwner owner{"tenants", "verifier"};
    ASSERT_TRUE(provision(owner, "ClearTextNeverStored9"));
    auto stored = count("SELECT rolpassword FROM pg_authid WHERE rolname = $1", tenant_names(owner.name).role);
    EXPECT_TRUE(stored.starts_with("SCRAM-SHA-256$4096:")) << stored;
    EXPECT_EQ(stored.find("ClearTextNeverStored9"), std::string::npos);
}

TEST_F(TenantDb, a_password_edited_into_the_secret_by_hand_works_whatever_its_characters) {
    TenantOwner owner{"tenants", "hand-edited"};
    for (std::string password : {"pässwörd ✓", "it's \"quoted\" \\ here", "x"}) {
        auto provisioned = provision(owner, password);
        ASSERT_TRUE(provisioned) << password << ": " << provisioned.error().message;
        auto tenant = connect_as(owner.name, password);
        EXPECT_TRUE(tenant) << password << ": " << (tenant ? "" : tenant.error().message);
    }
}

TEST_F(TenantDb, names_with_dots_quotes_and_great_length_work_end_to_end) {
    const std::vector<std::string> names = {
        "dotted.name",
        "quote'and\"double",
        "semi;colon DROP DATABASE postgres",
        std::string(100, 'l'),
    };
    for (const auto& name : names) {
        TenantOwner owner{"ns'\"", name};
        auto provisioned = provision(owner, "Pw0" + std::to_string(name.size()));
        ASSERT_TRUE(provisioned) << name << ": " << provisioned.error().message;
        EXPECT_EQ(databases(name), "1") << name;
        auto tenant = connect_as(name, "Pw0" + std::to_string(name.size()));
        EXPECT_TRUE(tenant) << name << ": " << (tenant ? "" : tenant.error().message);
        if (tenant) tenant->reset();
        auto gone = deprovision(owner);
        ASSERT_TRUE(gone) << name << ": " << gone.error().message;
        EXPECT_EQ(databases(name), "0") << name;
        EXPECT_EQ(roles(name), "0") << name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM pg_database WHERE datname = $1", "postgres"), "1");
}

TEST_F(TenantDb, a_tenant_cannot_connect_to_another_tenants_database) {
    ASSERT_TRUE(provision({"tenants", "iso-a"}, "PasswordA1"));
    ASSERT_TRUE(provision({"tenants", "iso-b"}, "PasswordB1"));
    auto names_a = tenant_names("iso-a");
    auto cross = run(pg::Connection::connect(
        io_.get_executor(), "postgres://" + tenant_names("iso-b").role + ":PasswordB1@" + where_.host + ":" +
                                std::to_string(where_.port) + "/" + names_a.database + "?sslmode=disable"));
    EXPECT_FALSE(cross);
}

TEST_F(TenantDb, deprovisioning_what_is_gone_succeeds) {
    TenantOwner owner{"tenants", "never-made"};
    EXPECT_TRUE(deprovision(owner));
    ASSERT_TRUE(provision(owner, "Password1"));
    EXPECT_TRUE(deprovision(owner));
    EXPECT_TRUE(deprovision(owner));
    EXPECT_EQ(databases(owner.name), "0");
    EXPECT_EQ(roles(owner.name), "0");
}

TEST_F(TenantDb, a_connected_tenant_is_ended_and_its_database_dropped) {
    TenantOwner owner{"tenants", "connected"};
    ASSERT_TRUE(provision(owner, "Password1"));
    auto tenant = connect_as(owner.name, "Password1");
    ASSERT_TRUE(tenant) << tenant.error().message;
    auto busy = run((*tenant)->query_opt("SELECT 1"));
    ASSERT_TRUE(busy);

    auto gone = deprovision(owner);
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(databases(owner.name), "0");
    EXPECT_EQ(roles(owner.name), "0");
    EXPECT_FALSE(run((*tenant)->query_opt("SELECT 1")));
}

TEST_F(TenantDb, a_bouncer_of_the_same_name_elsewhere_neither_takes_nor_drops_the_tenant) {
    TenantOwner first{"team-a", "shared-name"};
    TenantOwner second{"team-b", "shared-name"};
    ASSERT_TRUE(provision(first, "FirstOwner1"));

    auto refused = provision(second, "SecondOwner2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "tenant role soju_shared_name belongs to another bouncer");
    // Its password was not set on the first bouncer's role.
    EXPECT_TRUE(connect_as(first.name, "FirstOwner1"));
    EXPECT_FALSE(connect_as(first.name, "SecondOwner2"));

    platform::log::Capture capture;
    auto left = deprovision(second);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(databases(first.name), "1");
    EXPECT_EQ(roles(first.name), "1");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, platform::log::Level::warn);
    EXPECT_EQ(events[0].message, "tenant belongs to another bouncer, left in place");

    EXPECT_TRUE(connect_as(first.name, "FirstOwner1"));
    ASSERT_TRUE(deprovision(first));
    EXPECT_EQ(databases(first.name), "0");
}

TEST_F(TenantDb, two_passes_racing_to_create_one_tenant_settle_who_owns_it) {
    // Both look before either creates, so one CREATE loses the race; it must look again
    // rather than fail with the server's duplicate-key text.
    auto other = run(pg::Connection::connect(io_.get_executor(), test::pg_uri()));
    ASSERT_TRUE(other) << other.error().message;
    auto race = [&](const TenantOwner& a, const TenantOwner& b) {
        made_.push_back(a);
        made_.push_back(b);
        std::optional<std::expected<void, pg::Error>> first, second;
        auto store = [](awaitable<std::expected<void, pg::Error>> work,
                        std::optional<std::expected<void, pg::Error>>* out) -> awaitable<void> {
            out->emplace(co_await std::move(work));
        };
        asio::co_spawn(io_, store(provision_tenant_db(**admin_, a, "RacePassword1"), &first), asio::detached);
        asio::co_spawn(io_, store(provision_tenant_db(**other, b, "RacePassword1"), &second), asio::detached);
        io_.restart();
        io_.run();
        return std::pair{std::move(*first), std::move(*second)};
    };

    TenantOwner owner{"tenants", "raced"};
    auto [a, b] = race(owner, owner);
    EXPECT_TRUE(a) << a.error().message;
    EXPECT_TRUE(b) << b.error().message;
    EXPECT_TRUE(connect_as(owner.name, "RacePassword1"));

    TenantOwner here{"team-a", "raced-apart"}, there{"team-b", "raced-apart"};
    auto [c, d] = race(here, there);
    EXPECT_NE(c.has_value(), d.has_value()) << "exactly one of the two bouncers gets the tenant";
    const auto& refused = c ? d : c;
    if (!refused) {
        EXPECT_EQ(refused.error().message, "tenant role soju_raced_apart belongs to another bouncer");
    }
}

TEST_F(TenantDb, a_role_or_database_the_operator_did_not_make_is_refused) {
    auto role = tenant_names("foreign-role").role;
    ASSERT_TRUE(run((*admin_)->batch("CREATE ROLE " + *(*admin_)->escape_identifier(role))));
    auto refused = provision({"tenants", "foreign-role"}, "Password1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "tenant role " + role + " belongs to another bouncer");
    ASSERT_TRUE(deprovision({"tenants", "foreign-role"}));
    EXPECT_EQ(roles("foreign-role"), "1");
    ASSERT_TRUE(run((*admin_)->batch("DROP ROLE " + *(*admin_)->escape_identifier(role))));

    auto database = tenant_names("foreign-db").database;
    ASSERT_TRUE(run((*admin_)->batch("CREATE DATABASE " + *(*admin_)->escape_identifier(database))));
    auto refused_db = provision({"tenants", "foreign-db"}, "Password1");
    ASSERT_FALSE(refused_db);
    EXPECT_EQ(refused_db.error().message, "tenant database " + database + " belongs to another bouncer");
    ASSERT_TRUE(deprovision({"tenants", "foreign-db"}));
    EXPECT_EQ(databases("foreign-db"), "1");
    EXPECT_EQ(roles("foreign-db"), "0");
    ASSERT_TRUE(run((*admin_)->batch("DROP DATABASE " + *(*admin_)->escape_identifier(database))));
}

TEST_F(TenantDb, a_database_left_unrecorded_by_a_cut_off_pass_is_taken_up) {
    TenantOwner owner{"tenants", "cut-off"};
    ASSERT_TRUE(provision(owner, "Password1"));
    auto database = *(*admin_)->escape_identifier(tenant_names(owner.name).database);
    ASSERT_TRUE(run((*admin_)->batch("COMMENT ON DATABASE " + database + " IS NULL")));
    ASSERT_TRUE(provision(owner, "Password1"));
    EXPECT_EQ(count("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1",
                    tenant_names(owner.name).database),
              owner_record(owner));
}

}  // namespace
}  // namespace bouncer
