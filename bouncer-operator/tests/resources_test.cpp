#include <gtest/gtest.h>

#include "bouncer-operator/src/resources/resources.hpp"
#include "platform/util/base64.hpp"

namespace bouncer {
namespace {

namespace json = boost::json;

constexpr std::string_view URI = "postgres://soju_alice:pw@db.example:5432/soju_alice?sslmode=require";

SojuBouncer bouncer_with(SojuBouncerSpec spec) {
    SojuBouncer b;
    b.metadata.name = "alice";
    b.metadata.namespace_ = "tenants";
    b.metadata.uid = "uid-1";
    b.metadata.generation = 3;
    b.spec = std::move(spec);
    return b;
}

SojuBouncer plain() {
    SojuBouncerSpec spec;
    spec.hostname = "irc.example.org";
    return bouncer_with(std::move(spec));
}

SojuBouncer full() {
    SojuBouncerSpec spec;
    spec.hostname = "irc.example.org";
    spec.hostname_cloak = "users.example.org";
    spec.title = "Alice's bouncer";
    spec.listeners = {{"0.0.0.0:6697", true, false},
                      {"[::]:8443", true, true},
                      {"0.0.0.0:8080", false, true},
                      {":6667", false, false}};
    spec.tls = TlsSpec{{"letsencrypt", "ClusterIssuer"}, {"irc.example.org", "alt.example.org"}};
    spec.route = RouteSpec{"route.example.org"};
    spec.resources = ResourceRequirements{ResourceList{"64Mi", "100m"}, ResourceList{"128Mi", std::nullopt}};
    spec.auth = AuthSpec{"https://id.example.org/token", "oauth"};
    return bouncer_with(std::move(spec));
}

// Walks `path` from `root`; the root is taken by reference so that no copy is walked.
const json::value& at(const json::value& root, std::initializer_list<std::string_view> path) {
    const json::value* cur = &root;
    for (auto key : path) cur = &cur->at(key);
    return *cur;
}
const json::value& at(const json::object& root, std::initializer_list<std::string_view> path) {
    auto it = path.begin();
    const json::value* cur = &root.at(*it);
    for (++it; it != path.end(); ++it) cur = &cur->at(*it);
    return *cur;
}

void expect_owned_by_alice(const json::object& object) {
    auto refs = at(object, {"metadata", "ownerReferences"}).as_array();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0], json::parse(R"({"apiVersion":"chat.velmora/v1alpha1","kind":"SojuBouncer",
        "name":"alice","uid":"uid-1","controller":true,"blockOwnerDeletion":true})"));
    EXPECT_EQ(at(object, {"metadata", "namespace"}), "tenants");
    EXPECT_EQ(at(object, {"metadata", "labels", "app.kubernetes.io/instance"}), "alice");
}

std::string decoded(const json::value& v) {
    return platform::util::base64_decode(v.as_string()).value_or("<not base64>");
}

TEST(ConfigHash, matches_the_fixed_vectors_with_sixteen_lowercase_digits) {
    EXPECT_EQ(config_hash("abc"), "ef09e0f4895a251d");
    EXPECT_EQ(config_hash(""), "30406ea523c53def");
    // The hash of a configuration Secret without the entry is the empty text's.
    EXPECT_EQ(config_hash(config_text_of(json::object{{"data", json::object{}}})), "30406ea523c53def");
    EXPECT_EQ(config_hash(config_text_of(json::object{})), "30406ea523c53def");
    for (const std::string& text : {std::string("a"), std::string("listen x\n"), std::string(1000, 'z')}) {
        auto h = config_hash(text);
        EXPECT_EQ(h.size(), 16u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
        EXPECT_EQ(h, config_hash(text));
    }
    EXPECT_NE(config_hash("listen a\n"), config_hash("listen b\n"));
}

TEST(Listeners, flags_choose_the_scheme_and_the_default_port) {
    struct Case {
        Listener listener;
        std::string uri;
        std::int32_t port;
    };
    const Case cases[] = {
        {{"0.0.0.0:6667", false, false}, "irc+insecure://0.0.0.0:6667", 6667},
        {{"0.0.0.0:7000", true, false}, "ircs://0.0.0.0:7000", 7000},
        {{"0.0.0.0:8080", false, true}, "ws+insecure://0.0.0.0:8080", 8080},
        {{"[::]:8443", true, true}, "wss://[::]:8443", 8443},
        {{":6697", true, false}, "ircs://:6697", 6697},
        {{"0.0.0.0", false, false}, "irc+insecure://0.0.0.0", 6667},
        {{"0.0.0.0", true, false}, "ircs://0.0.0.0", 6697},
        {{"[::1]", false, true}, "ws+insecure://[::1]", 80},
        {{"example.org:", true, true}, "wss://example.org:", 443},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listener_uri(c.listener), c.uri);
        EXPECT_EQ(listener_port(c.listener), c.port) << c.listener.address;
    }
    EXPECT_FALSE(address_port("host:http"));
    EXPECT_FALSE(address_port("host:99999999999"));
    EXPECT_EQ(*address_port("host:-1"), -1);
}

