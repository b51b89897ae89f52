/*
 * Checks how a SojuBouncer resource moves between JSON and C++ structs, and how operator errors
 * read as text. Most cases feed a JSON literal to parse_bouncer and then inspect either the
 * resulting fields or the error. The first also sends its result through to_json and back, which
 * ties the reader and the writer together. The expected strings are compared exactly, so changing
 * a key, a default or an error prefix means changing these tests too.
 */
#include <gtest/gtest.h>

#include "bouncer-operator/src/types.hpp"

namespace bouncer {
namespace {

namespace json = boost::json;

TEST(SojuBouncerJson, a_full_resource_reads_every_field_by_its_written_name) {
    auto value = json::parse(R"({
      "apiVersion": "chat.velmora/v1alpha1", "kind": "SojuBouncer",
      "metadata": {"name": "alice", "namespace": "tenants", "uid": "u-1", "generation": 4,
                   "resourceVersion": "17", "finalizers": ["x/y"],
                   "deletionTimestamp": "2025-01-01T00:00:00Z"},
      "spec": {
        "hostname": "irc.example.org", "hostname_cloak": "cloak.example.org", "title": "Alice",
        "listeners": [{"address": "0.0.0.0:6697", "tls": true},
                      {"address": "[::]:443", "tls": true, "websocket": true}],
        "tls": {"issuer_ref": {"name": "le", "kind": "ClusterIssuer"}, "dns_names": ["a.example.org"]},
        "route": {"host": "a.example.org"},
        "resources": {"requests": {"memory": "64Mi", "cpu": "100m"}, "limits": {"memory": "128Mi"}},
        "auth": {"oauth2_url": "https://id.example.org/token", "secret_ref": "oauth"},
        "owner": {"sub": "u-42"}
      },
      "status": {"observedGeneration": 3,
                 "conditions": [{"type": "Ready", "status": "True", "reason": "Reconciled",
                                 "message": "ok", "lastTransitionTime": "2025-01-01T00:00:00+00:00"}]}
    })");
    auto b = parse_bouncer(value);
    // Stops the test before b is dereferenced below, and prints the parse error as the reason.
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->metadata.name, "alice");
    EXPECT_EQ(b->metadata.namespace_, "tenants");
    EXPECT_EQ(b->metadata.uid, "u-1");
    EXPECT_EQ(b->metadata.generation, 4);
    EXPECT_EQ(b->metadata.deletion_timestamp, "2025-01-01T00:00:00Z");
    EXPECT_EQ(b->metadata.finalizers, std::vector<std::string>{"x/y"});
    const auto& s = b->spec;
    EXPECT_EQ(s.hostname, "irc.example.org");
    EXPECT_EQ(s.hostname_cloak, "cloak.example.org");
    EXPECT_EQ(s.title, "Alice");
    ASSERT_EQ(s.listeners.size(), 2u);
    EXPECT_TRUE(s.listeners[0].tls);
    // The first listener leaves websocket out, so this also shows that an omitted flag reads as
    // false.
    EXPECT_FALSE(s.listeners[0].websocket);
    EXPECT_EQ(s.listeners[1].address, "[::]:443");
    EXPECT_TRUE(s.listeners[1].websocket);
    ASSERT_TRUE(s.tls);
    EXPECT_EQ(s.tls->issuer_ref.kind, "ClusterIssuer");
    EXPECT_EQ(s.tls->dns_names, std::vector<std::string>{"a.example.org"});
    EXPECT_EQ(s.route->host, "a.example.org");
    EXPECT_EQ(s.resources->requests->cpu, "100m");
    EXPECT_EQ(s.resources->limits->memory, "128Mi");
    // The limits give memory alone. The cpu limit stays absent and is not filled in from the 100m
    // request.
    EXPECT_FALSE(s.resources->limits->cpu);
    EXPECT_EQ(s.auth->secret_ref, "oauth");
    // The owner is kept as a JSON value rather than mapped to a struct, so it is compared with a
    // parsed literal. The next test gives a plain string there and is accepted as well.
    EXPECT_EQ(*s.owner, json::parse(R"({"sub": "u-42"})"));
    ASSERT_TRUE(b->status);
    EXPECT_EQ(b->status->observed_generation, 3);
    ASSERT_EQ(b->status->conditions.size(), 1u);
    EXPECT_EQ(b->status->conditions[0].type_, "Ready");
    EXPECT_EQ(b->status->conditions[0].last_transition_time, "2025-01-01T00:00:00+00:00");

