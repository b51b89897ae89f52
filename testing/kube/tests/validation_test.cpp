// What the server refuses of the objects it is sent, next to the forms it takes: the
// built-in kinds by the rules a real API server applies, the custom kinds by their CRDs.

#include <gtest/gtest.h>

#include <fstream>

#include "testing/kube/fake_api_server.hpp"
#include "testing/kube/src/cel.hpp"
#include "testing/kube/src/crds.hpp"
#include "testing/kube/tests/test_client.hpp"

namespace testing_support::kube {
namespace {

using test::request;
using test::RequestOptions;
using test::Response;
namespace json = boost::json;

// Throws on malformed text or a non-object. The constants below are built with it before main, so
// a typo in one of them ends the program before a test runs.
json::object parse(std::string_view text) { return json::parse(text).as_object(); }

// `base` with the value at a JSON pointer set (a null `v` removes it), creating maps on the way.
json::object edited(json::object base, std::string_view pointer, json::value v = nullptr) {
    // base came in by value, so the shared constants stay as they are. As a json::value the root
    // can be walked by the same pointer as the nodes below it.
    json::value root(std::move(base));
    json::value* cur = &root;
    std::vector<std::string> steps;
    // Starting at 1 skips the leading slash. "/data/a~1b" gives the steps "data" and "a/b": the
    // split comes first and the unescaping after it, so an escaped slash never separates steps.
    for (std::size_t start = 1; start <= pointer.size();) {
        auto slash = pointer.find('/', start);
        if (slash == std::string_view::npos) slash = pointer.size();
        std::string step(pointer.substr(start, slash - start));
        for (std::size_t at; (at = step.find("~1")) != std::string::npos;) step.replace(at, 2, "/");
        steps.push_back(std::move(step));
        start = slash + 1;
    }
    // Stops one step short, leaving cur on the parent of the target. For "/spec/ports/1/port" it
    // passes spec, ports and element 1, and "port" is left for the code below.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (auto* a = cur->if_array()) {
            // The index must be a number within the array: stoul throws on other text, and
            // operator[] does not check the range.
            cur = &(*a)[std::stoul(steps[i])];
        } else {
            auto& next = cur->as_object()[steps[i]];
            // A missing key has just been created as null by operator[], and becomes a map here. A
            // scalar in the way is replaced as well, so a pointer that runs through one discards
            // its value.
            if (!next.is_object() && !next.is_array()) next = json::object{};
            cur = &next;
        }
    }
    // Erasing an array element moves the later ones down, while erasing an absent map key does
    // nothing. Since null means removal, this helper cannot store a JSON null.
    if (auto* a = cur->if_array()) {
        if (v.is_null())
            a->erase(a->begin() + static_cast<std::ptrdiff_t>(std::stoul(steps.back())));
        else
            (*a)[std::stoul(steps.back())] = std::move(v);
    } else if (v.is_null()) {
        cur->as_object().erase(steps.back());
    } else {
        cur->as_object()[steps.back()] = std::move(v);
    }
    // The root is still an object here, because only nodes below it were replaced or erased.
    return std::move(root.as_object());
}

// The valid base of the Deployment cases. Its parts depend on each other: the selector matches the
// template labels, the mount names a declared volume, port names differ, and the memory request of
// 64Mi is below the limit of 256Mi. Each of these is broken by one case below, so a change here
// can make a case fail for another reason than the one it names. The cpu limit is a bare number,
// the form beside the quoted quantities.
const json::object deployment = parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"b1"},
  "spec":{"replicas":1,"selector":{"matchLabels":{"app":"b1"}},
    "template":{"metadata":{"labels":{"app":"b1"}},
      "spec":{"volumes":[{"name":"config","secret":{"secretName":"b1-config"}}],
        "containers":[{"name":"soju","image":"soju:1",
          "ports":[{"name":"irc","containerPort":6667,"protocol":"TCP"},{"name":"ircs","containerPort":6697}],
          "volumeMounts":[{"name":"config","mountPath":"/etc/soju","readOnly":true}],
          "resources":{"requests":{"memory":"64Mi","cpu":"100m"},"limits":{"memory":"256Mi","cpu":1}}}]}}}})");

// One targetPort is a name and the other a number, so both forms are covered by the plain case.
// The second port leaves out its protocol, which must count as TCP for the "one port and protocol
// twice" case to clash.
const json::object service = parse(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"b1"},
  "spec":{"type":"ClusterIP","selector":{"app":"b1"},
    "ports":[{"name":"irc","port":6667,"targetPort":"irc","protocol":"TCP"},{"name":"ircs","port":6697,"targetPort":6697}]}})");