TEST(ConfigText, a_plain_bouncer_gets_an_insecure_listener_and_the_database) {
    auto text = config_text(plain(), URI, std::nullopt);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "listen \"irc+insecure://0.0.0.0:6667\"\n"
              "hostname \"irc.example.org\"\n"
              "db postgres \"postgres://soju_alice:pw@db.example:5432/soju_alice?sslmode=require\"\n"
              "message-store db\n");
}

TEST(ConfigText, a_full_bouncer_gets_every_directive) {
    auto text = config_text(full(), URI, std::string("https://id:secret@id.example.org/token"));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "listen \"ircs://0.0.0.0:6697\"\n"
              "listen \"wss://[::]:8443\"\n"
              "listen \"ws+insecure://0.0.0.0:8080\"\n"
              "listen \"irc+insecure://:6667\"\n"
              "hostname \"irc.example.org\"\n"
              "title \"Alice's bouncer\"\n"
              "hostname-cloak \"users.example.org\"\n"
              "tls \"/etc/soju/tls/tls.crt\" \"/etc/soju/tls/tls.key\"\n"
              "db postgres \"postgres://soju_alice:pw@db.example:5432/soju_alice?sslmode=require\"\n"
              "message-store db\n"
              "auth oauth2 \"https://id:secret@id.example.org/token\"\n");
}

TEST(ConfigText, quotes_and_backslashes_are_escaped_inside_quoted_values) {
    EXPECT_EQ(scfg_quote(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(scfg_quote(""), R"("")");
    auto b = plain();
    b.spec.title = R"(say "hi" \o/)";
    b.spec.hostname = R"(h"st\)";
    auto text = config_text(b, URI, std::string(R"(https://x/"\)"));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find("hostname \"h\\\"st\\\\\"\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("title \"say \\\"hi\\\" \\\\o/\"\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("auth oauth2 \"https://x/\\\"\\\\\"\n"), std::string::npos) << *text;
}

TEST(ConfigText, a_value_with_a_control_character_is_refused_without_repeating_it) {
    struct Case {
        void (*edit)(SojuBouncer&);
        std::optional<std::string> auth_url;
        std::string what;
    };
    const Case cases[] = {
        {[](SojuBouncer& b) { b.spec.title = "x\ndb postgres \"evil\""; }, std::nullopt, "spec.title"},
        {[](SojuBouncer& b) { b.spec.hostname = "h\r"; }, std::nullopt, "spec.hostname"},
        {[](SojuBouncer& b) { b.spec.hostname_cloak = std::string("c\0", 2); }, std::nullopt, "spec.hostname_cloak"},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = "0.0.0.0:1\t"; }, std::nullopt,
         "spec.listeners[0].address"},
        {[](SojuBouncer&) {}, std::string("https://id:s\x7f@x/"), "the oauth2 url"},
    };
    for (const auto& c : cases) {
        auto b = plain();
        c.edit(b);
        auto text = config_text(b, URI, c.auth_url);
        ASSERT_FALSE(text) << c.what;
        EXPECT_TRUE(text.error().is<Error::MissingField>());
        EXPECT_EQ(text.error().text(), "invalid input: " + c.what + " holds a control character");
        EXPECT_FALSE(build_configmap(b, URI, c.auth_url));
    }
    auto b = plain();
    b.spec.listeners[0].address = "0.0.0.0:ircs";
    auto text = config_text(b, URI, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "invalid input: spec.listeners[0].address: port \"ircs\" is not a number");
}