    // Written back, it reads the same.
    auto again = parse_bouncer(to_json(*b));
    ASSERT_TRUE(again) << again.error().text();
    // Both sides are turned into JSON, so one comparison covers the spec, metadata and status
    // together.
    EXPECT_EQ(to_json(*again), to_json(*b));
}

// Covers a minimal resource: a name, a hostname, an explicit null and an owner. Optional blocks
// that are left out stay absent, while a missing listeners key is replaced by one default
// listener.
TEST(SojuBouncerJson, what_the_web_front_end_writes_is_enough_and_takes_the_defaults) {
    auto b = parse_bouncer(json::parse(R"({"metadata": {"name": "a"},
      "spec": {"hostname": "h", "hostname_cloak": null, "owner": "someone"}})"));
    ASSERT_TRUE(b) << b.error().text();
    // An explicit null counts as absent, just like a key that is not there.
    EXPECT_FALSE(b->spec.hostname_cloak);
    EXPECT_FALSE(b->spec.title || b->spec.tls || b->spec.route || b->spec.resources || b->spec.auth);
    ASSERT_EQ(b->spec.listeners.size(), 1u);
    // The default is a plain listener on port 6667, with TLS and websocket both off.
    EXPECT_EQ(b->spec.listeners[0].address, "0.0.0.0:6667");
    EXPECT_FALSE(b->spec.listeners[0].tls || b->spec.listeners[0].websocket);
    EXPECT_FALSE(b->status);
    EXPECT_FALSE(b->metadata.generation);

    // An explicit empty list is the resource's own choice, not the default.
    auto empty = parse_bouncer(json::parse(R"({"spec": {"hostname": "h", "listeners": []}})"));
    // This input has no metadata either, so parsing succeeds without it; hostname is the one field
    // both inputs here supply in spec.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->spec.listeners.empty());
}

TEST(SojuBouncerJson, bad_shapes_are_refused_naming_the_field) {
    // One refused input with the kind of error and the exact text it must produce. A required key
    // that is not there gives MissingField and "invalid input: " plus the path; a value of the
    // wrong type gives "invalid json: " plus the path and the expected type.
    struct Case {
        const char* json;
        bool missing;  // MissingField rather than Serialization
        const char* text;
    };
    // Paths run from the resource root and count list elements from zero. For example, a sole
    // listener without an address is reported as spec.listeners[0].address, and a hostname of 7 is
    // present but of the wrong type, so its missing flag is false.
    const Case cases[] = {
        {R"([])", false, "invalid json: a SojuBouncer must be an object"},
        {R"({"metadata": {}})", true, "invalid input: spec"},
        {R"({"spec": {}})", true, "invalid input: spec.hostname"},
        {R"({"spec": {"hostname": 7}})", false, "invalid json: spec.hostname must be a string"},
        {R"({"spec": {"hostname": "h", "listeners": {}}})", false, "invalid json: spec.listeners must be a list"},
        {R"({"spec": {"hostname": "h", "listeners": [{"tls": true}]}})", true,
         "invalid input: spec.listeners[0].address"},
        {R"({"spec": {"hostname": "h", "listeners": [{"address": "x", "tls": "yes"}]}})", false,
         "invalid json: spec.listeners[0].tls must be true or false"},
        {R"({"spec": {"hostname": "h", "tls": {"dns_names": []}}})", true, "invalid input: spec.tls.issuer_ref"},
        {R"({"spec": {"hostname": "h", "tls": {"issuer_ref": {"name": "n", "kind": "k"}, "dns_names": [1]}}})", false,
         "invalid json: spec.tls.dns_names[0] must be a string"},
        {R"({"spec": {"hostname": "h", "auth": {"secret_ref": "s"}}})", true, "invalid input: spec.auth.oauth2_url"},
        {R"({"spec": {"hostname": "h", "resources": {"limits": {"cpu": []}}}})", false,
         "invalid json: spec.resources.limits.cpu must be a quantity"},
        {R"({"metadata": {"generation": "1"}, "spec": {"hostname": "h"}})", false,
         "invalid json: metadata.generation must be an integer"},
    };
    for (const auto& c : cases) {
        auto b = parse_bouncer(json::parse(c.json));
        // Ends the test if a bad input is accepted, since the checks below need an error to read.
        // The JSON is printed to show which row failed.
        ASSERT_FALSE(b) << c.json;
        EXPECT_EQ(b.error().is<Error::MissingField>(), c.missing) << c.json;
        EXPECT_EQ(b.error().text(), c.text) << c.json;
    }
}

