/*
 * Pins down the JSON form of the shared authentication types and the wording of their errors. Two
 * sample claims, one with every optional set and one with none, are written, compared as exact
 * text and read back. Further cases cover missing, null, unknown and wrongly typed keys, and the
 * last test checks that printing a configuration hides its secret.
 */
#include "common/src/auth.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

using common::OidcConfig;
using common::UserClaims;

namespace {

// The values follow the member order of UserClaims. The last two differ, true then false, so
// swapping the two flags would show up.
const UserClaims full{"user-1", "a@example.org", "pro", "cus_123", "Ada", true, false};
const UserClaims bare{"user-2", {}, {}, {}, {}, {}, {}};

}  // namespace

TEST(UserClaimsJson, writes_field_names_in_order_and_reads_back_the_same_value) {
    EXPECT_EQ(boost::json::serialize(common::to_json(full)),
              R"({"sub":"user-1","email":"a@example.org","plan":"pro","stripe_customer_id":"cus_123",)"
              R"("display_name":"Ada","content_expires":true,"is_admin":false})");
    // Absent optionals still appear as keys holding null, in the same order as when they are set.
    EXPECT_EQ(boost::json::serialize(common::to_json(bare)),
              R"({"sub":"user-2","email":null,"plan":null,"stripe_customer_id":null,)"
              R"("display_name":null,"content_expires":null,"is_admin":null})");
    // Goes through the tag_invoke hook, which must agree with calling to_json directly.
    EXPECT_EQ(boost::json::value_from(full), common::to_json(full));

    for (const auto& claims : {full, bare}) {
        // Comparing the result with plain claims also fails if it holds an error, so no separate
        // success check is needed.
        EXPECT_EQ(common::user_claims_from_json(common::to_json(claims)), claims);
        EXPECT_EQ(common::user_claims_from_json_text(boost::json::serialize(common::to_json(claims))), claims);
    }
}

TEST(UserClaimsJson, reads_absent_optionals_from_null_or_missing_keys_and_ignores_unknown_keys) {
    EXPECT_EQ(common::user_claims_from_json_text(R"({"sub":"user-2"})"), bare);
    EXPECT_EQ(common::user_claims_from_json_text(R"({"sub":"user-2","email":null,"is_admin":null,"picture":"x.png"})"),
              bare);
    // The keys are out of declaration order on purpose: plan comes before sub, and reading must
    // not depend on that.
    auto partial = common::user_claims_from_json_text(R"({"plan":"free","sub":"u","is_admin":true})");
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(*partial, (UserClaims{"u", {}, "free", {}, {}, {}, true}));
}

TEST(AuthJson, malformed_input_is_an_error_naming_the_field) {
    // Each pair is an input and its full error message. Null is refused for the required sub,
    // whereas the optional fields name null among the accepted types.
    const std::vector<std::pair<std::string, std::string>> claims_cases = {
        {R"({"email":"a@example.org"})", "missing field: sub"},
        {R"({"sub":null})", "field sub: expected a string"},
        {R"({"sub":7})", "field sub: expected a string"},
        {R"({"sub":"u","plan":1})", "field plan: expected a string or null"},
        {R"({"sub":"u","is_admin":"yes"})", "field is_admin: expected a boolean or null"},
        {R"(["sub"])", "expected a JSON object"},
    };
    for (const auto& [text, message] : claims_cases) {
        auto r = common::user_claims_from_json_text(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }

    auto r = common::user_claims_from_json_text(R"({"sub":)");
    ASSERT_FALSE(r.has_value());
    // Only the prefix is checked, because the rest of the message is the JSON library's own text.
    EXPECT_TRUE(r.error().message.starts_with("invalid JSON: ")) << r.error().message;

    auto c = common::oidc_config_from_json_text(
        R"({"issuer_url":"https://id.example.org/realms/r","client_id":"bot","redirect_url":"https://bot/cb"})");
    ASSERT_FALSE(c.has_value());
    // The other three fields are present, so the message must name the one that was left out.
    EXPECT_EQ(c.error().message, "missing field: client_secret");
}

TEST(OidcConfigJson, round_trips_and_never_prints_the_secret) {
    const OidcConfig config{"https://id.example.org/realms/r", "bot", "s3cr3t-value", "https://bot/cb"};
    // The JSON form does carry the secret, which the round trip below needs; hiding it is the job
    // of the stream form.
    EXPECT_EQ(boost::json::serialize(common::to_json(config)),
              R"({"issuer_url":"https://id.example.org/realms/r","client_id":"bot",)"
              R"("client_secret":"s3cr3t-value","redirect_url":"https://bot/cb"})");
    EXPECT_EQ(common::oidc_config_from_json(common::to_json(config)), config);

    std::ostringstream out;
    out << config;
    EXPECT_EQ(out.str(),
              "OidcConfig{issuer_url=https://id.example.org/realms/r, client_id=bot, "
              "client_secret=<redacted>, redirect_url=https://bot/cb}");
    // GoogleTest prints values through their stream operator when there is one, so a failed
    // comparison shows the redacted form too.
    EXPECT_EQ(::testing::PrintToString(config).find("s3cr3t"), std::string::npos);
}