TEST(Builders, secrets_hold_their_entries_under_fixed_names) {
    auto b = plain();
    auto db = build_db_secret(b, URI, "s3cret");
    EXPECT_EQ(db.at("apiVersion"), "v1");
    EXPECT_EQ(db.at("kind"), "Secret");
    EXPECT_EQ(at(db, {"metadata", "name"}), "alice-db");
    expect_owned_by_alice(db);
    EXPECT_EQ(decoded(at(db, {"data", "password"})), "s3cret");
    EXPECT_EQ(decoded(at(db, {"data", "uri"})), URI);

    auto config = build_configmap(b, URI, std::nullopt);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->at("kind"), "Secret");
    EXPECT_EQ(at(*config, {"metadata", "name"}), "alice-config");
    expect_owned_by_alice(*config);
    EXPECT_EQ(config_text_of(*config), *config_text(b, URI, std::nullopt));
}

TEST(Builders, the_certificate_asks_the_named_issuer_for_the_dns_names) {
    auto cert = build_certificate(full());
    EXPECT_EQ(cert.at("apiVersion"), "cert-manager.io/v1");
    EXPECT_EQ(cert.at("kind"), "Certificate");
    EXPECT_EQ(at(cert, {"metadata", "name"}), "alice-tls");
    expect_owned_by_alice(cert);
    EXPECT_EQ(cert.at("spec"), json::parse(R"({"secretName":"alice-tls",
        "dnsNames":["irc.example.org","alt.example.org"],
        "issuerRef":{"name":"letsencrypt","kind":"ClusterIssuer","group":"cert-manager.io"}})"));
}

TEST(Builders, the_deployment_runs_soju_with_its_ports_mounts_resources_and_hash) {
    auto d = build_deployment(full(), "0123456789abcdef", "registry.example/soju:1");
    EXPECT_EQ(d.at("apiVersion"), "apps/v1");
    EXPECT_EQ(d.at("kind"), "Deployment");
    EXPECT_EQ(at(d, {"metadata", "name"}), "alice");
    expect_owned_by_alice(d);
    const auto& spec = d.at("spec");
    EXPECT_EQ(at(spec, {"template", "metadata", "annotations", "chat.velmora/config-hash"}), "0123456789abcdef");
    // The pods carry the labels the Deployment and the Service select by.
    const auto& selector = at(spec, {"selector", "matchLabels"}).as_object();
    const auto& pod_labels = at(spec, {"template", "metadata", "labels"}).as_object();
    for (const auto& [k, v] : selector) EXPECT_EQ(pod_labels.at(k), v);

    const auto& container = at(spec, {"template", "spec", "containers"}).as_array().at(0);
    EXPECT_EQ(container.at("image"), "registry.example/soju:1");
    EXPECT_EQ(container.at("command"), json::parse(R"(["soju","-config","/etc/soju/config/soju.conf"])"));
    EXPECT_EQ(container.at("ports"), json::parse(R"([
        {"name":"listener-0","containerPort":6697,"protocol":"TCP"},
        {"name":"listener-1","containerPort":8443,"protocol":"TCP"},
        {"name":"listener-2","containerPort":8080,"protocol":"TCP"},
        {"name":"listener-3","containerPort":6667,"protocol":"TCP"}])"));
    EXPECT_EQ(container.at("resources"),
              json::parse(R"({"requests":{"memory":"64Mi","cpu":"100m"},"limits":{"memory":"128Mi"}})"));
    EXPECT_EQ(container.at("volumeMounts"), json::parse(R"([
        {"name":"config","mountPath":"/etc/soju/config","readOnly":true},
        {"name":"db","mountPath":"/etc/soju/db","readOnly":true},
        {"name":"tls","mountPath":"/etc/soju/tls","readOnly":true}])"));
    EXPECT_EQ(at(spec, {"template", "spec", "volumes"}), json::parse(R"([
        {"name":"config","secret":{"secretName":"alice-config","items":[{"key":"config","path":"soju.conf"}]}},
        {"name":"db","secret":{"secretName":"alice-db"}},
        {"name":"tls","secret":{"secretName":"alice-tls"}}])"));
}

