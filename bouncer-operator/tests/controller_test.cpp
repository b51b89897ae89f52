#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "bouncer-operator/src/controller.hpp"
#include "bouncer-operator/tests/kube_support.hpp"
#include "bouncer-operator/tests/support.hpp"

namespace bouncer {
namespace {

namespace json = boost::json;
namespace kube = platform::kube;

SojuBouncer bouncer_named(std::string name, std::optional<std::string> ns = "tenants") {
    SojuBouncer b;
    b.metadata.name = std::move(name);
    b.metadata.namespace_ = std::move(ns);
    b.spec.hostname = "irc.example.org";
    return b;
}

// ---------------------------------------------------------------------------------------
// Password

class Password : public test::KubeTest {
protected:
    std::expected<std::string, Error> password(std::string_view ns, std::string_view name) {
        return test::run(io_, get_or_create_password(client(), ns, name));
    }
};

TEST_F(Password, without_a_database_secret_every_call_makes_a_new_one) {
    auto first = password("tenants", "alice");
    auto second = password("tenants", "alice");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Password, the_kept_password_is_read_from_this_namespace_only) {
    put_secret("elsewhere", "alice-db", {{{"password", "NotMine"}}});
    put_secret("tenants", "alice-db", {{{"password", "Kept\n"}, {"uri", "postgres://x"}}});
    auto kept = password("tenants", "alice");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, "Kept\n");

    server_.clear_requests();
    auto fresh = password("other", "alice");
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, "NotMine");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/namespaces/other/secrets/alice-db");
}

TEST_F(Password, a_secret_without_the_key_or_a_failed_read_ends_the_pass) {
    put_secret("tenants", "alice-db", {{{"uri", "postgres://x"}}});
    auto missing = password("tenants", "alice");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "invalid input: password key not found in existing db secret");

    fail_next("GET", "/api/v1/namespaces/tenants/secrets/bob-db", 403, "secrets \"bob-db\" is forbidden");
    auto refused = password("tenants", "bob");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Kube>());
    EXPECT_EQ(refused.error().text(), "kubernetes api error: secrets \"bob-db\" is forbidden");
}

// ---------------------------------------------------------------------------------------
// OAuth2 URL

class AuthUrl : public test::KubeTest {
protected:
    std::expected<std::optional<std::string>, Error> resolve(std::optional<AuthSpec> auth) {
        auto b = bouncer_named("alice");
        b.spec.auth = std::move(auth);
        return test::run(io_, resolve_auth_url(client(), "tenants", b));
    }
};

TEST_F(AuthUrl, without_a_secret_the_url_comes_back_as_written_and_nothing_is_read) {
    auto none = resolve(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (std::string url : {"not a url at all", "HTTPS://user:pw@Example.ORG:443/a/../b"}) {
        auto same = resolve(AuthSpec{url, std::nullopt});
        ASSERT_TRUE(same && *same);
        EXPECT_EQ(**same, url);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AuthUrl, the_client_credentials_become_the_urls_userinfo) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> data;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {{{"client-id", "bouncer"}, {"client-secret", "s3cret"}},
         "https://id.example.org/realms/r/protocol/openid-connect/token",
         "https://bouncer:s3cret@id.example.org/realms/r/protocol/openid-connect/token"},
        {{{"client-id", "a:b@c/d"}, {"client-secret", "x@y:z/"}},
         "https://id.example.org/t",
         "https://a%3Ab%40c%2Fd:x%40y%3Az%2F@id.example.org/t"},
        {{{"client-secret", "only"}}, "https://id.example.org/t", "https://:only@id.example.org/t"},
        // No keys: empty credentials remove what the URL held.
        {{}, "https://old:creds@id.example.org/t", "https://id.example.org/t"},
        // The Standard's serialisation, not the text as written.
        {{{"client-id", "c"}, {"client-secret", "s"}}, "HTTPS://ID.Example.ORG:443", "https://c:s@id.example.org/"},
        {{{"client-id", "c"}, {"client-secret", "s"}},
         "https://id.example.org/a/./b/../c",
         "https://c:s@id.example.org/a/c"},
        // Invalid UTF-8 becomes U+FFFD, percent-encoded.
        {{{"client-id", "a\xff"}, {"client-secret", ""}},
         "https://id.example.org/",
         "https://a%EF%BF%BD@id.example.org/"},
    };
    for (const auto& c : cases) {
        put_secret("tenants", "oauth", c.data);
        auto url = resolve(AuthSpec{c.url, "oauth"});
        ASSERT_TRUE(url) << c.url << ": " << url.error().text();
        ASSERT_TRUE(*url);
        EXPECT_EQ(**url, c.expected) << c.url;
    }
    // Read in the bouncer's namespace by a plain read.
    auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, "/api/v1/namespaces/tenants/secrets/oauth");
}

TEST_F(AuthUrl, failures_name_what_is_wrong_without_the_url) {
    auto missing = resolve(AuthSpec{"https://id.example.org/t", "absent"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<Error::Kube>());
    EXPECT_EQ(missing.error().text(), "kubernetes api error: secrets \"absent\" not found");

    put_secret("tenants", "empty", std::nullopt);
    auto no_data = resolve(AuthSpec{"https://id.example.org/t", "empty"});
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error().text(), "invalid input: secret empty has no data");

    put_secret("tenants", "oauth", {{{"client-id", "c"}, {"client-secret", "s"}}});
    auto relative = resolve(AuthSpec{"/token", "oauth"});
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().is<Error::MissingField>());
    EXPECT_TRUE(relative.error().text().starts_with("invalid input: invalid oauth2 url: ")) << relative.error().text();
    EXPECT_EQ(relative.error().text().find("/token"), std::string::npos);

    auto file = resolve(AuthSpec{"file:///etc/token", "oauth"});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "invalid input: cannot set username");
}

