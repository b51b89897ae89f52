#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bouncer-operator/src/settings.hpp"

namespace bouncer {
namespace {

using Vars = std::map<std::string, std::string>;

std::expected<Settings, std::string> read(Vars vars) {
    return read_settings([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

constexpr const char* URL = "postgresql://admin:Sup3rSecret@db.internal:6543/postgres?sslmode=require";

TEST(Settings, only_the_database_url_is_needed_and_the_tenant_server_defaults_to_its_host_and_port) {
    auto s = read({{"DATABASE_URL", URL}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->database_url, URL);
    EXPECT_EQ(s->tenant_db_host, "db.internal");
    EXPECT_EQ(s->tenant_db_port, 6543);
    EXPECT_EQ(s->tenant_db_sslmode, "require");
    EXPECT_EQ(s->bouncer_image, "soju:0.10");
    EXPECT_EQ(s->db_pool_size, 8u);
    EXPECT_EQ(s->db_acquire_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(s->watch_namespace, "");
    EXPECT_EQ(s->max_concurrent_reconciles, 8u);
    EXPECT_EQ(s->worker_threads, 2u);

    // The key=value form, without a port; empty values count as unset.
    auto kv = read({{"DATABASE_URL", "host=10.0.0.5 user=admin password=pw"}, {"TENANT_DB_HOST", ""}});
    ASSERT_TRUE(kv) << kv.error();
    EXPECT_EQ(kv->tenant_db_host, "10.0.0.5");
    EXPECT_EQ(kv->tenant_db_port, 5432);
}

TEST(Settings, every_setting_can_be_given) {
    auto s = read({{"DATABASE_URL", "postgresql://admin:pw@/postgres?host=/run/postgresql"},
                   {"TENANT_DB_HOST", "fd00::5"},
                   {"TENANT_DB_PORT", "5433"},
                   {"TENANT_DB_SSLMODE", "verify-full"},
                   {"BOUNCER_IMAGE", "registry.example/soju@sha256:abc"},
                   {"DB_POOL_SIZE", "20"},
                   {"DB_ACQUIRE_TIMEOUT_MS", "250"},
                   {"WATCH_NAMESPACE", "irc-tenants"},
                   {"MAX_CONCURRENT_RECONCILES", "4"},
                   {"WORKER_THREADS", "3"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->tenant_db_host, "fd00::5");
    EXPECT_EQ(s->tenant_db_port, 5433);
    EXPECT_EQ(s->tenant_db_sslmode, "verify-full");
    EXPECT_EQ(s->bouncer_image, "registry.example/soju@sha256:abc");
    EXPECT_EQ(s->db_pool_size, 20u);
    EXPECT_EQ(s->db_acquire_timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(s->watch_namespace, "irc-tenants");
    EXPECT_EQ(s->max_concurrent_reconciles, 4u);
    EXPECT_EQ(s->worker_threads, 3u);
}

TEST(Settings, a_missing_or_malformed_setting_is_one_line_naming_it_and_never_showing_the_password) {
    struct Case {
        Vars vars;
        std::string error;
    };
    const Case cases[] = {
        {{}, "DATABASE_URL: required: the administrator connection to the PostgreSQL server"},
        {{{"DATABASE_URL", "postgresql://admin:Sup3rSecret@db/x?nonsense=1"}},
         "DATABASE_URL: not a valid PostgreSQL connection URI or key=value string"},
        {{{"DATABASE_URL", "postgresql://admin:Sup3rSecret@/x"}},
         "TENANT_DB_HOST: required: DATABASE_URL names no single TCP host to take it from"},
        {{{"DATABASE_URL", "postgresql://admin:Sup3rSecret@a,b/x"}},
         "TENANT_DB_HOST: required: DATABASE_URL names no single TCP host to take it from"},
        {{{"DATABASE_URL", "postgresql://admin:Sup3rSecret@a:1,b:2/x"}, {"TENANT_DB_HOST", "a"}},
         "TENANT_DB_PORT: required: DATABASE_URL names no single port to take it from"},
        {{{"DATABASE_URL", URL}, {"TENANT_DB_HOST", "db/../x"}},
         "TENANT_DB_HOST: not a host name or address: \"db/../x\""},
        {{{"DATABASE_URL", URL}, {"TENANT_DB_PORT", "0"}},
         "TENANT_DB_PORT: must be a port number from 1 to 65535, not \"0\""},
        {{{"DATABASE_URL", URL}, {"TENANT_DB_PORT", "65536"}},
         "TENANT_DB_PORT: must be a port number from 1 to 65535, not \"65536\""},
        {{{"DATABASE_URL", URL}, {"TENANT_DB_SSLMODE", "REQUIRE"}},
         "TENANT_DB_SSLMODE: must be one of disable, allow, prefer, require, verify-ca, verify-full, not \"REQUIRE\""},
        {{{"DATABASE_URL", URL}, {"BOUNCER_IMAGE", "soju 0.10"}},
         "BOUNCER_IMAGE: a container image reference holds no blank: \"soju 0.10\""},
        {{{"DATABASE_URL", URL}, {"DB_POOL_SIZE", "8 "}},
         "DB_POOL_SIZE: must be a whole number from 1 to 1000, not \"8 \""},
        {{{"DATABASE_URL", URL}, {"DB_POOL_SIZE", "0"}},
         "DB_POOL_SIZE: must be a whole number from 1 to 1000, not \"0\""},
        {{{"DATABASE_URL", URL}, {"DB_ACQUIRE_TIMEOUT_MS", "-5"}},
         "DB_ACQUIRE_TIMEOUT_MS: must be a whole number from 1 to 600000, not \"-5\""},
        {{{"DATABASE_URL", URL}, {"WATCH_NAMESPACE", "Tenants"}}, "WATCH_NAMESPACE: not a namespace name: \"Tenants\""},
        {{{"DATABASE_URL", URL}, {"MAX_CONCURRENT_RECONCILES", "1e3"}},
         "MAX_CONCURRENT_RECONCILES: must be a whole number from 1 to 1000, not \"1e3\""},
        {{{"DATABASE_URL", URL}, {"WORKER_THREADS", "65"}},
         "WORKER_THREADS: must be a whole number from 1 to 64, not \"65\""},
        // A line break in a value stays escaped: the error is one line.
        {{{"DATABASE_URL", URL}, {"WORKER_THREADS", "2\n"}},
         "WORKER_THREADS: must be a whole number from 1 to 64, not \"2\\x0a\""},
    };
    for (const auto& c : cases) {
        auto s = read(c.vars);
        ASSERT_FALSE(s) << c.error;
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(s.error().find("Sup3rSecret"), std::string::npos);
    }
}

TEST(Settings, the_start_up_fields_leave_the_database_credentials_out) {
    auto s = read({{"DATABASE_URL", URL}});
    ASSERT_TRUE(s) << s.error();
    auto fields = describe(*s);
    for (const auto& [key, value] : fields) EXPECT_EQ(value.find("Sup3rSecret"), std::string::npos) << key;
    EXPECT_EQ(fields.front(), (std::pair<std::string, std::string>{"database", "db.internal:6543"}));
    auto ns = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "watch_namespace"; });
    ASSERT_NE(ns, fields.end());
    EXPECT_EQ(ns->second, "*");
}

}  // namespace
}  // namespace bouncer