TEST(Builders, a_deployment_without_tls_or_resources_mounts_no_certificate_and_sets_no_limits) {
    auto d = build_deployment(plain(), "30406ea523c53def");
    const auto& pod = at(d, {"spec", "template", "spec"});
    const auto& container = pod.at("containers").as_array().at(0).as_object();
    EXPECT_FALSE(container.contains("resources"));
    EXPECT_EQ(container.at("image").as_string(), DEFAULT_BOUNCER_IMAGE);
    EXPECT_EQ(pod.at("volumes").as_array().size(), 2u);
    EXPECT_EQ(container.at("ports"), json::parse(R"([{"name":"listener-0","containerPort":6667,"protocol":"TCP"}])"));
    EXPECT_NE(build_deployment(plain(), "a"), build_deployment(plain(), "b"));
}

TEST(Builders, the_service_has_one_port_per_listener_selecting_the_pods) {
    auto s = build_service(full());
    EXPECT_EQ(s.at("apiVersion"), "v1");
    EXPECT_EQ(s.at("kind"), "Service");
    EXPECT_EQ(at(s, {"metadata", "name"}), "alice");
    expect_owned_by_alice(s);
    EXPECT_EQ(at(s, {"spec", "selector"}),
              json::parse(R"({"app.kubernetes.io/instance":"alice","app.kubernetes.io/name":"soju"})"));
    EXPECT_EQ(at(s, {"spec", "ports"}), json::parse(R"([
        {"name":"listener-0","port":6697,"targetPort":6697,"protocol":"TCP"},
        {"name":"listener-1","port":8443,"targetPort":8443,"protocol":"TCP"},
        {"name":"listener-2","port":8080,"targetPort":8080,"protocol":"TCP"},
        {"name":"listener-3","port":6667,"targetPort":6667,"protocol":"TCP"}])"));
}

TEST(Builders, the_route_body_passes_tls_through_to_the_first_listener) {
    auto route = build_route(full());
    EXPECT_EQ(route.spec.host, "route.example.org");
    auto body = route_body(route);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "metadata", "spec"}));
    EXPECT_EQ(body.at("apiVersion"), "route.openshift.io/v1");
    EXPECT_EQ(body.at("kind"), "Route");
    EXPECT_EQ(at(body, {"metadata", "name"}), "alice");
    expect_owned_by_alice(body);
    EXPECT_EQ(body.at("spec"), json::parse(R"({"host":"route.example.org",
        "to":{"kind":"Service","name":"alice","weight":100},
        "port":{"targetPort":"listener-0"},
        "tls":{"termination":"passthrough","insecureEdgeTerminationPolicy":"None"},
        "wildcardPolicy":"None"})"));

    // Without a route host the bouncer's hostname stands in.
    EXPECT_EQ(build_route(plain()).spec.host, "irc.example.org");
}

// A passthrough Route needs TLS behind it.
TEST(Builders, the_route_targets_the_first_tls_port_else_the_first_port) {
    struct Case {
        std::vector<Listener> listeners;
        std::string target;
    };
    const std::vector<Case> cases = {
        {{{"0.0.0.0:6667", false, false}, {"0.0.0.0:6697", true, false}}, "listener-1"},
        {{{"0.0.0.0:8080", false, true}, {"[::]:8443", true, true}, {":6697", true, false}}, "listener-1"},
        {{{"0.0.0.0:6667", false, false}, {"0.0.0.0:8080", false, true}}, "listener-0"},
        // The second listener shares the first one's port, and so its name.
        {{{"0.0.0.0:6697", true, false}, {"[::]:6697", true, false}}, "listener-0"},
    };
    for (const auto& c : cases) {
        auto b = plain();
        b.spec.listeners = c.listeners;
        auto route = build_route(b);
        ASSERT_TRUE(route.spec.port);
        EXPECT_EQ(route.spec.port->target_port, c.target) << c.listeners.size();
    }
}

