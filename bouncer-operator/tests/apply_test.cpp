#include <gtest/gtest.h>

#include "bouncer-operator/src/controller.hpp"
#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "bouncer-operator/tests/pass_support.hpp"
#include "bouncer-operator/tests/support.hpp"
#include "platform/log/log.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"
#include "platform/util/base64.hpp"

namespace bouncer {
namespace {

namespace json = boost::json;
namespace kube = platform::kube;
namespace pg = platform::pg;
namespace log = platform::log;
using namespace std::chrono_literals;

constexpr std::string_view NS = "tenants";

std::string decoded(const json::value& v) {
    return platform::util::base64_decode(v.as_string()).value_or("<not base64>");
}

// One apply pass against the in-memory API server and the real PostgreSQL.
class Apply : public test::PassTest {
protected:
    void SetUp() override {
        test::PassTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ctx_.emplace(pass_context());
    }

    SojuBouncer bouncer(std::string name) {
        SojuBouncer b;
        b.metadata.name = name;
        b.metadata.namespace_ = std::string(NS);
        b.spec.hostname = "irc.example.org";
        made_.push_back({std::string(NS), name});
        return b;
    }

    SojuBouncer with_everything(std::string name) {
        auto b = bouncer(std::move(name));
        b.spec.listeners = {{"0.0.0.0:6697", true, false}, {"0.0.0.0:443", true, true}};
        b.spec.tls = TlsSpec{{"letsencrypt", "ClusterIssuer"}, {"irc.example.org"}};
        b.spec.route = RouteSpec{"irc.example.org"};
        b.spec.auth = AuthSpec{"https://id.example.org/token", "oauth"};
        put_secret(NS, "oauth", {{{"client-id", "bouncer"}, {"client-secret", "s3cret"}}});
        return b;
    }

    std::expected<Action, Error> pass(const SojuBouncer& b) { return test::run(io_, reconcile_apply(b, *ctx_)); }

    std::vector<std::string> messages(const log::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& e : capture.events()) {
            EXPECT_EQ(e.level, log::Level::info) << e.message;
            out.push_back(e.message);
        }
        return out;
    }

    std::optional<json::object> stored(std::string_view plural, std::string_view name) {
        return server_.get(plural, NS, name);
    }

    std::string stored_config(std::string_view name) {
        auto secret = stored("secrets", config_secret_name(name));
        return secret ? decoded(secret->at("data").at("config")) : "<absent>";
    }

    std::string tenant_databases(std::string_view name) {
        return test::run(io_, [&]() -> boost::asio::awaitable<std::string> {
            auto admin = co_await pg::Connection::connect(io_.get_executor(), test::pg_uri());
            if (!admin) co_return "<no connection>";
            auto row = co_await (*admin)->query_opt("SELECT count(*) FROM pg_database WHERE datname = $1",
                                                    pg::params(tenant_names(name).database));
            co_return row&&* row ? (*row)->get(0).value_or("") : "<error>";
        }());
    }