// ---------------------------------------------------------------------------------------
// Status

class Status : public test::KubeTest {
protected:
    std::expected<void, Error> write(const SojuBouncer& b, bool ready, std::string_view message) {
        return test::run(io_, update_status(client(), b, ready, message));
    }

    // The one status write the server saw since the last clear, parsed.
    json::object sent_status() {
        auto requests = server_.requests();
        EXPECT_EQ(requests.size(), 1u);
        if (requests.empty()) return {};
        const auto& r = requests.back();
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_EQ(r.content_type, "application/apply-patch+yaml");
        EXPECT_EQ(r.param("fieldManager"), "bouncer-operator");
        EXPECT_EQ(r.param("force"), "true");
        return json::parse(r.body).as_object();
    }
};

TEST_F(Status, the_write_is_exactly_one_ready_condition_applied_to_the_status_subresource) {
    auto b = bouncer_named("alice");
    b.status = SojuBouncerStatus{{{"Other", "True", "x", "y", "2020-01-01T00:00:00+00:00"},
                                  {"Ready", "False", "Error", "old", "2020-01-01T00:00:00+00:00"}},
                                 1};
    b = seed(b);
    server_.clear_requests();

    auto written = write(b, true, "all resources applied");
    ASSERT_TRUE(written) << written.error().text();
    auto body = sent_status();
    EXPECT_EQ(server_.requests().back().path,
              "/apis/chat.velmora/v1alpha1/namespaces/tenants/sojubouncers/alice/status");
    std::vector<std::string> keys;
    for (const auto& [k, v] : body) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "metadata", "status"}));
    EXPECT_EQ(body.at("apiVersion"), "chat.velmora/v1alpha1");
    EXPECT_EQ(body.at("kind"), "SojuBouncer");
    EXPECT_EQ(body.at("metadata"), json::parse(R"({"name":"alice"})"));
    auto& status = body.at("status").as_object();
    ASSERT_EQ(status.at("conditions").as_array().size(), 1u);
    auto& condition = status.at("conditions").as_array()[0].as_object();
    auto time = std::string(condition.at("lastTransitionTime").as_string());
    EXPECT_TRUE(
        std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << time;
    condition.erase("lastTransitionTime");
    EXPECT_EQ(status, json::parse(R"({"conditions":[{"type":"Ready","status":"True","reason":"Reconciled",
        "message":"all resources applied"}],"observedGeneration":1})"));

    // The cluster's Ready condition is now the one written.
    auto stored = server_.get(kube::kinds::soju_bouncer, "tenants", "alice");
    ASSERT_TRUE(stored);
    bool found = false;
    for (const auto& c : stored->at("status").at("conditions").as_array()) {
        if (c.at("type") != "Ready") continue;
        found = true;
        EXPECT_EQ(c.at("status"), "True");
        EXPECT_EQ(c.at("message"), "all resources applied");
    }
    EXPECT_TRUE(found);

    server_.clear_requests();
    ASSERT_TRUE(write(b, false, "database error: \"x\""));
    auto failed = sent_status().at("status").at("conditions").as_array()[0].as_object();
    EXPECT_EQ(failed.at("status"), "False");
    EXPECT_EQ(failed.at("reason"), "Error");
    EXPECT_EQ(failed.at("message"), "database error: \"x\"");
}

TEST_F(Status, every_call_writes_again_with_its_own_time) {
    auto b = seed(bouncer_named("alice"));
    server_.clear_requests();
    ASSERT_TRUE(write(b, true, "m"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(write(b, true, "m"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto time = [](const auto& r) {
        return json::parse(r.body).at("status").at("conditions").at(0).at("lastTransitionTime");
    };
    EXPECT_NE(time(requests[0]), time(requests[1]));
}

TEST_F(Status, an_object_without_namespace_or_generation_is_written_in_default_without_one) {
    auto b = bouncer_named("alice", std::nullopt);
    b = seed(b);  // stored in "default" with a generation ...
    b.metadata.namespace_.reset();
    b.metadata.generation.reset();  // ... which this copy lacks
    server_.clear_requests();
    ASSERT_TRUE(write(b, true, "m"));
    auto body = sent_status();
    EXPECT_EQ(server_.requests().back().path,
              "/apis/chat.velmora/v1alpha1/namespaces/default/sojubouncers/alice/status");
    EXPECT_FALSE(body.at("status").as_object().contains("observedGeneration"));
}

TEST_F(Status, a_refused_write_is_a_kube_error_and_changes_nothing) {
    auto b = seed(bouncer_named("alice"));
    auto before = server_.get(kube::kinds::soju_bouncer, "tenants", "alice");
    fail_next("PATCH", "/apis/chat.velmora/v1alpha1/namespaces/tenants/sojubouncers/alice/status", 422,
              "status is invalid");
    auto refused = write(b, true, "m");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::Kube>());
    EXPECT_EQ(refused.error().text(), "kubernetes api error: status is invalid");
    EXPECT_EQ(server_.get(kube::kinds::soju_bouncer, "tenants", "alice"), before);

    auto nameless = b;
    nameless.metadata.name.reset();
    server_.clear_requests();
    auto no_name = write(nameless, true, "m");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().text(), "invalid input: metadata.name");
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace bouncer