// A Service cannot repeat a port number: listeners on one port and two addresses get
// one port, in the Deployment as in the Service.
TEST(Builders, listeners_on_one_port_share_one_service_and_container_port) {
    auto b = plain();
    b.spec.listeners = {{"0.0.0.0:6697", true, false}, {"[::]:6697", true, false}, {"[::]:6667", false, false}};
    ASSERT_TRUE(validate_bouncer(b));
    EXPECT_EQ(at(build_service(b), {"spec", "ports"}), json::parse(R"([
        {"name":"listener-0","port":6697,"targetPort":6697,"protocol":"TCP"},
        {"name":"listener-2","port":6667,"targetPort":6667,"protocol":"TCP"}])"));
    auto deployment = build_deployment(b, "h");
    EXPECT_EQ(at(deployment, {"spec", "template", "spec", "containers"}).at(0).at("ports"), json::parse(R"([
        {"name":"listener-0","containerPort":6697,"protocol":"TCP"},
        {"name":"listener-2","containerPort":6667,"protocol":"TCP"}])"));
    // soju still listens on both addresses.
    auto text = config_text(b, URI, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("listen \"ircs://0.0.0.0:6697\"\nlisten \"ircs://[::]:6697\""), std::string::npos) << *text;
}

TEST(Validation, what_the_cluster_would_refuse_is_refused_naming_the_field) {
    struct Case {
        void (*edit)(SojuBouncer&);
        std::string text;  // empty: valid
    };
    const std::string bad_name =
        "\" cannot name a Service: it must be at most 63 lower-case letters, digits and '-', starting with a "
        "letter and ending with a letter or digit";
    const Case cases[] = {
        {[](SojuBouncer&) {}, ""},
        {[](SojuBouncer& b) { b.metadata.name = std::string(63, 'a'); }, ""},
        {[](SojuBouncer& b) { b.metadata.name = "a-1"; }, ""},
        {[](SojuBouncer& b) { b.metadata.name = "a.b"; }, "metadata.name: \"a.b" + bad_name},
        {[](SojuBouncer& b) { b.metadata.name = "1abc"; }, "metadata.name: \"1abc" + bad_name},
        {[](SojuBouncer& b) { b.metadata.name = "abc-"; }, "metadata.name: \"abc-" + bad_name},
        {[](SojuBouncer& b) { b.metadata.name = "Abc"; }, "metadata.name: \"Abc" + bad_name},
        {[](SojuBouncer& b) { b.metadata.name = std::string(64, 'a'); },
         "metadata.name: \"" + std::string(64, 'a') + bad_name},
        {[](SojuBouncer& b) { b.spec.listeners.clear(); }, "spec.listeners: must name a listener"},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = ":0"; },
         "spec.listeners[0].address: port 0 is outside 1-65535"},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = ":-1"; },
         "spec.listeners[0].address: port -1 is outside 1-65535"},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = "0.0.0.0:70000"; },
         "spec.listeners[0].address: port 70000 is outside 1-65535"},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = "0.0.0.0:65535"; }, ""},
        {[](SojuBouncer& b) { b.spec.listeners[0].address = "0.0.0.0:ircs"; },
         "spec.listeners[0].address: port \"ircs\" is not a number"},
        {[](SojuBouncer& b) {
             b.spec.listeners.push_back({"[::]:6667", false, false});
         },
         ""},
        // The default port of a listener without one counts as its port.
        {[](SojuBouncer& b) {
             b.spec.listeners.push_back({"[::]", true, false});
         },
         ""},
        {[](SojuBouncer& b) {
             b.spec.listeners.push_back({"[::]:6667", true, false});
         },
         "spec.listeners[1].address: port 6667 is already spec.listeners[0]'s, with other tls or websocket flags"},
        {[](SojuBouncer& b) {
             b.spec.tls = TlsSpec{{"le", "ClusterIssuer"}, {}};
         },
         "spec.tls.dns_names: must name at least one DNS name"},
    };
    for (const auto& c : cases) {
        auto b = plain();
        c.edit(b);
        auto valid = validate_bouncer(b);
        if (c.text.empty()) {
            EXPECT_TRUE(valid) << valid.error().text();
        } else {
            ASSERT_FALSE(valid) << c.text;
            EXPECT_TRUE(valid.error().is<Error::MissingField>());
            EXPECT_EQ(valid.error().text(), "invalid input: " + c.text);
        }
    }
}

}  // namespace
}  // namespace bouncer