// The two keys show that a dot in a key and an empty value are both accepted.
const json::object secret = parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"b1-db"},
  "data":{"password":"cHc=","tls.crt":""}})");

// The owner map holds free-form content that the pruning test expects back unchanged, unlike
// unknown fields elsewhere in spec. The cases below also take out everything but hostname, to show
// that the rest is optional.
const json::object bouncer =
    parse(R"({"apiVersion":"chat.velmora/v1alpha1","kind":"SojuBouncer","metadata":{"name":"b1"},
  "spec":{"hostname":"irc.example.org","listeners":[{"address":"ircs://0.0.0.0:6697","tls":true}],
    "tls":{"issuer_ref":{"name":"letsencrypt","kind":"ClusterIssuer"},"dns_names":["irc.example.org"]},
    "resources":{"limits":{"memory":"256Mi","cpu":1}},"owner":{"id":7,"tags":["a"]}}})");

// The cases remove issuerRef.name and secretName in turn, and put a plain string where dnsNames
// has a list.
const json::object certificate =
    parse(R"({"apiVersion":"cert-manager.io/v1","kind":"Certificate","metadata":{"name":"b1"},
  "spec":{"secretName":"b1-tls","dnsNames":["irc.example.org"],
    "issuerRef":{"name":"letsencrypt","kind":"ClusterIssuer","group":"cert-manager.io"}}})");

// Passthrough goes with Redirect here; the cases show that Allow is refused beside passthrough and
// accepted beside edge.
const json::object route = parse(R"({"apiVersion":"route.openshift.io/v1","kind":"Route","metadata":{"name":"b1"},
  "spec":{"host":"irc.example.org","to":{"kind":"Service","name":"b1","weight":100},"port":{"targetPort":"ircs"},
    "tls":{"termination":"passthrough","insecureEdgeTerminationPolicy":"Redirect"},"wildcardPolicy":"None"}})");

// Collection paths in namespace "a", used as they are to create; a test that patches one object
// appends its name, as in "/b1". The objects above carry no namespace of their own.
const std::string deployments = "/apis/apps/v1/namespaces/a/deployments";
const std::string services = "/api/v1/namespaces/a/services";
const std::string secrets = "/api/v1/namespaces/a/secrets";
const std::string bouncers = "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers";
const std::string certificates = "/apis/cert-manager.io/v1/namespaces/a/certificates";
const std::string routes = "/apis/route.openshift.io/v1/namespaces/a/routes";

// GoogleTest builds a new fixture for each test, so every test has a server of its own and can
// reuse names such as b1 without meeting objects from another test.
class Validation : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server.start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unset config. The error text is evaluated only when the check fails, when there is an
        // error to read.
        ASSERT_TRUE(started) << started.error().text();
        config = server.client_config();
    }
    // The query is appended as it stands and so has to bring its own "?". With no token in the
    // options, make_request uses the one from config.
    Response create(const std::string& collection, const json::object& body, std::string_view query = "") {
        return request(config, "POST", collection + std::string(query), json::serialize(body),
                       RequestOptions{"application/json", std::nullopt});
    }
    Response apply(const std::string& path, const json::object& body) {
        return request(config, "PATCH", path + "?fieldManager=op&force=true", json::serialize(body),
                       RequestOptions{"application/apply-patch+yaml", std::nullopt});
    }

    FakeApiServer server;
    ClientConfig config;
};

