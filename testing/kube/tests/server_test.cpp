/*
 * Drives a FakeApiServer over HTTP as a client would and compares its answers with its stored
 * state, which tests also read and write in process through get, put and list. A typical test
 * sends a write, then checks the status code, the returned object and its metadata. Three
 * bookkeeping fields tie the tests together: managedFields decides who may change or drop a field,
 * resourceVersion moves when something is stored and is where a watch starts, and generation
 * counts changes to the desired state. Watch tests depend on order, since a stream is read event
 * by event.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/kube/fake_api_server.hpp"
#include "testing/kube/tests/test_client.hpp"

namespace testing_support::kube {
namespace {

using test::request;
using test::RequestOptions;
using test::Response;
using test::WatchStream;
namespace json = boost::json;

constexpr std::string_view apply_type = "application/apply-patch+yaml";
constexpr std::string_view json_patch_type = "application/json-patch+json";
constexpr std::string_view merge_patch_type = "application/merge-patch+json";

const std::string bouncers = "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers";
const std::string deployments = "/apis/apps/v1/namespaces/a/deployments";
const std::string secrets = "/api/v1/namespaces/a/secrets";

json::object parse(std::string_view text) { return json::parse(text).as_object(); }

std::string str(const json::value& v) { return std::string(v.as_string()); }

// Returns a reference into its argument. With a temporary argument it is valid only until the end
// of the full expression, so name the object before keeping the reference.
const json::object& meta(const json::object& o) { return o.at("metadata").as_object(); }

// Gives the apiVersion and kind that an apply must carry, plus a name that has to match the one in
// the path. The spec is not checked here, so tests can pass incomplete or unusual ones.
json::object bouncer(std::string_view name, std::string_view spec_json) {
    auto o = parse(R"({"apiVersion":"chat.velmora/v1alpha1","kind":"SojuBouncer","metadata":{}})");
    o["metadata"].as_object()["name"] = name;
    o["spec"] = json::parse(spec_json);
    return o;
}

// A deployment that the server accepts: the selector matches the template's labels and the
// container has an image. Refusal tests start from it and break one of these.
json::object deployment(std::string_view name, int replicas) {
    auto o = parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{},
        "spec":{"selector":{"matchLabels":{"app":"web"}},
                "template":{"metadata":{"labels":{"app":"web"}},
                            "spec":{"containers":[{"name":"soju","image":"soju:1"}]}}}})");
    o["metadata"].as_object()["name"] = name;
    o["spec"].as_object()["replicas"] = replicas;
    return o;
}

// Holds a server started afresh for each test and the client settings to reach it. config is a
// copy, so a test can change its token without changing the server's.
class FakeApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server.start();
        ASSERT_TRUE(started) << started.error().text();
        config = server.client_config();
    }

    // Server-side apply: the fieldManager in the query is the identity under which fields are
    // owned. path must not have a query already, because ?fieldManager= is appended. The body is
    // sent as JSON, which the YAML media type permits.
    Response apply(const std::string& path, const json::object& body, std::string_view manager, bool force = false) {
        return request(config, "PATCH", path + "?fieldManager=" + std::string(manager) + (force ? "&force=true" : ""),
                       json::serialize(body), RequestOptions{std::string(apply_type), std::nullopt});
    }
    // Takes the body as raw text, so that a test can send something that is not JSON at all. No
    // field manager is named.
    Response patch(const std::string& path, std::string_view type, std::string_view body) {
        return request(config, "PATCH", path, std::string(body), RequestOptions{std::string(type), std::nullopt});
    }
    Response get(const std::string& path) { return request(config, "GET", path); }

    FakeApiServer server;
    ClientConfig config;
};

TEST_F(FakeApi, missing_objects_and_unknown_paths_answer_not_found_statuses) {
    auto r = get(secrets + "/a-db");
    EXPECT_EQ(r.status, 404);
    // Compared as text, which also fixes the order of the members. A core resource has no group in
    // details and is called plain secrets; the deployment below is deployments.apps and carries
    // its group.
    EXPECT_EQ(
        r.body,
        R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"secrets \"a-db\" not found","reason":"NotFound","details":{"name":"a-db","kind":"secrets"},"code":404})");

    auto d = get(deployments + "/web").object();
    EXPECT_EQ(str(d.at("message")), "deployments.apps \"web\" not found");
    EXPECT_EQ(str(d.at("details").at("group")), "apps");

    // Covers a resource and a version that are not served, subresources a secret does not have, a
    // path outside the API and a trailing slash. They answer with the same reason as a missing
    // object, in a Status body.
    for (const char* path : {"/api/v1/namespaces/a/configmaps/x", "/apis/chat.velmora/v1/namespaces/a/sojubouncers/x",
                             "/api/v1/namespaces/a/secrets/x/status", "/api/v1/namespaces/a/secrets/x/scale",
                             "/healthz", "/api/v1/namespaces/a/secrets/x/"}) {
        auto u = get(path);
        EXPECT_EQ(u.status, 404) << path;
        EXPECT_EQ(str(u.object().at("reason")), "NotFound") << path;
    }
}

TEST_F(FakeApi, requests_without_the_right_bearer_token_are_refused) {
    // An empty optional, as other calls pass it, leaves the token of config in use; the two values
    // here replace it, one with an empty token and one with a wrong one.
    for (std::optional<std::string> token : {std::optional<std::string>(""), std::optional<std::string>("wrong")}) {
        auto r = request(config, "GET", secrets, {}, RequestOptions{"", token});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(
            r.body,
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})");
    }
    // Takes effect on the running server at once: config still has the old token and is refused
    // until it is updated.
    server.set_token("rotated");
    EXPECT_EQ(get(secrets).status, 401);
    config.token = "rotated";
    EXPECT_EQ(get(secrets).status, 200);
}

TEST_F(FakeApi, apply_creates_then_updates_and_records_its_manager) {
    // A null sets nothing and is owned by nobody.
    auto created = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera","title":"ann","away":null})"), "op");
    ASSERT_EQ(created.status, 201) << created.body;
    auto obj = created.object();
    EXPECT_EQ(obj.at("spec"), json::parse(R"({"hostname":"libera","title":"ann"})"));
    EXPECT_EQ(str(meta(obj).at("namespace")), "a");
    EXPECT_FALSE(str(meta(obj).at("uid")).empty());
    EXPECT_FALSE(str(meta(obj).at("creationTimestamp")).empty());
    EXPECT_EQ(meta(obj).at("generation").as_int64(), 1);
    const auto& entry = meta(obj).at("managedFields").as_array().at(0).as_object();
    EXPECT_EQ(str(entry.at("manager")), "op");
    EXPECT_EQ(str(entry.at("operation")), "Apply");
    EXPECT_EQ(str(entry.at("apiVersion")), "chat.velmora/v1alpha1");
    EXPECT_EQ(str(entry.at("fieldsType")), "FieldsV1");
    // Ownership covers what the manager set under spec; apiVersion, kind and name identify the
    // object and are not listed. A key with f: is a field, and an empty object marks a leaf.
    EXPECT_EQ(json::serialize(entry.at("fieldsV1")), R"({"f:spec":{"f:hostname":{},"f:title":{}}})");
    EXPECT_FALSE(entry.contains("subresource"));

    // The same path and manager now answer 200, not 201. The uid stays, as this is the same
    // object, and the changed title raises the generation from 1 to 2.
    auto updated = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera","title":"bea"})"), "op");
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(str(updated.object().at("spec").at("title")), "bea");
    EXPECT_EQ(meta(updated.object()).at("uid"), meta(obj).at("uid"));
    EXPECT_EQ(meta(updated.object()).at("generation").as_int64(), 2);
    EXPECT_EQ(*server.get("sojubouncers", "a", "b1"), updated.object());
}

// What a manager sends is its full intent: a field it owned and no longer sends is removed unless
// another manager owns it too. Here op drops tier and hostname_cloak, which go, while the owner
// values of ops-tool stay though op does not mention them.
TEST_F(FakeApi, apply_removes_what_the_manager_dropped_and_keeps_what_others_own) {
    auto first = bouncer("b1", R"({"hostname":"libera","title":"ann","hostname_cloak":"Ann"})");
    first["metadata"].as_object()["labels"] = parse(R"({"team":"x","tier":"1"})");
    ASSERT_EQ(apply(bouncers + "/b1", first, "op").status, 201);
    // Leaves out hostname, which the schema requires. That passes because the object is checked
    // after merging, and op's value is there.
    auto other = bouncer("b1", R"({"owner":"hi"})");
    other["metadata"].as_object()["labels"] = parse(R"({"owner":"ops"})");
    ASSERT_EQ(apply(bouncers + "/b1", other, "ops-tool").status, 200);

    auto second = bouncer("b1", R"({"hostname":"libera","title":"ann"})");
    second["metadata"].as_object()["labels"] = parse(R"({"team":"x"})");
    auto r = apply(bouncers + "/b1", second, "op");
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = r.object();
    EXPECT_EQ(o.at("spec"), json::parse(R"({"hostname":"libera","title":"ann","owner":"hi"})"));
    EXPECT_EQ(meta(o).at("labels"), json::parse(R"({"team":"x","owner":"ops"})"));

    // A field both managers applied with the same value is shared: it stays while either holds it.
    ASSERT_EQ(apply(bouncers + "/b1", bouncer("b1", R"({"owner":"hi","title":"ann"})"), "ops-tool").status, 200);
    // op stops sending title, but ops-tool applied it with the same value just before, so it
    // remains; owner remains because op does not own it.
    o = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera"})"), "op").object();
    EXPECT_EQ(o.at("spec"), json::parse(R"({"hostname":"libera","title":"ann","owner":"hi"})"));
}

TEST_F(FakeApi, apply_over_another_managers_value_conflicts_unless_forced) {
    ASSERT_EQ(apply(deployments + "/web", deployment("web", 1), "op").status, 201);
    // Carries nothing in spec but replicas, so the one field that differs from op's value is the
    // one conflict reported: 3 against 1.
    auto scale =
        parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"},"spec":{"replicas":3}})");

    auto refused = apply(deployments + "/web", scale, "autoscaler");
    ASSERT_EQ(refused.status, 409);
    auto s = refused.object();
    EXPECT_EQ(str(s.at("reason")), "Conflict");
    EXPECT_EQ(str(s.at("message")), "Apply failed with 1 conflict: conflict with \"op\" using apps/v1: .spec.replicas");
    EXPECT_EQ(str(s.at("details").at("causes").at(0).at("field")), ".spec.replicas");
    EXPECT_EQ(server.get("deployments", "a", "web")->at("spec").at("replicas").as_int64(), 1);

    // Forcing takes the field away from op as well as setting it, which the next steps depend on.
    auto forced = apply(deployments + "/web", scale, "autoscaler", true);
    ASSERT_EQ(forced.status, 200) << forced.body;
    EXPECT_EQ(forced.object().at("spec").at("replicas").as_int64(), 3);

    // Ownership moved: now the first manager conflicts, and dropping the field keeps it.
    EXPECT_EQ(apply(deployments + "/web", deployment("web", 1), "op").status, 409);
    // op no longer owns replicas, so leaving it out neither conflicts nor removes the value: 3
    // stays. Had op still been the sole owner, the field would have gone.
    auto without = deployment("web", 1);
    without["spec"].as_object().erase("replicas");
    auto kept = apply(deployments + "/web", without, "op");
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.object().at("spec").at("replicas").as_int64(), 3);
}

TEST_F(FakeApi, keyed_lists_and_finalizers_merge_item_by_item_between_managers) {
    ASSERT_EQ(apply(deployments + "/web", deployment("web", 1), "op").status, 201);
    auto sidecar =
        parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","finalizers":["b.io/x"]},
        "spec":{"template":{"spec":{"containers":[{"name":"proxy","image":"proxy:2"}]}}}})");
    ASSERT_EQ(apply(deployments + "/web", sidecar, "mesh").status, 200);
    auto mine = deployment("web", 1);
    mine["metadata"].as_object()["finalizers"] = json::array{"a.io/y"};
    auto& containers = mine["spec"].as_object()["template"].as_object()["spec"].as_object()["containers"].as_array();
    containers[0].as_object()["image"] = "soju:2";
    auto r = apply(deployments + "/web", mine, "op");
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = r.object();
    // op's list does not mention proxy, yet the item stays, because mesh owns it; containers are
    // matched by name and soju stays first. Finalizers merge as a set: the stored b.io/x comes
    // first and a.io/y is appended.
    EXPECT_EQ(o.at("spec").at("template").at("spec").at("containers"),
              json::parse(R"([{"name":"soju","image":"soju:2"},{"name":"proxy","image":"proxy:2"}])"));
    EXPECT_EQ(meta(o).at("finalizers"), json::parse(R"(["b.io/x","a.io/y"])"));

    // Dropping its own items removes only those.
    sidecar["metadata"].as_object().erase("finalizers");
    // mesh now sends replicas alone, and with op's value of 1, so this is no conflict. The proxy
    // container and the finalizer that mesh owned are no longer sent and are removed.
    sidecar["spec"] = parse(R"({"replicas":1})");
    o = apply(deployments + "/web", sidecar, "mesh").object();
    EXPECT_EQ(o.at("spec").at("template").at("spec").at("containers"),
              json::parse(R"([{"name":"soju","image":"soju:2"}])"));
    EXPECT_EQ(meta(o).at("finalizers"), json::parse(R"(["a.io/y"])"));

    // Items of a keyed list must be told apart by their key.
    auto twice = deployment("web", 1);
    twice["spec"].as_object()["template"].as_object()["spec"].as_object()["containers"] =
        json::parse(R"([{"name":"soju","image":"a"},{"name":"soju","image":"b"}])");
    EXPECT_EQ(apply(deployments + "/web", twice, "op").status, 422);
}

TEST_F(FakeApi, status_and_main_writes_stay_apart_and_generation_counts_only_spec) {
    auto b = bouncer("b1", R"({"hostname":"libera"})");
    // A main write ignores status, so the created object has none; the write to /status below
    // ignores the spec in turn, so its hostname does not arrive.
    b["status"] = parse(R"({"phase":"ignored"})");
    auto created = apply(bouncers + "/b1", b, "op").object();
    EXPECT_FALSE(created.contains("status"));
    EXPECT_EQ(meta(created).at("generation").as_int64(), 1);

    auto status_body = bouncer("b1", R"({"hostname":"changed"})");
    status_body["status"] = parse(R"({"observedGeneration":1,"conditions":[{"type":"Ready","status":"True"}]})");
    auto st = apply(bouncers + "/b1/status", status_body, "op");
    ASSERT_EQ(st.status, 200) << st.body;
    auto o = st.object();
    EXPECT_EQ(str(o.at("spec").at("hostname")), "libera");
    EXPECT_EQ(str(o.at("status").at("conditions").at(0).at("type")), "Ready");
    EXPECT_EQ(meta(o).at("generation").as_int64(), 1);
    // The entry for the status write is found by its subresource member, which the entry for the
    // main write lacks. The flag fails the test when no such entry exists, where the loop alone
    // would pass.
    bool status_entry = false;
    for (const auto& e : meta(o).at("managedFields").as_array())
        if (e.as_object().contains("subresource")) {
            status_entry = true;
            EXPECT_EQ(str(e.at("subresource")), "status");
            // Conditions are keyed by type, so the item is owned under k: with its type, and the
            // dot stands for the item itself.
            EXPECT_EQ(
                json::serialize(e.at("fieldsV1")),
                R"({"f:status":{"f:conditions":{"k:{\"type\":\"Ready\"}":{".":{},"f:status":{},"f:type":{}}},"f:observedGeneration":{}}})");
        }
    EXPECT_TRUE(status_entry);

    // Labels and finalizers are metadata: the generation stays; status survives main writes.
    auto labelled = bouncer("b1", R"({"hostname":"libera"})");
    labelled["metadata"].as_object()["labels"] = parse(R"({"a":"b"})");
    labelled["metadata"].as_object()["finalizers"] = json::array{"chat.velmora/cleanup"};
    o = apply(bouncers + "/b1", labelled, "op").object();
    EXPECT_EQ(meta(o).at("generation").as_int64(), 1);
    EXPECT_TRUE(o.contains("status"));

    labelled["spec"].as_object()["hostname"] = "oftc";
    o = apply(bouncers + "/b1", labelled, "op").object();
    EXPECT_EQ(meta(o).at("generation").as_int64(), 2);
    EXPECT_TRUE(o.contains("status"));

    // The status subresource cannot create.
    auto missing = apply(bouncers + "/b2/status", bouncer("b2", R"({"hostname":"h"})"), "op");
    EXPECT_EQ(missing.status, 404);
}

TEST_F(FakeApi, create_and_replace_record_an_update_manager_and_keep_status_apart) {
    // The name is erased rather than left empty, so the server has to make one from generateName:
    // b- and five more characters, seven in all.
    auto body = bouncer("", R"({"hostname":"libera"})");
    body["metadata"].as_object().erase("name");
    body["metadata"].as_object()["generateName"] = "b-";
    auto created = request(config, "POST", bouncers + "?fieldManager=kubectl", json::serialize(body),
                           RequestOptions{"application/json", std::nullopt});
    ASSERT_EQ(created.status, 201) << created.body;
    auto obj = created.object();
    auto name = str(meta(obj).at("name"));
    EXPECT_TRUE(name.starts_with("b-") && name.size() == 7) << name;
    const auto& entry = meta(obj).at("managedFields").at(0);
    EXPECT_EQ(str(entry.at("manager")), "kubectl");
    EXPECT_EQ(str(entry.at("operation")), "Update");

    // PUT replaces the object but not its status; PUT to /status the reverse.
    obj["spec"] = json::parse(R"({"hostname":"oftc"})");
    // Sent to the main path and expected to be dropped. obj still has the resourceVersion of the
    // create, which is current, so the PUT is accepted.
    obj["status"] = json::parse(R"({"observedGeneration":7})");
    auto replaced = request(config, "PUT", bouncers + "/" + name, json::serialize(obj),
                            RequestOptions{"application/json", std::nullopt});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(str(replaced.object().at("spec").at("hostname")), "oftc");
    EXPECT_FALSE(replaced.object().contains("status"));
    EXPECT_EQ(meta(replaced.object()).at("generation").as_int64(), 2);

    // obj has to be taken anew: the PUT changed the resourceVersion, and sending the old one again
    // would be refused with 409 as stale.
    obj = replaced.object();
    obj["spec"] = json::parse(R"({"hostname":"ignored"})");
    obj["status"] = json::parse(R"({"observedGeneration":7})");
    auto status = request(config, "PUT", bouncers + "/" + name + "/status", json::serialize(obj),
                          RequestOptions{"application/json", std::nullopt});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(str(status.object().at("spec").at("hostname")), "oftc");
    EXPECT_EQ(status.object().at("status").at("observedGeneration").as_int64(), 7);
    EXPECT_EQ(meta(status.object()).at("generation").as_int64(), 2);
}

TEST_F(FakeApi, resource_version_changes_only_when_the_object_changes) {
    auto a = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera"})"), "op").object();
    // Applying the same body again stores nothing: neither the resourceVersion nor the
    // managedFields entry differs from the first answer.
    auto again = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera"})"), "op").object();
    EXPECT_EQ(meta(again).at("resourceVersion"), meta(a).at("resourceVersion"));
    EXPECT_EQ(meta(again).at("managedFields"), meta(a).at("managedFields"));

    // Versions are shared by the objects of the server: writing b2 moves the version on, and the
    // next write to b1 gets one that differs from both earlier ones.
    auto rv_before = server.resource_version();
    auto other = apply(bouncers + "/b2", bouncer("b2", R"({"hostname":"oftc"})"), "op").object();
    EXPECT_NE(str(meta(other).at("resourceVersion")), rv_before);

    auto changed = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"oftc"})"), "op").object();
    EXPECT_NE(meta(changed).at("resourceVersion"), meta(a).at("resourceVersion"));
    EXPECT_NE(meta(changed).at("resourceVersion"), meta(other).at("resourceVersion"));

    // A merge patch that sets what is already there is no write either.
    auto same = patch(bouncers + "/b1", merge_patch_type, R"({"spec":{"hostname":"oftc"}})").object();
    EXPECT_EQ(meta(same).at("resourceVersion"), meta(changed).at("resourceVersion"));
}

TEST_F(FakeApi, json_patch_is_all_or_nothing_and_a_failed_test_refuses_it) {
    auto b = bouncer("b1", R"({"hostname":"libera"})");
    b["metadata"].as_object()["finalizers"] = json::array{"x.io/one"};
    auto created = apply(bouncers + "/b1", b, "op").object();

    // The first operation would succeed alone, but the test after it fails, so the labels must not
    // appear: the stored object is compared with the one from before the patch.
    auto refused = patch(bouncers + "/b1", json_patch_type,
                         R"([{"op":"add","path":"/metadata/labels","value":{"a":"b"}},
                             {"op":"test","path":"/metadata/finalizers","value":["x.io/other"]},
                             {"op":"add","path":"/metadata/finalizers/-","value":"chat.velmora/cleanup"}])");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(str(refused.object().at("reason")), "Invalid");
    EXPECT_EQ(*server.get("sojubouncers", "a", "b1"), created);

    auto ok = patch(bouncers + "/b1", json_patch_type,
                    R"([{"op":"test","path":"/metadata/finalizers","value":["x.io/one"]},
                        {"op":"add","path":"/metadata/finalizers/-","value":"chat.velmora/cleanup"}])");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(meta(ok.object()).at("finalizers"), json::parse(R"(["x.io/one","chat.velmora/cleanup"])"));
    EXPECT_EQ(meta(ok.object()).at("generation").as_int64(), 1);

    // Patches that are not well-formed answer 400. A well-formed patch that does not fit the
    // object, like the failed test above or the removal below, answers 422.
    for (const char* bad :
         {R"({"op":"add"})", R"([{"op":"jump","path":"/x"}])", R"([{"op":"add","path":"x","value":1}])", "not json"}) {
        auto r = patch(bouncers + "/b1", json_patch_type, bad);
        EXPECT_EQ(r.status, 400) << bad;
    }
    EXPECT_EQ(patch(bouncers + "/b1", json_patch_type, R"([{"op":"remove","path":"/spec/nothing"}])").status, 422);
    EXPECT_EQ(patch(bouncers + "/nobody", json_patch_type, "[]").status, 404);
}

TEST_F(FakeApi, finalizers_hold_a_deleted_object_until_the_last_one_goes) {
    auto b = bouncer("b1", R"({"hostname":"libera"})");
    b["metadata"].as_object()["finalizers"] = json::array{"chat.velmora/cleanup"};
    auto created = apply(bouncers + "/b1", b, "op").object();
    // Starts after the create, so the first event is the change made by DELETE and not the
    // creation.
    WatchStream watch(config, bouncers + "?watch=1&resourceVersion=" + str(meta(created).at("resourceVersion")));
    ASSERT_EQ(watch.status(), 200);

    // With a finalizer left, DELETE stores a deletionTimestamp and answers with the object, which
    // can still be read. That is an update, so the watch reports MODIFIED.
    auto deleted = request(config, "DELETE", bouncers + "/b1");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    auto o = deleted.object();
    EXPECT_FALSE(str(meta(o).at("deletionTimestamp")).empty());
    EXPECT_EQ(meta(o).at("deletionGracePeriodSeconds").as_int64(), 0);
    EXPECT_EQ(meta(o).at("generation").as_int64(), 2);  // a custom resource counts the deletion
    EXPECT_EQ(get(bouncers + "/b1").status, 200);
    EXPECT_EQ(str(watch.next()->at("type")), "MODIFIED");

    // A second DELETE changes nothing.
    EXPECT_EQ(meta(request(config, "DELETE", bouncers + "/b1").object()).at("resourceVersion"),
              meta(o).at("resourceVersion"));

    auto added = patch(bouncers + "/b1", json_patch_type,
                       R"([{"op":"add","path":"/metadata/finalizers/-","value":"x.io/late"}])");
    EXPECT_EQ(added.status, 422);
    EXPECT_EQ(str(added.object().at("message")),
              "SojuBouncer.chat.velmora \"b1\" is invalid: metadata.finalizers: Forbidden: no new finalizers can be "
              "added if the object is being deleted, found new finalizers []string{\"x.io/late\"}");

    // The test operation guards the removal by index: it makes sure that index 0 is the expected
    // finalizer. Removing the last one deletes the object within this same request, which still
    // answers 200, and the next GET finds nothing.
    auto removed = patch(bouncers + "/b1", json_patch_type,
                         R"([{"op":"test","path":"/metadata/finalizers","value":["chat.velmora/cleanup"]},
                             {"op":"remove","path":"/metadata/finalizers/0"}])");
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(get(bouncers + "/b1").status, 404);
    // The second DELETE and the refused patch stored nothing and so sent no events: the one that
    // follows MODIFIED is DELETED.
    auto gone = watch.next();
    ASSERT_TRUE(gone);
    EXPECT_EQ(str(gone->at("type")), "DELETED");
    EXPECT_EQ(str(gone->at("object").at("metadata").at("name")), "b1");
}

TEST_F(FakeApi, delete_without_finalizers_removes_at_once) {
    // Null metadata members are absent ones, a null deletionTimestamp included.
    ASSERT_TRUE(
        server.put("secrets", "a",
                   parse(R"({"metadata":{"name":"a-db","deletionTimestamp":null,"uid":null},"data":{"k":"dg=="}})")));
    ASSERT_TRUE(server.put("secrets", "a",
                           parse(R"({"metadata":{"name":"a-db","deletionTimestamp":null},"data":{"k":"dg=="}})")));
    // A secret answers a completed delete with a Status, a custom resource with the deleted
    // object, as the bouncer below shows.
    auto s = request(config, "DELETE", secrets + "/a-db");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(str(s.object().at("kind")), "Status");
    EXPECT_EQ(str(s.object().at("status")), "Success");
    EXPECT_FALSE(server.get("secrets", "a", "a-db"));
    EXPECT_EQ(request(config, "DELETE", secrets + "/a-db").status, 404);

    ASSERT_EQ(apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"h"})"), "op").status, 201);
    auto b = request(config, "DELETE", bouncers + "/b1");
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(str(b.object().at("kind")), "SojuBouncer");
    EXPECT_FALSE(server.get("sojubouncers", "a", "b1"));
}

TEST_F(FakeApi, owned_objects_go_with_their_owner) {
    auto owner = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"h"})"), "op").object();
    // Builds a secret whose owner reference names b1. The uid is taken from the created owner, as
    // the server makes it up, and an apply with a reference that lacks it is refused.
    auto owned_by = [&](const char* name, bool finalizer) {
        auto s = parse(R"({"metadata":{"ownerReferences":[{"apiVersion":"chat.velmora/v1alpha1","kind":"SojuBouncer",
                          "name":"b1","controller":true,"blockOwnerDeletion":true}]}})");
        auto& m = s["metadata"].as_object();
        m["name"] = name;
        m["ownerReferences"].as_array()[0].as_object()["uid"] = meta(owner).at("uid");
        if (finalizer) m["finalizers"] = json::array{"x.io/hold"};
        return s;
    };
    ASSERT_TRUE(server.put("secrets", "a", owned_by("b1-db", false)));
    ASSERT_TRUE(server.put("secrets", "a", owned_by("b1-held", true)));
    ASSERT_TRUE(server.put("secrets", "a", parse(R"({"metadata":{"name":"unrelated"}})")));

    // Owned objects are dealt with before the answer arrives, so the checks need no waiting. b1-db
    // goes at once; b1-held has a finalizer and is merely marked as being deleted; the secret
    // without an owner is untouched.
    ASSERT_EQ(request(config, "DELETE", bouncers + "/b1").status, 200);
    EXPECT_FALSE(server.get("secrets", "a", "b1-db"));
    auto held = server.get("secrets", "a", "b1-held");
    ASSERT_TRUE(held);
    EXPECT_TRUE(meta(*held).contains("deletionTimestamp"));
    EXPECT_TRUE(server.get("secrets", "a", "unrelated"));
}

TEST_F(FakeApi, watch_replays_history_streams_changes_and_ends_on_request) {
    auto b1 = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"libera"})"), "op").object();
    // The version right after the create. A watch from here skips the creation and replays what
    // came later, beginning with the change to oftc.
    auto rv1 = str(meta(b1).at("resourceVersion"));
    ASSERT_EQ(apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"oftc"})"), "op").status, 200);
    ASSERT_TRUE(server.put("secrets", "a", parse(R"({"metadata":{"name":"s"}})")));  // another kind: not seen

    WatchStream watch(config, bouncers + "?watch=1&allowWatchBookmarks=true&resourceVersion=" + rv1);
    ASSERT_EQ(watch.status(), 200);
    auto replayed = watch.next();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(str(replayed->at("type")), "MODIFIED");
    EXPECT_EQ(str(replayed->at("object").at("spec").at("hostname")), "oftc");

    // A write in another namespace, made before b3. The next event must be b3, which shows that b2
    // did not reach this watch.
    ASSERT_EQ(apply("/apis/chat.velmora/v1alpha1/namespaces/other/sojubouncers/b2",
                    bouncer("b2", R"({"hostname":"h"})"), "op")
                  .status,
              201);
    ASSERT_EQ(apply(bouncers + "/b3", bouncer("b3", R"({"hostname":"h"})"), "op").status, 201);
    auto added = watch.next();
    ASSERT_TRUE(added);
    EXPECT_EQ(str(added->at("type")), "ADDED");
    EXPECT_EQ(str(added->at("object").at("metadata").at("name")), "b3");

    // A bookmark brings no change, just the server's current resourceVersion, from which a client
    // can resume. This watch asked for them with allowWatchBookmarks.
    server.send_bookmark();
    auto bookmark = watch.next();
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(str(bookmark->at("type")), "BOOKMARK");
    EXPECT_EQ(str(bookmark->at("object").at("metadata").at("resourceVersion")), server.resource_version());
    EXPECT_EQ(str(bookmark->at("object").at("kind")), "SojuBouncer");

    EXPECT_EQ(server.open_watches(), 1u);
    {
        // Without a resourceVersion the stream begins with the objects that exist. Reading one
        // event first ensures that the server has this watch open before it is counted. Leaving
        // the block hangs up.
        WatchStream leaving(config, bouncers + "?watch=1");
        EXPECT_EQ(leaving.next()->at("type"), "ADDED");
        EXPECT_EQ(server.open_watches(), 2u);
    }
    // A client that hangs up is noticed without an event to send.
    for (int i = 0; i < 200 && server.open_watches() != 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 200 times 10 ms, about two seconds, for the server to notice;
    // this line fails if that was not enough.
    EXPECT_EQ(server.open_watches(), 1u);
    // Ends the streams in order, so ended() is true; stopping the server instead cuts them and
    // leaves it false, as the restart test shows.
    server.end_watches();
    EXPECT_TRUE(watch.ended());

    // Every namespace, from "0": the current objects first.
    WatchStream all(config, "/apis/chat.velmora/v1alpha1/sojubouncers?watch=true&resourceVersion=0&timeoutSeconds=1");
    std::vector<std::string> names;
    // next() yields nothing once the stream is over, here after the one second that timeoutSeconds
    // allows.
    while (auto e = all.next()) {
        EXPECT_EQ(str(e->at("type")), "ADDED");
        names.push_back(str(e->at("object").at("metadata").at("name")));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"b1", "b3", "b2"}));  // namespace a first, then other
    EXPECT_TRUE(all.ended());                                        // timeoutSeconds ended it
}

TEST_F(FakeApi, watch_from_a_forgotten_resource_version_answers_expired) {
    auto b1 = apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"h"})"), "op").object();
    // Older than the write to b2, so a watch from here would have to replay that write, and
    // compact_history has dropped it.
    auto rv = str(meta(b1).at("resourceVersion"));
    ASSERT_EQ(apply(bouncers + "/b2", bouncer("b2", R"({"hostname":"h"})"), "op").status, 201);
    server.compact_history();

    WatchStream watch(config, bouncers + "?watch=1&resourceVersion=" + rv);
    // The HTTP status is 200 even so: the expiry comes as an ERROR event inside the stream, with
    // 410 in its object, and the stream then ends.
    ASSERT_EQ(watch.status(), 200);
    auto e = watch.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(str(e->at("type")), "ERROR");
    EXPECT_EQ(e->at("object").at("code").as_int64(), 410);
    EXPECT_EQ(str(e->at("object").at("reason")), "Expired");
    EXPECT_TRUE(watch.ended());

    // From the current version all is well again.
    WatchStream fresh(config, bouncers + "?watch=1&timeoutSeconds=1&resourceVersion=" + server.resource_version());
    // Nothing has changed since the current version, so the stream runs out after a second without
    // an event.
    EXPECT_FALSE(fresh.next());
    EXPECT_TRUE(fresh.ended());
}

TEST_F(FakeApi, a_selective_watch_sees_objects_enter_and_leave_its_selector) {
    WatchStream watch(config,
                      secrets + "?watch=1&labelSelector=app%3Dsoju&resourceVersion=" + server.resource_version());
    auto labelled = [](const char* app) {
        auto s = parse(R"({"metadata":{"name":"s","labels":{}}})");
        s["metadata"].as_object()["labels"].as_object()["app"] = app;
        return s;
    };
    // Three writes give two events. At first the secret does not match app=soju and is not
    // reported; the second write brings it into the selector, reported as ADDED although it
    // already existed; the third takes it out, reported as DELETED although it still exists.
    ASSERT_TRUE(server.put("secrets", "a", labelled("other")));
    ASSERT_TRUE(server.put("secrets", "a", labelled("soju")));
    ASSERT_TRUE(server.put("secrets", "a", labelled("other")));
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i)
        if (auto e = watch.next()) seen.push_back(str(e->at("type")));
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDED", "DELETED"}));
}

TEST_F(FakeApi, a_dry_run_answers_the_outcome_and_stores_nothing) {
    auto r = request(config, "PATCH", bouncers + "/b1?fieldManager=op&dryRun=All",
                     json::serialize(bouncer("b1", R"({"hostname":"h"})")),
                     RequestOptions{std::string(apply_type), std::nullopt});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(str(r.object().at("kind")), "SojuBouncer");
    EXPECT_FALSE(server.get("sojubouncers", "a", "b1"));
    // All is accepted and Some is not. The secret does not exist either, so 400 rather than 404
    // shows that the parameter is refused before the missing object matters.
    EXPECT_EQ(request(config, "DELETE", secrets + "/x?dryRun=Some").status, 400);
}

TEST_F(FakeApi, history_is_bounded) {
    // Four secrets are written and the watch starts after s0, so it needs the events of s1, s2 and
    // s3. The limit keeps two, s1 is lost, and the watch gets ERROR instead of a stream with a
    // gap.
    FakeApiServer small({.tls = false, .history_limit = 2});
    ASSERT_TRUE(small.start());
    auto first = small.put("secrets", "a", parse(R"({"metadata":{"name":"s0"}})"));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(small.put("secrets", "a", parse(R"({"metadata":{"name":"s)" + std::to_string(i) + "\"}}")));
    WatchStream watch(small.client_config(),
                      secrets + "?watch=1&resourceVersion=" + str(meta(*first).at("resourceVersion")));
    EXPECT_EQ(str(watch.next()->at("type")), "ERROR");
}

TEST_F(FakeApi, lists_carry_the_list_kind_and_resource_version_and_honour_selectors) {
    ASSERT_TRUE(server.put("secrets", "a", parse(R"({"metadata":{"name":"one","labels":{"app":"x"}}})")));
    ASSERT_TRUE(server.put("secrets", "a", parse(R"({"metadata":{"name":"two","labels":{"app":"y"}}})")));
    ASSERT_TRUE(server.put("secrets", "b", parse(R"({"metadata":{"name":"three","labels":{"app":"x"}}})")));

    auto l = get(secrets).object();
    EXPECT_EQ(str(l.at("kind")), "SecretList");
    EXPECT_EQ(str(l.at("apiVersion")), "v1");
    EXPECT_EQ(str(l.at("metadata").at("resourceVersion")), server.resource_version());
    ASSERT_EQ(l.at("items").as_array().size(), 2u);
    EXPECT_FALSE(l.at("items").at(0).as_object().contains("kind"));  // built-in kinds leave it off items

    // The queries are URL-encoded: %3D is an equals sign and + a space, so the third row asks for
    // app in (y,z). !app selects objects without the label, and none of the three secrets lacks
    // it.
    struct Case {
        std::string query;
        std::vector<std::string> names;
    } cases[] = {
        {"/api/v1/secrets", {"one", "two", "three"}},
        {"/api/v1/secrets?labelSelector=app%3Dx", {"one", "three"}},
        {"/api/v1/secrets?labelSelector=app+in+(y,z)", {"two"}},
        {"/api/v1/secrets?labelSelector=app!%3Dx", {"two"}},
        {"/api/v1/secrets?labelSelector=!app", {}},
        {"/api/v1/secrets?fieldSelector=metadata.name%3Dtwo", {"two"}},
        {secrets + "?limit=1", {"one"}},
    };
    for (const auto& c : cases) {
        auto r = get(c.query);
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        std::vector<std::string> names;
        auto list = r.object();
        for (const auto& i : list.at("items").as_array()) names.push_back(str(i.at("metadata").at("name")));
        EXPECT_EQ(names, c.names) << c.query;
    }
    // With two secrets and a limit of one, the first page carries a continue token. The second
    // page holds the last item and has no token, which is how a client knows to stop.
    auto page = get(secrets + "?limit=1").object();
    auto rest = get(secrets + "?limit=1&continue=" + str(page.at("metadata").at("continue"))).object();
    EXPECT_EQ(str(rest.at("items").at(0).at("metadata").at("name")), "two");
    EXPECT_FALSE(rest.at("metadata").as_object().contains("continue"));
}

// The variants below start from a valid deployment and have one thing wrong, so that a refusal can
// be traced to it. For the same reason the path, media type and manager in a row have to be right
// unless they are what the row tests.
TEST_F(FakeApi, refuses_what_a_real_api_server_refuses) {
    ASSERT_EQ(apply(deployments + "/web", deployment("web", 1), "op").status, 201);
    auto other_name = deployment("other", 1);
    auto wrong_version = deployment("web", 1);
    wrong_version["apiVersion"] = "apps/v1beta1";
    auto wrong_kind = deployment("web", 1);
    wrong_kind["kind"] = "StatefulSet";
    auto wrong_ns = deployment("web", 1);
    wrong_ns["metadata"].as_object()["namespace"] = "b";
    auto no_kind = deployment("web", 1);
    no_kind.erase("kind");
    auto bad_selector = deployment("web", 1);
    bad_selector["spec"].as_object()["selector"] = parse(R"({"matchLabels":{"app":"other"}})");
    auto bad_label = deployment("web", 1);
    bad_label["metadata"].as_object()["labels"] = parse(R"({"app":"not valid!"})");
    // Its row uses Web_1 in the path too, since a name that differs from the path is another
    // error, with 400.
    auto bad_name = deployment("Web_1", 1);
    auto long_label = deployment("long", 1);
    // One character over the limit of 63 for label values. It goes into both the selector and the
    // template, so that the two still match and the length is the one fault.
    const std::string sixty_four(64, 'a');
    for (auto* labels : {&long_label["spec"].as_object()["selector"].as_object()["matchLabels"],
                         &long_label["spec"].as_object()["template"].as_object()["metadata"].as_object()["labels"]})
        labels->as_object()["app"] = sixty_four;
    auto no_image = deployment("web", 1);
    no_image["spec"].as_object()["template"].as_object()["spec"] = parse(R"({"containers":[{"name":"soju"}]})");

    // Has the field manager in its query already. Rows that test its absence, or send another kind
    // of patch, use the bare path.
    const std::string web = deployments + "/web?fieldManager=op";
    struct Case {
        const char* what;
        std::string method, target, content_type, body;
        int status;
        std::string reason;
    } cases[] = {
        {"name differs from the path", "PATCH", web, std::string(apply_type), json::serialize(other_name), 400,
         "BadRequest"},
        {"apiVersion differs", "PATCH", web, std::string(apply_type), json::serialize(wrong_version), 400,
         "BadRequest"},
        {"kind differs", "PATCH", web, std::string(apply_type), json::serialize(wrong_kind), 400, "BadRequest"},
        {"kind missing", "PATCH", web, std::string(apply_type), json::serialize(no_kind), 400, "BadRequest"},
        {"namespace differs", "PATCH", web, std::string(apply_type), json::serialize(wrong_ns), 400, "BadRequest"},
        {"no fieldManager", "PATCH", deployments + "/web", std::string(apply_type),
         json::serialize(deployment("web", 1)), 422, "Invalid"},
        {"YAML that is not JSON", "PATCH", web, std::string(apply_type), "apiVersion: apps/v1\nkind: Deployment\n", 400,
         "BadRequest"},
        {"strategic merge patch of a custom kind", "PATCH", "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers/web",
         "application/strategic-merge-patch+json", "{}", 415, "UnsupportedMediaType"},
        {"plain JSON patch type", "PATCH", deployments + "/web", "application/json", "{}", 415, "UnsupportedMediaType"},
        {"no content type", "PATCH", deployments + "/web", "", "{}", 415, "UnsupportedMediaType"},
        {"force on a merge patch", "PATCH", deployments + "/web?force=true", std::string(merge_patch_type), "{}", 422,
         "Invalid"},
        {"create of an existing name", "POST", deployments, "application/json", json::serialize(deployment("web", 1)),
         409, "AlreadyExists"},
        {"selector misses the template", "PATCH", deployments + "/other?fieldManager=op", std::string(apply_type),
         json::serialize([&] {
             // Renamed to fit the path, so that the selector that misses the template is what gets
             // refused, not the name.
             auto d = bad_selector;
             d["metadata"].as_object()["name"] = "other";
             return d;
         }()),
         422, "Invalid"},
        {"selector changed", "PATCH", web + "&force=true", std::string(apply_type), json::serialize(bad_selector), 422,
         "Invalid"},
        {"label value", "PATCH", web, std::string(apply_type), json::serialize(bad_label), 422, "Invalid"},
        {"template label value too long", "PATCH", deployments + "/long?fieldManager=op", std::string(apply_type),
         json::serialize(long_label), 422, "Invalid"},
        {"object name", "PATCH", deployments + "/Web_1?fieldManager=op", std::string(apply_type),
         json::serialize(bad_name), 422, "Invalid"},
        {"container without image", "PATCH", web, std::string(apply_type), json::serialize(no_image), 422, "Invalid"},
        {"create without a media type", "POST", deployments, "", json::serialize(deployment("new", 1)), 415,
         "UnsupportedMediaType"},
        {"POST on an object path", "POST", deployments + "/web", "application/json", "{}", 405, "MethodNotAllowed"},
        {"managedFields in an apply", "PATCH", web, std::string(apply_type),
         R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","managedFields":[{"manager":"x"}]}})",
         400, "BadRequest"},
        {"uid of another object", "PATCH", web, std::string(apply_type),
         [&] {
             // The stored object has a uid made by the server. Sending another one means a
             // different object of the same name, hence 409 and not 422.
             auto d = deployment("web", 1);
             d["metadata"].as_object()["uid"] = "0000";
             return json::serialize(d);
         }(),
         409, "Conflict"},
        {"owner reference without uid", "PATCH", web, std::string(apply_type),
         [&] {
             auto d = deployment("web", 1);
             d["metadata"].as_object()["ownerReferences"] =
                 json::parse(R"([{"apiVersion":"v1","kind":"X","name":"x"}])");
             return json::serialize(d);
         }(),
         422, "Invalid"},
        {"two controllers", "PATCH", web, std::string(apply_type),
         [&] {
             auto d = deployment("web", 1);
             d["metadata"].as_object()["ownerReferences"] = json::parse(
                 R"([{"apiVersion":"v1","kind":"X","name":"x","uid":"1","controller":true},{"apiVersion":"v1","kind":"X","name":"y","uid":"2","controller":true}])");
             return json::serialize(d);
         }(),
         422, "Invalid"},
        {"stale resourceVersion", "PUT", deployments + "/web", "application/json",
         [&] {
             auto d = deployment("web", 1);
             d["metadata"].as_object()["resourceVersion"] = "1";
             return json::serialize(d);
         }(),
         409, "Conflict"},
    };
    // A copy taken before the rows run. As they are all refusals, the stored deployment must be
    // equal to it afterwards, and the names other and long must not exist.
    const auto before = *server.get("deployments", "a", "web");
    for (const auto& c : cases) {
        auto r = request(config, c.method, c.target, c.body, RequestOptions{c.content_type, std::nullopt});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(str(r.object().at("reason")), c.reason) << c.what;
        EXPECT_EQ(str(r.object().at("kind")), "Status") << c.what;
    }
    EXPECT_EQ(*server.get("deployments", "a", "web"), before);
    EXPECT_FALSE(server.get("deployments", "a", "other"));
    EXPECT_FALSE(server.get("deployments", "a", "long"));
}

TEST_F(FakeApi, custom_kinds_are_checked_against_their_schemas) {
    const std::string routes = "/apis/route.openshift.io/v1/namespaces/a/routes";
    const std::string certificates = "/apis/cert-manager.io/v1/namespaces/a/certificates";
    auto route = [](const char* tls) {
        auto r = parse(R"({"apiVersion":"route.openshift.io/v1","kind":"Route","metadata":{"name":"r"},
                           "spec":{"host":"irc.example.org","to":{"kind":"Service","name":"b1","weight":100},
                                   "port":{"targetPort":"ircs"},"wildcardPolicy":"None"}})");
        r["spec"].as_object()["tls"] = json::parse(tls);
        return r;
    };
    auto certificate = parse(R"({"apiVersion":"cert-manager.io/v1","kind":"Certificate","metadata":{"name":"c"},
        "spec":{"secretName":"b1-tls","dnsNames":["irc.example.org"],
                "issuerRef":{"name":"letsencrypt","kind":"ClusterIssuer","group":"cert-manager.io"}}})");
    // Rows run in order against the same two objects: the first row for each object creates it and
    // answers 201, and a later valid one answers 200.
    struct Case {
        std::string path;
        json::object body;
        int status;
    } cases[] = {
        {routes + "/r", route(R"({"termination":"passthrough","insecureEdgeTerminationPolicy":"Redirect"})"), 201},
        {routes + "/r", route(R"({"termination":"edge","insecureEdgeTerminationPolicy":"Allow"})"), 200},
        {routes + "/r", route(R"({"termination":"passthrough","insecureEdgeTerminationPolicy":"Allow"})"), 422},
        {routes + "/r", route(R"({"termination":"Edge"})"), 422},
        {routes + "/r", route(R"({"insecureEdgeTerminationPolicy":"None"})"), 422},
        {certificates + "/c", certificate, 201},
        {certificates + "/c",
         [&] {
             // The same manager applied secretName in the row before, so leaving it out removes
             // it, and the merged object then lacks a required field. Under another manager name
             // op's value would have stayed.
             auto c = certificate;
             c["spec"].as_object().erase("secretName");
             return c;
         }(),
         422},
    };
    for (const auto& c : cases) {
        auto r = apply(c.path, c.body, "op", true);
        EXPECT_EQ(r.status, c.status) << json::serialize(c.body) << "\n" << r.body;
    }
}

TEST_F(FakeApi, faults_answer_matching_requests_and_requests_are_recorded) {
    ASSERT_EQ(apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"h"})"), "op").status, 201);
    // The log checked at the end starts here, without the apply above.
    server.clear_requests();
    // Matches PATCH requests of this media type whose path begins with the given text, and is used
    // up after two. The fault for GET below sets no times and answers once.
    server.inject_fault({.method = "PATCH",
                         .path = "/apis/chat.velmora/",
                         .prefix = true,
                         .content_type = std::string(apply_type),
                         .status = 503,
                         .message = "etcd is down",
                         .times = 2});
    server.inject_fault({.method = "GET", .path = bouncers + "/b1", .status = 429, .message = "slow down"});

    auto body = bouncer("b1", R"({"hostname":"libera"})");
    EXPECT_EQ(patch(bouncers + "/b1", merge_patch_type, R"({"spec":{"title":"x"}})").status, 200);  // other type
    for (int i = 0; i < 2; ++i) {
        auto r = apply(bouncers + "/b1", body, "op");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(str(r.object().at("message")), "etcd is down");
        EXPECT_EQ(str(r.object().at("reason")), "ServiceUnavailable");
    }
    EXPECT_EQ(apply(bouncers + "/b1", body, "op").status, 200);
    EXPECT_EQ(get(bouncers).status, 200);  // exact path: the collection is not hit
    auto slow = get(bouncers + "/b1");
    EXPECT_EQ(slow.status, 429);
    EXPECT_EQ(str(slow.object().at("reason")), "TooManyRequests");
    EXPECT_EQ(get(bouncers + "/b1").status, 200);

    // A fault may tell a watch from a list of the same path.
    server.inject_fault({.method = "GET", .path = bouncers, .watch = true, .status = 410, .message = "gone"});
    EXPECT_EQ(get(bouncers).status, 200);
    EXPECT_EQ(get(bouncers + "?watch=1").status, 410);

    // A dropped connection is a transport error for the client; a delayed answer still comes.
    server.inject_fault({.method = "GET", .path = bouncers, .drop = true});
    EXPECT_ANY_THROW(get(bouncers));
    server.inject_fault({.method = "GET", .path = bouncers, .status = 504, .delay = std::chrono::milliseconds(50)});
    EXPECT_EQ(get(bouncers).status, 504);

    auto log = server.requests();
    // Counts the requests since clear_requests, including those that met a fault or a dropped
    // connection: one merge patch, three applies and seven GETs. Index 0 is the merge patch and
    // index 1 the first apply, which was answered with 503.
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[1].method, "PATCH");
    EXPECT_EQ(log[1].path, bouncers + "/b1");
    EXPECT_EQ(log[1].query, "fieldManager=op");
    EXPECT_EQ(log[1].param("fieldManager"), "op");
    EXPECT_EQ(log[1].content_type, apply_type);
    EXPECT_EQ(json::parse(log[1].body), body);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeApi, secret_string_data_is_folded_into_data) {
    auto s = parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a-db"},"stringData":{"password":"pw"}})");
    auto r = apply(secrets + "/a-db", s, "op");
    ASSERT_EQ(r.status, 201) << r.body;
    // stringData is a form for writing: its values are base64-encoded into data, and the member
    // itself is not kept.
    EXPECT_EQ(r.object().at("data"), json::parse(R"({"password":"cHc="})"));
    EXPECT_FALSE(r.object().contains("stringData"));
    // Applying stringData again has to be compared after the folding; otherwise it would look like
    // a change and move the resourceVersion.
    auto again = apply(secrets + "/a-db", s, "op");
    EXPECT_EQ(meta(again.object()).at("resourceVersion"), meta(r.object()).at("resourceVersion"));
    EXPECT_EQ(patch(secrets + "/a-db", merge_patch_type, R"({"data":{"password":"not base64"}})").status, 422);
}

TEST_F(FakeApi, plain_http_and_a_kubeconfig_for_running_by_hand) {
    FakeApiServer plain({.tls = false, .token = "t0"});
    ASSERT_TRUE(plain.start());
    EXPECT_TRUE(plain.url().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(request(plain.client_config(), "GET", secrets).status, 200);

    auto path = std::filesystem::temp_directory_path() / ("fake-kube-" + std::to_string(server.port()) + ".yaml");
    ASSERT_TRUE(server.write_kubeconfig(path, "tenants"));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is removed as soon as it is read, so a failed check below leaves nothing behind.
    std::filesystem::remove(path);
    EXPECT_NE(text.find("server: " + server.url()), std::string::npos);
    EXPECT_NE(text.find("token: " + server.token()), std::string::npos);
    EXPECT_NE(text.find("namespace: tenants"), std::string::npos);
    EXPECT_NE(text.find("certificate-authority-data: "), std::string::npos);
}

TEST_F(FakeApi, a_restarted_server_keeps_its_port_certificate_and_objects) {
    ASSERT_EQ(apply(bouncers + "/b1", bouncer("b1", R"({"hostname":"h"})"), "op").status, 201);
    WatchStream watch(config, bouncers + "?watch=1&resourceVersion=" + server.resource_version());
    // The object and the address have to survive this. config is used again after the restart
    // without being refreshed, so the new listener must have the same port and a certificate that
    // the old settings still accept.
    server.stop();
    EXPECT_FALSE(watch.ended());  // cut, without the last chunk
    EXPECT_ANY_THROW(get(bouncers + "/b1"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.client_config().server, config.server);
    EXPECT_EQ(get(bouncers + "/b1").status, 200);
}

TEST_F(FakeApi, concurrent_writers_each_get_a_distinct_resource_version) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock. The index is
    // captured by value, as i changes while they run.
    std::vector<std::string> versions(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto name = "b" + std::to_string(i);
            versions[static_cast<std::size_t>(i)] =
                str(meta(apply(bouncers + "/" + name, bouncer(name, R"({"hostname":"h"})"), "op").object())
                        .at("resourceVersion"));
        });
    for (auto& t : threads) t.join();
    // Sorting puts equal versions next to each other, and unique returns the end only when there
    // are none. That the strings are ordered as text does not matter here.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(std::unique(versions.begin(), versions.end()), versions.end());
    EXPECT_EQ(server.list("sojubouncers").size(), 8u);
}

}  // namespace
}  // namespace testing_support::kube