    std::optional<Context> ctx_;
};

const std::string SECRETS = "PATCH /api/v1/namespaces/tenants/secrets/";
const std::string APPS = "PATCH /apis/apps/v1/namespaces/tenants/deployments/";
const std::string SERVICES = "PATCH /api/v1/namespaces/tenants/services/";
const std::string CERTS = "PATCH /apis/cert-manager.io/v1/namespaces/tenants/certificates/";
const std::string ROUTES = "PATCH /apis/route.openshift.io/v1/namespaces/tenants/routes/";
const std::string STATUS = "PATCH /apis/chat.velmora/v1alpha1/namespaces/tenants/sojubouncers/";

TEST_F(Apply, a_plain_bouncer_gets_four_objects_a_tenant_it_can_use_and_ready_true) {
    auto b = seed(bouncer("plain"));
    server_.clear_requests();
    log::Capture capture;

    auto action = pass(b);
    ASSERT_TRUE(action) << action.error().text();
    EXPECT_EQ(action->requeue_after(), 300s);
    EXPECT_EQ(writes(), (std::vector<std::string>{SECRETS + "plain-db", SECRETS + "plain-config", APPS + "plain",
                                                  SERVICES + "plain", STATUS + "plain/status"}));
    for (const auto& r : server_.requests()) {
        if (r.method != "PATCH") continue;
        EXPECT_EQ(r.content_type, "application/apply-patch+yaml");
        EXPECT_EQ(r.param("fieldManager"), "bouncer-operator");
        EXPECT_EQ(r.param("force"), "true");
    }
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"reconciling", "applied db secret", "applied config secret",
                                                           "applied deployment", "applied service", "reconciled"}));
    auto events = capture.events();
    EXPECT_EQ(events[0].fields, (log::Fields{{"name", "plain"}, {"namespace", "tenants"}}));
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].fields, (log::Fields{{"name", "plain"}}));

    auto status = stored("sojubouncers", "plain")->at("status").at("conditions").at(0);
    EXPECT_EQ(status.at("status"), "True");
    EXPECT_EQ(status.at("message"), "all resources applied");

    // The web front end's road: the connection URI in the database Secret reaches the
    // tenant database with the password kept beside it.
    auto db_secret = stored("secrets", "plain-db");
    ASSERT_TRUE(db_secret);
    auto uri = decoded(db_secret->at("data").at("uri"));
    auto password = decoded(db_secret->at("data").at("password"));
    EXPECT_NE(uri.find(":" + password + "@"), std::string::npos);
    auto tenant = test::run(io_, pg::Connection::connect(io_.get_executor(), uri));
    EXPECT_TRUE(tenant) << (tenant ? "" : tenant.error().message);
    // The configuration carries the same URI; the Deployment the hash of that text.
    EXPECT_NE(stored_config("plain").find("db postgres \"" + uri + "\""), std::string::npos);
    EXPECT_EQ(stored("deployments", "plain")
                  ->at("spec")
                  .at("template")
                  .at("metadata")
                  .at("annotations")
                  .at(CONFIG_HASH_ANNOTATION),
              json::value(config_hash(stored_config("plain"))));
}

TEST_F(Apply, tls_and_route_add_the_certificate_before_the_oauth_read_and_the_route_after_the_service) {
    auto b = seed(with_everything("full"));
    server_.clear_requests();
    log::Capture capture;

    auto action = pass(b);
    ASSERT_TRUE(action) << action.error().text();
    std::vector<std::string> seen;
    for (const auto& r : server_.requests())
        if (r.method != "GET" || r.path.ends_with("/secrets/oauth")) seen.push_back(r.method + " " + r.path);
    EXPECT_EQ(seen,
              (std::vector<std::string>{SECRETS + "full-db", CERTS + "full-tls",
                                        "GET /api/v1/namespaces/tenants/secrets/oauth", SECRETS + "full-config",
                                        APPS + "full", SERVICES + "full", ROUTES + "full", STATUS + "full/status"}));
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"reconciling", "applied db secret", "applied certificate",
                                                           "applied config secret", "applied deployment",
                                                           "applied service", "applied route", "reconciled"}));
    auto config = stored_config("full");
    EXPECT_NE(config.find("auth oauth2 \"https://bouncer:s3cret@id.example.org/token\"\n"), std::string::npos)
        << config;
    EXPECT_NE(config.find("tls \"/etc/soju/tls/tls.crt\" \"/etc/soju/tls/tls.key\"\n"), std::string::npos) << config;
    EXPECT_EQ(stored("routes", "full")->at("spec").at("tls").at("termination"), "passthrough");
    // The client secret stays out of every log line.
    for (const auto& e : capture.events())
        for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("s3cret"), std::string::npos);
}

