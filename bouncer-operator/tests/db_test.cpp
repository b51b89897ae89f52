#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/tests/support.hpp"
#include "platform/log/log.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"

namespace bouncer {
namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using asio::awaitable;

// Against the real server: the administrator connection the operator uses (no
// superuser: CREATEDB and CREATEROLE only), the superuser for what others do on the
// server, and tenants connecting with the URIs the operator publishes.
class TenantDb : public ::testing::Test {
protected:
    void SetUp() override {
        BOUNCER_REQUIRE_PG();
        admin_ = test::run(io_, pg::Connection::connect(io_.get_executor(), test::pg_uri()));
        ASSERT_TRUE(admin_) << admin_.error().message;
        super_ = test::run(io_, pg::Connection::connect(io_.get_executor(), test::pg_superuser_uri()));
        ASSERT_TRUE(super_) << super_.error().message;
        auto role = run((*admin_)->query_opt("SELECT rolsuper FROM pg_roles WHERE rolname = current_user"));
        ASSERT_TRUE(role && *role);
        ASSERT_EQ((*role)->get(0), "f") << "the operator's tests must run as a non-superuser administrator";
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

    // A value the superuser sees.
    std::string count(std::string_view sql, std::string_view arg) {
        auto row = run((*super_)->query_opt(sql, pg::params(std::string(arg))));
        if (!row || !*row) return "<error>";
        return (*row)->get(0).value_or("<null>");
    }
    std::string record_of_database(std::string_view name) {
        return count("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1",
                     tenant_names(name).database);
    }
    std::string record_of_role(std::string_view name) {
        return count("SELECT shobj_description(oid, 'pg_authid') FROM pg_roles WHERE rolname = $1",
                     tenant_names(name).role);
    }

    // Runs statements as the superuser, with `{role}`, `{database}` standing for the
    // tenant's quoted names.
    void as_superuser(std::string_view name, std::string sql) {
        auto names = tenant_names(name);
        auto put = [&](std::string_view key, const std::string& value) {
            for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key))
                sql.replace(at, key.size(), value);
        };
        put("{role}", *(*super_)->escape_identifier(names.role));
        put("{database}", *(*super_)->escape_identifier(names.database));
        for (std::size_t start = 0; start < sql.size();) {
            auto end = sql.find(';', start);
            if (end == std::string::npos) end = sql.size();
            auto ran = run((*super_)->batch(sql.substr(start, end - start)));
            ASSERT_TRUE(ran) << sql << ": " << ran.error().message;
            start = end + 1;
        }
    }
    std::string databases(std::string_view name) {
        return count("SELECT count(*) FROM pg_database WHERE datname = $1", tenant_names(name).database);
    }
    std::string roles(std::string_view name) {
        return count("SELECT count(*) FROM pg_roles WHERE rolname = $1", tenant_names(name).role);
    }