// Runs a table of objects, each a valid base with one thing changed, so that a refusal can be put
// down to that change. Accepted neighbours stand beside the refused forms, such as a port name of
// 15 characters next to one of 16, to catch rules that are too strict as well as too loose. A
// second table then does the same for writes to the status subresource.
TEST_F(Validation, refuses_what_a_cluster_refuses_and_takes_the_forms_beside_them) {
    // The same container in two notations: a JSON pointer for edited(), and below it the dotted
    // path in which the server reports a cause.
    const std::string c0 = "/spec/template/spec/containers/0";
    const std::string containers = "spec.template.spec.containers[0]";
    // field and cause_reason are looked at only for code 422. A case with code 400 is held to its
    // status code and, when one is given, its message_part.
    struct Case {
        const char* what;
        std::string collection;
        json::object body;
        int code;                    // 201 for the forms a cluster takes
        std::string field{};         // the path the cause names ("" for the object itself)
        std::string cause_reason{};  // FieldValue...
        std::string message_part{};  // a part of the message
    } cases[] = {
        {"a complete Deployment", deployments, deployment, 201},
        {"memory \"lots\"", deployments, edited(deployment, c0 + "/resources/limits/memory", "lots"), 400, "", "",
         "quantities must match the regular expression"},
        {"quantity \"1.5.0\"", deployments, edited(deployment, c0 + "/resources/limits/memory", "1.5.0"), 400},
        {"quantity \"10 Mi\"", deployments, edited(deployment, c0 + "/resources/requests/memory", "10 Mi"), 400},
        {"quantities in every suffix form", deployments,
         edited(edited(deployment, c0 + "/resources/limits/memory", "1e9"), c0 + "/resources/requests/memory", "0.5Gi"),
         201},
        {"request above its limit", deployments, edited(deployment, c0 + "/resources/requests/memory", "1Gi"), 422,
         containers + ".resources.requests[memory]", "FieldValueInvalid",
         "must be less than or equal to memory limit of 256Mi"},
        {"containerPort 99999", deployments, edited(deployment, c0 + "/ports/0/containerPort", 99999), 422,
         containers + ".ports[0].containerPort", "FieldValueInvalid", "must be between 1 and 65535, inclusive"},
        {"containerPort 0", deployments, edited(deployment, c0 + "/ports/0/containerPort", 0), 422,
         containers + ".ports[0].containerPort", "FieldValueInvalid"},
        {"a 16-character port name", deployments, edited(deployment, c0 + "/ports/0/name", "irc-sixteen-char"), 422,
         containers + ".ports[0].name", "FieldValueInvalid", "must be no more than 15 characters"},
        {"a 15-character port name", deployments, edited(deployment, c0 + "/ports/0/name", "irc-fifteen-chr"), 201},
        {"a port name with '--'", deployments, edited(deployment, c0 + "/ports/0/name", "irc--tls"), 422,
         containers + ".ports[0].name", "FieldValueInvalid", "must not contain consecutive hyphens"},
        {"a port name without a letter", deployments, edited(deployment, c0 + "/ports/0/name", "6667"), 422,
         containers + ".ports[0].name", "FieldValueInvalid", "must contain at least one letter"},
        {"a port name ending in '-'", deployments, edited(deployment, c0 + "/ports/0/name", "irc-"), 422,
         containers + ".ports[0].name", "FieldValueInvalid"},
        {"a port name in capitals", deployments, edited(deployment, c0 + "/ports/0/name", "IRC"), 422,
         containers + ".ports[0].name", "FieldValueInvalid"},
        {"two container ports of one name", deployments, edited(deployment, c0 + "/ports/1/name", "irc"), 422,
         containers + ".ports[1].name", "FieldValueDuplicate"},
        {"protocol HTTP", deployments, edited(deployment, c0 + "/ports/0/protocol", "HTTP"), 422,
         containers + ".ports[0].protocol", "FieldValueNotSupported"},
        {"a container name in capitals", deployments, edited(deployment, c0 + "/name", "Soju"), 422,
         containers + ".name", "FieldValueInvalid"},
        {"a mount of no volume", deployments, edited(deployment, c0 + "/volumeMounts/0/name", "db"), 422,
         containers + ".volumeMounts[0].name", "FieldValueNotFound"},
        {"an unknown resource name", deployments, edited(deployment, c0 + "/resources/limits/ram", "1Gi"), 422,
         containers + ".resources.limits[ram]", "FieldValueInvalid"},
        {"selector missing the template", deployments, edited(deployment, "/spec/selector/matchLabels/app", "b2"), 422,
         "spec.template.metadata.labels", "FieldValueInvalid", "`selector` does not match template `labels`"},
        {"negative replicas", deployments, edited(deployment, "/spec/replicas", -1), 422, "spec.replicas",
         "FieldValueInvalid"},
        {"a label value with spaces", deployments,
         edited(deployment, "/metadata/labels", parse(R"({"app":"not valid"})")), 422, "metadata.labels",
         "FieldValueInvalid"},

        {"a complete Service", services, service, 201},
        {"type Bogus", services, edited(service, "/spec/type", "Bogus"), 422, "spec.type", "FieldValueNotSupported",
         R"(supported values: "ClusterIP", "ExternalName", "LoadBalancer", "NodePort")"},
        {"a ClusterIP Service without ports", services, edited(service, "/spec/ports"), 422, "spec.ports",
         "FieldValueRequired"},
        {"a headless Service without ports", services,
         edited(edited(service, "/spec/ports"), "/spec/clusterIP", "None"), 201},
        {"an ExternalName Service without ports", services,
         edited(edited(edited(service, "/spec/ports"), "/spec/type", "ExternalName"), "/spec/externalName",
                "irc.example.org"),
         201},
        {"one port and protocol twice", services, edited(service, "/spec/ports/1/port", 6667), 422, "spec.ports[1]",
         "FieldValueDuplicate"},
        {"one port over two protocols", services,
         edited(edited(service, "/spec/ports/1/port", 6667), "/spec/ports/1/protocol", "UDP"), 201},
        {"port 70000", services, edited(service, "/spec/ports/0/port", 70000), 422, "spec.ports[0].port",
         "FieldValueInvalid"},
        {"a targetPort name of 16 characters", services,
         edited(service, "/spec/ports/0/targetPort", "irc-sixteen-char"), 422, "spec.ports[0].targetPort",
         "FieldValueInvalid"},
        {"two ports, one unnamed", services, edited(service, "/spec/ports/1/name"), 422, "spec.ports[1].name",
         "FieldValueRequired"},
        {"a Service name that is no DNS-1035 label", services, edited(service, "/metadata/name", "1b"), 422,
         "metadata.name", "FieldValueInvalid"},

        {"a Secret", secrets, secret, 201},
        {"a Secret key with '/'", secrets, edited(secret, "/data/a~1b", "cHc="), 422, "data[a/b]", "FieldValueInvalid"},
        {"a Secret key of 254 characters", secrets, edited(secret, "/data/" + std::string(254, 'k'), "cHc="), 422,
         "data[" + std::string(254, 'k') + "]", "FieldValueTooLong"},
        {"Secret data that is no base64", secrets, edited(secret, "/data/password", "pw!"), 422, "data[password]",
         "FieldValueInvalid"},

        {"a complete SojuBouncer", bouncers, bouncer, 201},
        {"a SojuBouncer with only a hostname", bouncers,
         edited(edited(edited(edited(bouncer, "/spec/listeners"), "/spec/tls"), "/spec/resources"), "/spec/owner"),
         201},
        {"a SojuBouncer without spec.hostname", bouncers, edited(bouncer, "/spec/hostname"), 422, "spec.hostname",
         "FieldValueRequired"},
        {"a SojuBouncer without spec", bouncers, edited(bouncer, "/spec"), 422, "spec", "FieldValueRequired"},
        {"spec.listeners: \"oops\"", bouncers, edited(bouncer, "/spec/listeners", "oops"), 422, "spec.listeners",
         "FieldValueTypeInvalid", "spec.listeners in body must be of type array: \"string\""},
        {"an empty hostname", bouncers, edited(bouncer, "/spec/hostname", ""), 422, "spec.hostname",
         "FieldValueInvalid", "should be at least 1 chars long"},
        {"a listener without address", bouncers, edited(bouncer, "/spec/listeners/0/address"), 422,
         "spec.listeners[0].address", "FieldValueRequired"},
        {"listener tls \"yes\"", bouncers, edited(bouncer, "/spec/listeners/0/tls", "yes"), 422,
         "spec.listeners[0].tls", "FieldValueTypeInvalid"},
        {"empty dns_names", bouncers, edited(bouncer, "/spec/tls/dns_names", json::array{}), 422, "spec.tls.dns_names",
         "FieldValueInvalid", "should have at least 1 items"},
        {"an issuer_ref without kind", bouncers, edited(bouncer, "/spec/tls/issuer_ref/kind"), 422,
         "spec.tls.issuer_ref.kind", "FieldValueRequired"},
        {"memory as a boolean", bouncers, edited(bouncer, "/spec/resources/limits/memory", true), 422,
         "spec.resources.limits.memory", "FieldValueTypeInvalid"},
        {"memory as an integer", bouncers, edited(bouncer, "/spec/resources/limits/memory", 268435456), 201},
        {"a name that is a subdomain but no DNS-1035 label", bouncers, edited(bouncer, "/metadata/name", "b.1"), 422,
         "", "FieldValueInvalid", "metadata.name must be a DNS-1035 label"},
        {"a name of 64 characters", bouncers,
         edited(bouncer, "/metadata/name", json::string("b" + std::string(63, '1'))), 422, "", "FieldValueInvalid"},

        {"a Certificate", certificates, certificate, 201},
        {"a Certificate without issuerRef.name", certificates, edited(certificate, "/spec/issuerRef/name"), 422,
         "spec.issuerRef.name", "FieldValueRequired"},
        {"a Certificate without secretName", certificates, edited(certificate, "/spec/secretName"), 422,
         "spec.secretName", "FieldValueRequired"},
        {"a Certificate with dnsNames as a string", certificates,
         edited(certificate, "/spec/dnsNames", "irc.example.org"), 422, "spec.dnsNames", "FieldValueTypeInvalid"},

        {"a Route", routes, route, 201},
        {"a Route to a port number", routes, edited(route, "/spec/port/targetPort", 6697), 201},
        {"a Route to a port true", routes, edited(route, "/spec/port/targetPort", true), 422, "spec.port.targetPort",
         "FieldValueTypeInvalid"},
        {"termination Edge", routes, edited(route, "/spec/tls/termination", "Edge"), 422, "spec.tls.termination",
         "FieldValueNotSupported"},
        {"tls without termination", routes, edited(route, "/spec/tls/termination"), 422, "spec.tls.termination",
         "FieldValueRequired"},
        {"passthrough with Allow", routes, edited(route, "/spec/tls/insecureEdgeTerminationPolicy", "Allow"), 422,
         "spec", "FieldValueInvalid",
         "cannot have insecureEdgeTerminationPolicy Allow when termination is passthrough"},
        {"edge with Allow", routes,
         edited(edited(route, "/spec/tls/insecureEdgeTerminationPolicy", "Allow"), "/spec/tls/termination", "edge"),
         201},
        {"wildcardPolicy Everything", routes, edited(route, "/spec/wildcardPolicy", "Everything"), 422,
         "spec.wildcardPolicy", "FieldValueNotSupported"},
        {"a Route to no service", routes, edited(route, "/spec/to/name"), 422, "spec.to.name", "FieldValueRequired"},
    };
    // Counts only the renamed cases, giving c0, c1 and so on. The count runs across all kinds, so
    // no two cases share a name within a collection.
    int n = 0;
    for (const auto& c : cases) {
        // A copy, because the table is const and the name is changed below.
        auto body = c.body;
        // Each case under a name of its own, unless the name is what it is about.
        auto& name = body["metadata"].as_object()["name"];
        // The two names are those of the base objects, so a name set by a case, such as "1b" or
        // "b.1", is left alone. name refers into body: the change is part of what is sent, and the
        // check of details.name below compares with the new value.
        if (name == "b1" || name == "b1-db") name = "c" + std::to_string(n++);
        auto r = create(c.collection, body);
        EXPECT_EQ(r.status, c.code) << c.what << ": " << r.body;
        // An accepted create answers with the object itself, so there is no Status to look into.
        if (c.code == 201) continue;
        // If the answer is not a JSON object this is empty, and the at() calls below throw.
        // GoogleTest reports that as a failure of this test, and the remaining cases do not run.
        auto status = r.object();
        EXPECT_EQ(status.at("kind"), "Status") << c.what;
        EXPECT_EQ(status.at("status"), "Failure") << c.what;
        EXPECT_EQ(status.at("code"), c.code) << c.what;
        const std::string message(status.at("message").as_string());
        // Most cases leave the wording open; where a part is given, it may stand anywhere in the
        // message.
        if (!c.message_part.empty()) {
            EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
        }
        // The 400 cases are malformed quantities such as "1.5.0" or "10 Mi". They are refused
        // before field validation has causes to list, so the checks on details do not apply to
        // them.
        if (c.code != 422) continue;
        EXPECT_EQ(status.at("reason"), "Invalid") << c.what;
        const auto& details = status.at("details").as_object();
        EXPECT_EQ(details.at("name"), name) << c.what;
        EXPECT_EQ(std::string(body.at("kind").as_string()), std::string(details.at("kind").as_string())) << c.what;
        // Only the start is compared, which leaves open what the server writes after the kind,
        // such as a group.
        EXPECT_TRUE(message.starts_with(std::string(details.at("kind").as_string()))) << c.what << ": " << message;
        // One cause has to carry both the field and the reason; a field from one cause and a
        // reason from another do not count. Further causes are allowed, since one edit can break
        // several rules.
        bool named = false;
        for (const auto& cause : details.at("causes").as_array()) {
            const auto& o = cause.as_object();
            const auto* field = o.if_contains("field");
            // A cause without a field counts as "", the form the two SojuBouncer name cases expect
            // because their rule concerns the object as a whole.
            if ((field ? std::string(field->as_string()) : std::string{}) == c.field &&
                o.at("reason") == json::value(c.cause_reason))
                named = true;
        }
        // The full body is printed, so a wrong path or reason can be read off the causes that did
        // come.
        EXPECT_TRUE(named) << c.what << ": no " << c.cause_reason << " cause for '" << c.field << "' in " << r.body;
    }

    // Status writes of a custom kind are checked against the status schema.
    ASSERT_EQ(create(bouncers, bouncer).status, 201);
    // All of these patch the one SojuBouncer created just above. The name b1 was still free for it
    // because the loop before renamed its own objects.
    struct StatusCase {
        const char* what;
        const char* status;
        int code;
        // Left empty for the accepted case, where it is not read.
        std::string field{};
    } status_cases[] = {
        {"a Ready condition",
         R"({"observedGeneration":1,"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2027-01-01T00:00:00Z"}]})",
         200},
        {"status Maybe", R"({"conditions":[{"type":"Ready","status":"Maybe"}]})", 422, "status.conditions[0].status"},
        {"two Ready conditions",
         R"({"conditions":[{"type":"Ready","status":"True"},{"type":"Ready","status":"False"}]})", 422,
         "status.conditions[1]"},
        {"a condition without type", R"({"conditions":[{"status":"True"}]})", 422, "status.conditions[0].type"},
        {"a time that is no date-time",
         R"({"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"yesterday"}]})", 422,
         "status.conditions[0].lastTransitionTime"},
    };
    // Cases share the object but not their conditions: a merge patch replaces a list as a whole,
    // so the accepted Ready condition of the first case does not linger in the next one.
    for (const auto& c : status_cases) {
        // A merge patch, so that the list arrives as written: an apply refuses repeated keys itself.
        auto r = request(config, "PATCH", bouncers + "/b1/status",
                         json::serialize(json::object{{"status", json::parse(c.status)}}),
                         RequestOptions{"application/merge-patch+json", std::nullopt});
        EXPECT_EQ(r.status, c.code) << c.what << ": " << r.body;
        if (c.code == 422) {
            // Searches the raw text, so it relies on the server writing JSON without spaces around
            // the colon. The closing quote makes the match exact: "status.conditions[1]" would not
            // be met by a longer path below it. The reason of the cause is not compared here.
            EXPECT_NE(r.body.find("\"field\":\"" + c.field + "\""), std::string::npos) << c.what << ": " << r.body;
        }
    }
}