TEST_F(Apply, later_passes_reuse_the_password_and_the_hash_until_the_configuration_changes) {
    auto b = seed(bouncer("again"));
    ASSERT_TRUE(pass(b));
    auto password = decoded(stored("secrets", "again-db")->at("data").at("password"));
    auto hash_of = [&] {
        return stored("deployments", "again")
            ->at("spec")
            .at("template")
            .at("metadata")
            .at("annotations")
            .at(CONFIG_HASH_ANNOTATION);
    };
    auto first_hash = hash_of();

    auto second = pass(b);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->requeue_after(), 300s);
    EXPECT_EQ(decoded(stored("secrets", "again-db")->at("data").at("password")), password);
    EXPECT_EQ(hash_of(), first_hash);

    b.spec.title = "A title";
    ASSERT_TRUE(pass(b));
    EXPECT_NE(hash_of(), first_hash);
    EXPECT_EQ(hash_of(), json::value(config_hash(stored_config("again"))));
}

TEST_F(Apply, dropping_tls_and_route_leaves_their_objects_untouched) {
    auto b = seed(with_everything("shrink"));
    ASSERT_TRUE(pass(b));
    auto cert = stored("certificates", "shrink-tls");
    auto route = stored("routes", "shrink");
    ASSERT_TRUE(cert && route);

    b.spec.tls.reset();
    b.spec.route.reset();
    server_.clear_requests();
    ASSERT_TRUE(pass(b));
    for (const auto& r : server_.requests()) {
        EXPECT_EQ(r.path.find("/certificates"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find("/routes"), std::string::npos) << r.path;
    }
    EXPECT_EQ(stored("certificates", "shrink-tls"), cert);
    EXPECT_EQ(stored("routes", "shrink"), route);
}

TEST_F(Apply, a_refused_service_keeps_the_deployment_and_ends_the_pass) {
    auto b = seed(bouncer("nosvc"));
    server_.clear_requests();
    fail_next("PATCH", "/api/v1/namespaces/tenants/services/nosvc", 403, "services \"nosvc\" is forbidden");
    log::Capture capture;
    auto failed = pass(b);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Kube>());
    EXPECT_EQ(failed.error().text(), "kubernetes api error: services \"nosvc\" is forbidden");
    EXPECT_TRUE(stored("deployments", "nosvc"));
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"reconciling", "applied db secret", "applied config secret",
                                                           "applied deployment"}));
    EXPECT_EQ(writes().back(), SERVICES + "nosvc");
}

TEST_F(Apply, a_failed_status_write_fails_the_pass_after_every_object) {
    auto b = seed(bouncer("nostatus"));
    fail_next("PATCH", "/apis/chat.velmora/v1alpha1/namespaces/tenants/sojubouncers/nostatus/status", 500,
              "etcd is unhappy");
    log::Capture capture;
    auto failed = pass(b);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Kube>());
    EXPECT_TRUE(stored("services", "nostatus"));
    EXPECT_EQ(messages(capture).back(), "applied service");
}

TEST_F(Apply, pool_and_provisioning_failures_write_nothing) {
    // A pool whose server does not answer.
    auto unreachable = *ctx_;
    unreachable.db_pool =
        pg::Pool::create(io_.get_executor(), "postgresql://postgres@127.0.0.1:1/postgres?connect_timeout=2",
                         {.max_size = 1, .acquire_timeout = 3s});
    auto b = seed(bouncer("nopool"));
    server_.clear_requests();
    auto no_pool = test::run(io_, reconcile_apply(b, unreachable));
    ASSERT_FALSE(no_pool);
    EXPECT_TRUE(no_pool.error().is<Error::Db>()) << no_pool.error().text();
    EXPECT_TRUE(writes().empty());

    // The tenant's name is taken by a bouncer in another namespace.
    TenantOwner other{"team-b", "taken"};
    made_.push_back(other);
    auto provisioned = test::run(io_, [&]() -> boost::asio::awaitable<std::expected<void, pg::Error>> {
        auto admin = co_await pg::Connection::connect(io_.get_executor(), test::pg_uri());
        if (!admin) co_return std::unexpected(admin.error());
        co_return co_await provision_tenant_db(**admin, other, "OtherPassword1");
    }());
    ASSERT_TRUE(provisioned) << provisioned.error().message;
    auto taken = seed(bouncer("taken"));
    server_.clear_requests();
    auto refused = pass(taken);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Db>());
    EXPECT_EQ(refused.error().text(), "database error: tenant role soju_taken belongs to another bouncer");
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(stored("secrets", "taken-db"));
}

