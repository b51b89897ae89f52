#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "db.hpp"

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
        "a-b", "a_b", "a.b", "a'b", "a\"b", "A-b", "a--b", "a__b",
        "postgres", "soju_postgres",
        std::string(58, 'x'), std::string(59, 'x'), std::string(60, 'x'),
        long_a + "1", long_a + "2",  // alike in their first 63 bytes
        std::string(253, 'z'), std::string(252, 'z') + "y",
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