// Follows two unknown fields through the three fieldValidation behaviours, then checks that a
// schema default is filled in. The create without a query parameter shows what is stored; the
// other two show how the answer changes.
TEST_F(Validation, custom_resources_are_pruned_and_defaulted_by_their_schema) {
    // The unknown fields sit at two depths, one directly in spec and one inside a list element, so
    // pruning has to descend into arrays to drop both.
    auto extra = edited(edited(bouncer, "/spec/network", "libera"), "/spec/listeners/0/port", 6697);
    auto r = create(bouncers, extra);
    ASSERT_EQ(r.status, 201) << r.body;
    // Kept in a named variable because object() returns by value, and spec below refers into it.
    const auto created = r.object();
    const auto& spec = created.at("spec").as_object();
    EXPECT_FALSE(spec.contains("network"));
    // The listener itself must survive: at(0) throws if the whole element was dropped along with
    // its unknown field.
    EXPECT_FALSE(spec.at("listeners").at(0).as_object().contains("port"));
    // Under x-kubernetes-preserve-unknown-fields everything stays.
    EXPECT_EQ(spec.at("owner"), json::parse(R"({"id":7,"tags":["a"]})"));
    // A real server's default is to warn of what it dropped; Strict refuses it; Ignore is silent.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{R"(299 - "unknown field \"spec.listeners[0].port\"")",
                                                    R"(299 - "unknown field \"spec.network\"")"}));
    // A new name, since b1 is taken by the create above and the answer should depend on the
    // unknown fields alone. The same goes for b3 below.
    auto strict = create(bouncers, edited(extra, "/metadata/name", "b2"), "?fieldValidation=Strict");
    // Code 400, not 422: unknown fields under Strict count as a decoding error, so they never get
    // as far as the schema's own checks.
    EXPECT_EQ(strict.status, 400);
    // Compared in full, so both fields have to be listed in one message, in the same order as the
    // warnings above.
    EXPECT_EQ(strict.object().at("message"),
              R"(strict decoding error: unknown field "spec.listeners[0].port", unknown field "spec.network")");
    auto ignored = create(bouncers, edited(extra, "/metadata/name", "b3"), "?fieldValidation=Ignore");
    EXPECT_EQ(ignored.status, 201);
    // Success alone would not tell Ignore from the default, which also creates the object; the
    // missing warnings do.
    EXPECT_TRUE(ignored.warnings.empty());

    // A schema default fills in what was left out.
    auto routed = create(routes, edited(route, "/spec/wildcardPolicy"));
    ASSERT_EQ(routed.status, 201) << routed.body;
    // The value was removed from the request, so it can only have come from the server.
    EXPECT_EQ(routed.object().at("spec").at("wildcardPolicy"), "None");
}