TEST_F(Apply, quotes_and_backslashes_reach_the_configuration_escaped) {
    auto b = bouncer("quoted");
    b.spec.title = R"(The "best" \ bouncer)";
    b.spec.hostname_cloak = R"(c\"loak)";
    b = seed(b);
    ASSERT_TRUE(pass(b));
    auto config = stored_config("quoted");
    EXPECT_NE(config.find("title \"The \\\"best\\\" \\\\ bouncer\"\n"), std::string::npos) << config;
    EXPECT_NE(config.find("hostname-cloak \"c\\\\\\\"loak\"\n"), std::string::npos) << config;

    // A line break cannot be written: the pass stops before the configuration Secret.
    b.spec.title = "line\nbreak";
    server_.clear_requests();
    auto refused = pass(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid input: spec.title holds a control character");
    EXPECT_EQ(writes(), std::vector<std::string>{SECRETS + "quoted-db"});
}

TEST_F(Apply, missing_metadata_ends_the_pass_before_anything) {
    auto nameless = bouncer("x");
    nameless.metadata.name.reset();
    auto spaceless = bouncer("y");
    spaceless.metadata.namespace_.reset();
    log::Capture capture;
    auto a = pass(nameless);
    auto b = pass(spaceless);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().text(), "invalid input: metadata.name");
    EXPECT_EQ(b.error().text(), "invalid input: metadata.namespace");
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(ctx_->db_pool.stats().open, 0u);
}

// A name that cannot name a Service used to provision a tenant and then fail at the
// Service; every such spec now stops before the first request and the first statement.
TEST_F(Apply, what_the_cluster_would_refuse_stops_the_pass_before_anything_is_provisioned) {
    struct Case {
        std::string name;
        void (*edit)(SojuBouncer&);
        std::string field;
    };
    const std::vector<Case> cases = {
        {"a.b", [](SojuBouncer&) {}, "invalid input: metadata.name: "},
        {"1abc", [](SojuBouncer&) {}, "invalid input: metadata.name: "},
        {"port-zero",
         [](SojuBouncer& b) {
             b.spec.listeners = {{":0", false, false}};
         },
         "invalid input: spec.listeners[0].address: "},
        {"no-listeners", [](SojuBouncer& b) { b.spec.listeners.clear(); }, "invalid input: spec.listeners: "},
        {"no-dns-names",
         [](SojuBouncer& b) {
             b.spec.tls = TlsSpec{{"le", "ClusterIssuer"}, {}};
         },
         "invalid input: spec.tls.dns_names: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bouncer(c.name);
        c.edit(b);
        auto refused = pass(b);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<Error::MissingField>());
        EXPECT_TRUE(refused.error().text().starts_with(c.field)) << refused.error().text();
        EXPECT_TRUE(server_.requests().empty());
        EXPECT_EQ(ctx_->db_pool.stats().open, 0u);
        EXPECT_EQ(tenant_databases(c.name), "0");
    }
}

TEST_F(Apply, a_missing_oauth_secret_fails_after_the_db_secret_with_the_clusters_text) {
    auto b = bouncer("noauth");
    b.spec.auth = AuthSpec{"https://id.example.org/token", "absent"};
    b = seed(b);
    auto failed = pass(b);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "kubernetes api error: secrets \"absent\" not found");
    EXPECT_TRUE(stored("secrets", "noauth-db"));
    EXPECT_FALSE(stored("secrets", "noauth-config"));
    EXPECT_EQ(tenant_databases("noauth"), "1");
}

}  // namespace
}  // namespace bouncer