    asio::io_context io_;
    std::expected<std::unique_ptr<pg::Connection>, pg::Error> admin_ = std::unexpected(pg::Error{"not connected"});
    std::expected<std::unique_ptr<pg::Connection>, pg::Error> super_ = std::unexpected(pg::Error{"not connected"});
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

// What was there before the operator recorded it: made before records existed,
// restored from a backup (a role and the database it owns), made by hand to migrate a
// user. The bouncer that provisions it adopts it, and its cleanup drops it.
TEST_F(TenantDb, an_unrecorded_tenant_is_adopted_and_dropped_at_cleanup) {
    struct Case {
        std::string name;
        std::string made;  // by the superuser
    };
    const std::vector<Case> cases = {
        {"adopt-role", "CREATE ROLE {role} LOGIN PASSWORD 'old'"},
        {"adopt-restored", "CREATE ROLE {role} NOLOGIN; CREATE DATABASE {database} OWNER {role}"},
        {"adopt-owned-elsewhere", "CREATE DATABASE {database} OWNER cluster_admin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TenantOwner owner{"tenants", c.name};
        as_superuser(c.name, c.made);
        auto adopted = provision(owner, "Adopted1");
        ASSERT_TRUE(adopted) << adopted.error().message;
        EXPECT_EQ(record_of_role(c.name), owner_record(owner));
        EXPECT_EQ(record_of_database(c.name), owner_record(owner));
        EXPECT_EQ(
            count("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1", tenant_names(c.name).database),
            tenant_names(c.name).role);
        auto tenant = connect_as(c.name, "Adopted1");
        ASSERT_TRUE(tenant) << tenant.error().message;
        tenant->reset();

        auto gone = deprovision(owner);
        ASSERT_TRUE(gone) << gone.error().message;
        EXPECT_EQ(databases(c.name), "0");
        EXPECT_EQ(roles(c.name), "0");
    }
}

TEST_F(TenantDb, an_unrecorded_tenant_is_not_dropped_by_a_bouncer_that_never_adopted_it) {
    TenantOwner owner{"tenants", "never-adopted"};
    as_superuser(owner.name, "CREATE ROLE {role} NOLOGIN; CREATE DATABASE {database} OWNER {role}");
    ASSERT_TRUE(deprovision(owner));
    EXPECT_EQ(databases(owner.name), "1");
    EXPECT_EQ(roles(owner.name), "1");
    as_superuser(owner.name, "DROP DATABASE {database}; DROP ROLE {role}");
}

TEST_F(TenantDb, a_superuser_of_the_tenants_name_is_never_adopted) {
    TenantOwner owner{"tenants", "adopt-super"};
    as_superuser(owner.name, "CREATE ROLE {role} SUPERUSER NOLOGIN");
    auto refused = provision(owner, "Password1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "tenant role " + tenant_names(owner.name).role + " is a superuser");
    EXPECT_EQ(databases(owner.name), "0");
    as_superuser(owner.name, "DROP ROLE {role}");
}

// The role is ours, the database is recorded for another bouncer: neither provisioning
// nor cleanup takes the database, and the role that owns it stays with it.
TEST_F(TenantDb, a_database_recorded_for_another_bouncer_is_refused_and_kept) {
    TenantOwner owner{"team-a", "mixed-record"};
    ASSERT_TRUE(provision(owner, "Password1"));
    const std::string theirs = owner_record({"team-b", owner.name});
    as_superuser(owner.name, "COMMENT ON DATABASE {database} IS " + *(*super_)->escape_literal(theirs));

    auto refused = provision(owner, "Password2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "tenant database " + tenant_names(owner.name).database + " belongs to another bouncer");
    // Refused before anything ran: the role kept its password.
    EXPECT_TRUE(connect_as(owner.name, "Password1"));

    platform::log::Capture capture;
    ASSERT_TRUE(deprovision(owner));
    EXPECT_EQ(databases(owner.name), "1");
    EXPECT_EQ(roles(owner.name), "1");
    EXPECT_EQ(record_of_database(owner.name), theirs);
    EXPECT_EQ(capture.events().size(), 2u) << "one line for the database, one for the role";
    as_superuser(owner.name, "DROP DATABASE {database}; DROP ROLE {role}");
}

// A tenant made by an earlier version under a superuser administrator: the
// administrator is no member of its role, and makes itself one to drop it.
TEST_F(TenantDb, cleanup_drops_a_recorded_tenant_the_administrator_is_no_member_of) {
    TenantOwner owner{"tenants", "made-by-superuser"};
    auto record = *(*super_)->escape_literal(owner_record(owner));
    as_superuser(owner.name, "CREATE ROLE {role} LOGIN PASSWORD 'Password1'; COMMENT ON ROLE {role} IS " + record +
                                 "; CREATE DATABASE {database} OWNER {role}; COMMENT ON DATABASE {database} IS " +
                                 record);
    auto tenant = connect_as(owner.name, "Password1");
    ASSERT_TRUE(tenant) << tenant.error().message;
    auto gone = deprovision(owner);
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(databases(owner.name), "0");
    EXPECT_EQ(roles(owner.name), "0");
    EXPECT_FALSE(run((*tenant)->query_opt("SELECT 1")));
}

TEST_F(TenantDb, a_database_left_unrecorded_by_a_cut_off_pass_is_taken_up) {
    TenantOwner owner{"tenants", "cut-off"};
    ASSERT_TRUE(provision(owner, "Password1"));
    auto database = *(*admin_)->escape_identifier(tenant_names(owner.name).database);
    ASSERT_TRUE(run((*admin_)->batch("COMMENT ON DATABASE " + database + " IS NULL")));
    ASSERT_TRUE(provision(owner, "Password1"));
    EXPECT_EQ(record_of_database(owner.name), owner_record(owner));
}

std::string field(const platform::log::Event& event, std::string_view key) {
    for (const auto& [k, v] : event.fields)
        if (k == key) return v;
    return "<absent>";
}

// At start the program says once where it stands with the database, and runs on.
TEST_F(TenantDb, the_start_up_check_names_the_server_and_what_the_administrator_lacks) {
    auto pool_for = [&](std::string uri) {
        return pg::Pool::create(io_.get_executor(), std::move(uri),
                                {.max_size = 1, .acquire_timeout = std::chrono::seconds(5)});
    };
    const std::string server = where_.host + ":" + std::to_string(where_.port);
    auto check = [&](std::string uri, std::string named) {
        run([&]() -> awaitable<int> {
            co_await check_database(pool_for(uri), named);
            co_return 0;
        }());
    };
    {
        platform::log::Capture capture;
        check(test::pg_uri(), server);
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, platform::log::Level::info);
        EXPECT_EQ(events[0].message, "database reachable");
        EXPECT_EQ(field(events[0], "database"), server);
        EXPECT_EQ(field(events[0], "server_version"), std::to_string((*admin_)->server_version()));
    }
    {
        platform::log::Capture capture;
        check("postgresql://nobody:secret@127.0.0.1:1/postgres?connect_timeout=2", "127.0.0.1:1");
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, platform::log::Level::warn);
        EXPECT_EQ(events[0].message, "database unreachable");
        EXPECT_EQ(field(events[0], "database"), "127.0.0.1:1");
        EXPECT_EQ(field(events[0], "error").find('\n'), std::string::npos) << field(events[0], "error");
        EXPECT_EQ(field(events[0], "error").find("secret"), std::string::npos);
    }
    {
        as_superuser("weak-admin", "CREATE ROLE {role} LOGIN PASSWORD 'Weak1' CREATEDB");
        platform::log::Capture capture;
        check("postgres://" + tenant_names("weak-admin").role + ":Weak1@" + server + "/postgres?sslmode=disable",
              server);
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, platform::log::Level::warn);
        EXPECT_EQ(events[0].message, "administrator role lacks privileges");
        EXPECT_EQ(field(events[0], "missing"), "CREATEROLE");
        as_superuser("weak-admin", "DROP ROLE {role}");
    }
}

}  // namespace
}  // namespace bouncer