// Sends two patches to one stored object that breaks its schema. The first changes metadata only
// and has to pass, or an operator could never take its finalizer off such an object; the second
// changes spec and has to be refused.
TEST_F(Validation, an_update_does_not_trip_over_values_it_leaves_as_they_were) {
    // Stored before the schema required a hostname, as seeding can do.
    auto old = edited(edited(bouncer, "/spec/hostname"), "/metadata/finalizers", json::array{"chat.velmora/cleanup"});
    // put() stores the object without a request, which is what lets it in: the table above shows
    // that a create without spec.hostname is answered with 422.
    ASSERT_TRUE(server.put("sojubouncers", "a", old));
    auto patched = request(config, "PATCH", bouncers + "/b1", R"([{"op":"remove","path":"/metadata/finalizers"}])",
                           RequestOptions{"application/json-patch+json", std::nullopt});
    // The missing hostname is still there after this patch, so a 200 means the old fault was not
    // held against it.
    EXPECT_EQ(patched.status, 200) << patched.body;
    // An edit of what the object asks for is checked in full, unchanged fields included.
    auto changed = request(config, "PATCH", bouncers + "/b1", R"({"spec":{"title":"x"}})",
                           RequestOptions{"application/merge-patch+json", std::nullopt});
    // The patch does not mention hostname, yet a changed spec makes its absence count again.
    EXPECT_EQ(changed.status, 422) << changed.body;
    // Looks for the hostname cause by its text, so that a refusal of title itself would not pass
    // for the expected one.
    EXPECT_NE(changed.body.find("spec.hostname: Required value"), std::string::npos);
}

