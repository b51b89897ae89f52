#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "bouncer-operator/src/db.hpp"

namespace bouncer {
namespace {

TEST(TenantNames, short_plain_names_read_as_themselves_with_hyphens_replaced) {
    EXPECT_EQ(tenant_names("alice").role, "soju_alice");
    EXPECT_EQ(tenant_names("alice").database, "soju_alice");
    EXPECT_EQ(tenant_names("my-bouncer-2").role, "soju_my_bouncer_2");
    EXPECT_EQ(tenant_names(std::string(58, 'a')).role, "soju_" + std::string(58, 'a'));
}

TEST(TenantNames, no_two_bouncer_names_share_a_tenant_name) {
    const std::string long_a = std::string(70, 'a');
    const std::vector<std::string> names = {
        "a-b",
        "a_b",
        "a.b",
        "a'b",
        "a\"b",
        "A-b",
        "a--b",
        "a__b",
        "postgres",
        "soju_postgres",
        std::string(58, 'x'),
        std::string(59, 'x'),
        std::string(60, 'x'),
        long_a + "1",
        long_a + "2",  // alike in their first 63 bytes
        std::string(253, 'z'),
        std::string(252, 'z') + "y",
    };
    std::set<std::string> seen;
    for (const auto& name : names) {
        auto role = tenant_names(name).role;
        EXPECT_LE(role.size(), 63u) << name;
        EXPECT_TRUE(role.starts_with("soju_")) << name;
        EXPECT_TRUE(seen.insert(role).second) << name << " gives " << role << " again";
    }
    // The hashed form keeps a readable start.
    EXPECT_TRUE(tenant_names("chat.example.org").role.starts_with("soju_chat_example_org-"));
    EXPECT_EQ(tenant_names("chat.example.org").role, tenant_names("chat.example.org").role);
}

TEST(TenantUri, carries_the_tenant_role_and_password_percent_encoded) {
    EXPECT_EQ(build_tenant_uri("db.example", 5432, "my-b", "Abc123", "disable"),
              "postgres://soju_my_b:Abc123@db.example:5432/soju_my_b?sslmode=disable");
    EXPECT_EQ(build_tenant_uri("::1", 6543, "a", "p@ss:w/rd%\"", "require"),
              "postgres://soju_a:p%40ss%3Aw%2Frd%25%22@[::1]:6543/soju_a?sslmode=require");
    EXPECT_EQ(build_tenant_uri("[fd00::1]", 1, "a", "x"), "postgres://soju_a:x@[fd00::1]:1/soju_a?sslmode=require");
}

TEST(TenantPassword, is_fresh_letters_and_digits) {
    auto a = generate_password();
    auto b = generate_password();
    EXPECT_EQ(a.size(), TENANT_PASSWORD_LENGTH);
    EXPECT_NE(a, b);
    for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace bouncer

namespace bouncer {
namespace {

// The statements for one tenant, with plain texts in place of quoted names.
struct PlanFixture {
    TenantOwner owner{"tenants", "planned"};
    TenantNames names = tenant_names("planned");
    TenantSql sql{"R", "D", "'D'", "'rec'", "'pw'"};
    std::string ours = owner_record(owner);
};

TEST(TenantCleanupPlan, ends_the_tenants_connections_then_drops_its_database_then_its_role) {
    PlanFixture f;
    TenantState state{.role = TenantRoleState{.record = f.ours, .usable = true},
                      .database = TenantDatabaseState{.owner = f.names.role, .record = f.ours}};
    auto plan = deprovision_statements(state, f.names, f.owner, f.sql, 150000);
    ASSERT_EQ(plan.statements.size(), 3u);
    EXPECT_TRUE(plan.statements[0].starts_with("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"));
    EXPECT_NE(plan.statements[0].find("datname = 'D'"), std::string::npos) << plan.statements[0];
    EXPECT_EQ(plan.statements[1], "DROP DATABASE IF EXISTS D WITH (FORCE)");
    EXPECT_EQ(plan.statements[2], "DROP ROLE IF EXISTS R");
    EXPECT_TRUE(plan.left.empty());

    // Without membership of the tenant role the administrator first takes it.
    state.role->usable = false;
    plan = deprovision_statements(state, f.names, f.owner, f.sql, 150000);
    ASSERT_EQ(plan.statements.size(), 4u);
    EXPECT_EQ(plan.statements[0], "GRANT R TO CURRENT_USER");
}

// Before 16 CREATEROLE may grant any non-superuser role, and the member inherits by its
// own attribute; from 16 on INHERIT and SET are the grant's own options.
TEST(TenantProvisionPlan, the_administrators_membership_follows_the_servers_rules) {
    PlanFixture f;
    for (auto [version, grant] :
         {std::pair{130000, "GRANT R TO CURRENT_USER"}, std::pair{150004, "GRANT R TO CURRENT_USER"},
          std::pair{160000, "GRANT R TO CURRENT_USER WITH INHERIT TRUE, SET TRUE"},
          std::pair{170002, "GRANT R TO CURRENT_USER WITH INHERIT TRUE, SET TRUE"}}) {
        auto made = provision_statements(TenantState{}, f.names, f.owner, f.sql, version);
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->size(), 3u);
        EXPECT_EQ((*made)[0], "CREATE ROLE R LOGIN PASSWORD 'pw'; COMMENT ON ROLE R IS 'rec'; " + std::string(grant))
            << version;
        EXPECT_EQ((*made)[1], "CREATE DATABASE D OWNER R");
        EXPECT_EQ((*made)[2], "COMMENT ON DATABASE D IS 'rec'; REVOKE ALL ON DATABASE D FROM PUBLIC");
    }
}

TEST(TenantProvisionPlan, a_provisioned_tenant_only_gets_its_password_again) {
    PlanFixture f;
    TenantState state{.role = TenantRoleState{.record = f.ours, .usable = true},
                      .database = TenantDatabaseState{.owner = f.names.role, .record = f.ours}};
    auto again = provision_statements(state, f.names, f.owner, f.sql, 150000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::vector<std::string>{"ALTER ROLE R WITH LOGIN PASSWORD 'pw'"});
}

TEST(TenantProvisionPlan, another_bouncers_record_on_either_object_refuses_before_any_statement) {
    PlanFixture f;
    const std::string theirs = owner_record({"elsewhere", "planned"});
    struct Case {
        TenantState state;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{.role = TenantRoleState{.record = theirs}, .database = std::nullopt},
         "tenant role soju_planned belongs to another bouncer"},
        {{.role = TenantRoleState{.record = f.ours, .usable = true},
          .database = TenantDatabaseState{.owner = f.names.role, .record = theirs}},
         "tenant database soju_planned belongs to another bouncer"},
        {{.role = std::nullopt, .database = TenantDatabaseState{.owner = "someone", .record = theirs}},
         "tenant database soju_planned belongs to another bouncer"},
    };
    for (const auto& c : cases) {
        auto refused = provision_statements(c.state, f.names, f.owner, f.sql, 150000);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
    }
}

}  // namespace
}  // namespace bouncer