// Quantities may be written as a JSON number or a string, and both end up as text: the number 2
// becomes "2". Other shapes are refused, as the cpu list in the table above shows.
TEST(SojuBouncerJson, a_numeric_quantity_is_kept_as_its_text) {
    auto b = parse_bouncer(json::parse(R"({"spec": {"hostname": "h", "resources": {"requests": {"cpu": 2}}}})"));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->spec.resources->requests->cpu, "2");
}

TEST(SojuBouncerJson, status_follows_the_kubernetes_condition_conventions) {
    // The condition's values are given by position: type, status, reason, message, transition
    // time. All are strings, so reordering those members could still compile while putting values
    // under the wrong keys.
    SojuBouncerStatus status{
        .conditions = {{"Ready", "False", "Error", "m", "2025-06-01T08:30:15.250+00:00"}},
        .observed_generation = 2,
    };
    // The whole text is compared, which fixes the key order as well as the camelCase names and the
    // written form of type_ as "type".
    EXPECT_EQ(json::serialize(to_json(status)),
              R"({"conditions":[{"type":"Ready","status":"False","reason":"Error","message":"m",)"
              R"("lastTransitionTime":"2025-06-01T08:30:15.250+00:00"}],"observedGeneration":2})");
    // An unset generation drops the key altogether instead of writing null.
    status.observed_generation.reset();
    EXPECT_FALSE(to_json(status).contains("observedGeneration"));
}

TEST(OperatorError, texts_name_the_failing_layer_and_keep_the_cause) {
    auto kube = Error::kube(platform::kube::Error{404, "NotFound", R"(secrets "a-db" not found)"});
    // The text is built from the message; the 404 code and the "NotFound" reason do not appear in
    // it.
    EXPECT_EQ(kube.text(), R"(kubernetes api error: secrets "a-db" not found)");
    EXPECT_TRUE(kube.is<Error::Kube>());
    EXPECT_EQ(Error::db("connection refused").text(), "database error: connection refused");
    EXPECT_EQ(Error::missing_field("metadata.namespace").text(), "invalid input: metadata.namespace");
    EXPECT_EQ(Error::serialization("x").text(), "invalid json: x");

    // The finalizer step's failure is kept whole: the handler's own error stays reachable
    // and keeps its own text inside the wrapping.
    auto apply = Error::finalizer(FinalizerFailure(FinalizerFailure::ApplyFailed{Error::db("boom")}));
    EXPECT_TRUE(apply.is<Error::Finalizer>());
    // The finalizer layer adds no prefix of its own at the outside: the step's wording comes
    // first, then the handler error's full text, including its "database error: " prefix.
    EXPECT_EQ(apply.text(), "failed to apply object: database error: boom");
    // Both pointers are checked before the next line follows them.
    ASSERT_TRUE(apply.finalizer_failure() && apply.finalizer_failure()->handler_error());
    EXPECT_TRUE(apply.finalizer_failure()->handler_error()->is<Error::Db>());
    auto copy = apply;
    // Compares pointers, not contents: a copied error refers to the same failure object as the
    // error it was copied from.
    EXPECT_EQ(copy.finalizer_failure(), apply.finalizer_failure());
    // The inner Kubernetes error is taken out of the operator error first, so the result has no
    // "kubernetes api error: " between the step's wording and the message.
    EXPECT_EQ(Error::finalizer(
                  FinalizerFailure(FinalizerFailure::AddFinalizerFailed{std::get<Error::Kube>(kube.cause).error}))
                  .text(),
              R"(failed to add finalizer: secrets "a-db" not found)");
    EXPECT_EQ(Error::finalizer(FinalizerFailure(FinalizerFailure::UnnamedObject{})).text(), "object has no name");
    // An error of another kind yields a null pointer, so callers can test for a finalizer failure
    // without checking the kind first.
    EXPECT_EQ(Error::missing_field("x").finalizer_failure(), nullptr);
}

}  // namespace
}  // namespace bouncer