// Compiles each rule and evaluates it against one shared value. Expected errors belong to
// evaluation here; rules that must already fail to compile have their own test below.
TEST(Cel, evaluates_the_subset_the_crds_use) {
    // Holds a string, an integer, lists, maps and a boolean, so every operator in the table has an
    // operand of the right type as well as of the wrong one.
    const auto self = json::parse(R"({"metadata":{"name":"b1"},"n":3,"s":"abc","list":[1,2,3],"names":["a","b"],
        "map":{"k":"v"},"flag":true})");
    // Some results worth tracing: exists_one(x, x > 1) is false because both 2 and 3 match, not
    // because none does. list[5] is an error, as the last index is 2. An error on the left of ||
    // is absorbed when the right side is true, so "self.missing == 1 || true" gives true.
    struct Case {
        const char* rule;
        // Null is free to stand for an error because each rule in the table yields a boolean when
        // it succeeds.
        json::value want;  // null: an evaluation error
    } cases[] = {
        {"self.metadata.name.size() <= 63 && self.metadata.name.matches('^[a-z]([-a-z0-9]*[a-z0-9])?$')", true},
        {"self.s.matches('^[0-9]+$')", false},
        {"self.s.matches('b')", true},  // unanchored, as RE2's partial match
        {"matches(self.s, '^a')", true},
        {"size(self.list) == 3 && self.map.size() == 1", true},
        {"self.n > 2 && self.n >= 3 && self.n < 4 && self.n <= 3 && self.n != 2", true},
        {"self.s == 'abc' && self.s != \"abd\" && self.flag == true", true},
        {"!self.flag || self.n == 0", false},
        {"has(self.map) && has(self.map.k) && !has(self.map.x)", true},
        {"self.list.all(x, x > 0)", true},
        {"self.list.exists(x, x > 2)", true},
        {"self.list.exists_one(x, x > 1)", false},
        {"self.map.all(k, self.map[k] == 'v')", true},
        {"'a' in self.names && !('c' in self.names) && 'k' in self.map", true},
        {"self.list[0] == 1 && self.names[1] == 'b'", true},
        {"self.n == 3 ? self.s.startsWith('ab') : false", true},
        {"self.s.endsWith('bc') && self.s.contains('b')", true},
        {"self.missing == 1", nullptr},
        {"self.s > 1", nullptr},
        {"has(self.missing) && self.missing == 1", false},  // && decides before the error
        {"self.missing == 1 || true", true},
        {"self.list[5] == 1", nullptr},
    };
    for (const auto& c : cases) {
        auto program = detail::cel::Program::compile(c.rule);
        // Even the rules expected to fail must compile: a missing field or a comparison of a
        // string with a number shows only once there is a value to evaluate. The assertion also
        // guards the use of program on the next line.
        ASSERT_TRUE(program) << c.rule << ": " << program.error();
        auto v = program->evaluate(self);
        if (c.want.is_null()) {
            EXPECT_FALSE(v) << c.rule;
        } else {
            // An unexpected error becomes null here, which equals neither true nor false, so the
            // check fails and prints the error text.
            EXPECT_EQ(v.value_or(nullptr), c.want) << c.rule << ": " << (v ? "" : v.error());
        }
    }
}

// Covers arithmetic, oldSelf, unsupported functions and macros, an invalid regular expression, an
// unfinished expression, an undeclared name, and triple-quoted and unsigned literals. Refusing
// them at compile time lets a CRD that uses one fail to load, where a later error would surface
// only with some object.
TEST(Cel, refuses_what_it_cannot_evaluate_when_compiling) {
    for (const char* rule :
         {"self.n + 1 > 2", "self.n - 1 > 2", "oldSelf.n == self.n", "self.s.lowerAscii() == 'a'", "int(self.s) > 0",
          "self.s.matches('[')", "self.n ==", "self.list.map(x, x)", "self.s == '''a'''", "other == 1", "self.n == 1u"})
        EXPECT_FALSE(detail::cel::Program::compile(rule)) << rule;
}

// Writes small CRDs to a file and loads them one by one. A keyword or rule that was skipped in
// silence would let the tests accept objects that a real cluster refuses, so the loader has to
// stop with an error that says what it cannot handle.
TEST(Crds, a_crd_the_server_cannot_apply_faithfully_does_not_load) {
    const auto crd = [](std::string_view schema) {
        // The fixed head ends at openAPIV3Schema, which is indented by eight spaces. The schema
        // text has to be indented further to nest under it; the cases use ten.
        return std::string(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: things.example.org
spec:
  group: example.org
  scope: Namespaced
  names: {kind: Thing, plural: things, singular: thing}
  versions:
    - name: v1
      served: true
      storage: true
      schema:
        openAPIV3Schema:
)") + std::string(schema);
    };
    struct Case {
        const char* what;
        std::string text;
        // Otherwise a part of the expected error, found anywhere in the loader's text.
        std::string error;  // "" when it loads
    } cases[] = {
        {"a rule in the subset",
         crd("          type: object\n          x-kubernetes-validations:\n            - rule: \"has(self.spec)\"\n"),
         ""},
        {"a rule outside the subset",
         crd("          type: object\n          x-kubernetes-validations:\n            - rule: \"self.spec.n + 1 > "
             "2\"\n"),
         "outside the supported CEL subset"},
        {"a transition rule",
         crd("          type: object\n          x-kubernetes-validations:\n            - rule: \"self == oldSelf\"\n"),
         "outside the supported CEL subset"},
        {"a message expression",
         crd("          type: object\n          x-kubernetes-validations:\n            - rule: \"true\"\n              "
             "messageExpression: \"'x'\"\n"),
         "messageExpression is not supported"},
        {"an unknown keyword", crd("          type: object\n          x-kubernetes-embedded-resource: true\n"),
         "unsupported schema keyword x-kubernetes-embedded-resource"},
        {"a pattern that does not compile", crd("          type: string\n          pattern: '['\n"),
         "pattern does not compile"},
    };
    // The process id keeps test processes that run at the same time from writing to the same file.
    // Within this test one path serves all cases, because opening it for writing truncates what
    // the last case left.
    const auto file = std::filesystem::temp_directory_path() / ("crd-" + std::to_string(::getpid()) + ".yaml");
    for (const auto& c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load_crd reads the file. A named stream would need an explicit close here.
        std::ofstream(file) << c.text;
        auto loaded = detail::load_crd(file);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << c.what << ": " << (loaded ? "" : loaded.error());
        } else {
            // The order matters: error() is read only once loaded is known to hold no value. The
            // failure message makes the same distinction and prints "loaded" when the CRD was
            // wrongly accepted.
            EXPECT_TRUE(!loaded && loaded.error().find(c.error) != std::string::npos)
                << c.what << ": " << (loaded ? "loaded" : loaded.error());
        }
    }
    // Reached even when a case failed, since EXPECT checks do not leave the function.
    std::filesystem::remove(file);
    // The CRDs this server serves all load.
    EXPECT_TRUE(detail::custom_kinds()) << detail::custom_kinds().error();
}

}  // namespace
}  // namespace testing_support::kube
