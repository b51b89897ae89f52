// What kubectl reads and sends, checked without kubectl: strategic merge patches, the
// Table form of lists, discovery and the OpenAPI documents.

#include <gtest/gtest.h>

#include "testing/kube/fake_api_server.hpp"
#include "testing/kube/src/strategic_merge.hpp"
#include "testing/kube/tests/test_client.hpp"

namespace testing_support::kube {
namespace {

using test::request;
using test::RequestOptions;
namespace json = boost::json;

// Each row patches the same constant deployment, so rows do not build on one another and may be
// reordered. Containers are matched by name and ports by containerPort, while args is replaced
// whole and finalizers merge as a set: [a] with [b,a] gives [a,b].
TEST(StrategicMerge, merges_keyed_lists_by_their_merge_key_and_honours_the_directives) {
    const auto deployment = json::parse(R"({"metadata":{"finalizers":["a"],"labels":{"x":"1","y":"2"}},
        "spec":{"template":{"spec":{
          "containers":[{"name":"soju","image":"soju:1","ports":[{"containerPort":6667,"name":"irc"}]},
                        {"name":"sidecar","image":"busybox:1","args":["a","b"]}],
          "volumes":[{"name":"config"},{"name":"db"}]}},
          "strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1}}}})");
    // pointer and want narrow the check to the part the patch should affect; the rest of the
    // result is not compared.
    struct Case {
        const char* what;
        const char* patch;
        const char* pointer;  // where to look in the result
        const char* want;     // JSON; "" for absent
    } cases[] = {
        {"a container changed by name",
         R"({"spec":{"template":{"spec":{"containers":[{"name":"soju","image":"soju:2"}]}}}})",
         "/spec/template/spec/containers",
         R"([{"name":"soju","image":"soju:2","ports":[{"containerPort":6667,"name":"irc"}]},{"name":"sidecar","image":"busybox:1","args":["a","b"]}])"},
        {"a container added, in the order given",
         R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"new"},{"name":"soju"},{"name":"sidecar"}],"containers":[{"name":"new","image":"n:1"}]}}}})",
         "/spec/template/spec/containers/0/name", R"("new")"},
        {"a container deleted",
         R"({"spec":{"template":{"spec":{"containers":[{"name":"sidecar","$patch":"delete"}]}}}})",
         "/spec/template/spec/containers/1", ""},
        {"a port merged by containerPort",
         R"({"spec":{"template":{"spec":{"containers":[{"name":"soju","ports":[{"containerPort":6667,"name":"plain"}]}]}}}})",
         "/spec/template/spec/containers/0/ports", R"([{"containerPort":6667,"name":"plain"}])"},
        {"an atomic list replaced",
         R"({"spec":{"template":{"spec":{"containers":[{"name":"sidecar","args":["c"]}]}}}})",
         "/spec/template/spec/containers/1/args", R"(["c"])"},
        {"a label removed by null", R"({"metadata":{"labels":{"x":null}}})", "/metadata/labels", R"({"y":"2"})"},
        {"finalizers merged as a set", R"({"metadata":{"finalizers":["b","a"]}})", "/metadata/finalizers",
         R"(["a","b"])"},
        {"a finalizer deleted from the list", R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})",
         "/metadata/finalizers", "[]"},
        {"keys retained", R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate"}}})", "/spec/strategy",
         R"({"type":"Recreate"})"},
        {"a map replaced", R"({"metadata":{"labels":{"$patch":"replace","z":"3"}}})", "/metadata/labels",
         R"({"z":"3"})"},
    };
    for (const auto& c : cases) {
        auto r = detail::apply_strategic_merge_patch(deployment, json::parse(c.patch));
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        json::error_code ec;
        // The overload with an error code returns null for a path that does not exist, which the
        // row that deletes a container needs: with one container left, index 1 is absent.
        const auto* got = r->find_pointer(c.pointer, ec);
        if (std::string_view(c.want).empty())
            EXPECT_EQ(got, nullptr) << c.what << ": " << json::serialize(*r);
        else if (!got)
            ADD_FAILURE() << c.what << ": nothing at " << c.pointer << " in " << json::serialize(*r);
        else
            EXPECT_EQ(*got, json::parse(c.want)) << c.what;
    }
    // A directive the merge does not know, and a keyed item without its merge key, refuse the
    // whole patch; the second could not be matched to a container.
    EXPECT_FALSE(detail::apply_strategic_merge_patch(deployment, json::parse(R"({"$bogus":1})")));
    EXPECT_FALSE(detail::apply_strategic_merge_patch(
        deployment, json::parse(R"({"spec":{"template":{"spec":{"containers":[{"image":"no-name"}]}}}})")));
}

class KubectlWire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        config = server.client_config();
    }
    FakeApiServer server;
    ClientConfig config;
};

// Lists the accepted forms in order of preference, Table v1 first and plain JSON last. A request
// that names only application/json gets an ordinary list.
constexpr std::string_view table_accept =
    "application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,application/json";

TEST_F(KubectlWire, lists_come_as_tables_with_the_printer_columns_when_asked) {
    // Ready is the second condition, so a column that simply read the first one would show False
    // and fail the check below.
    auto b1 = json::parse(R"({"metadata":{"name":"b1"},"spec":{"hostname":"irc.example.org"},
        "status":{"conditions":[{"type":"Other","status":"False"},{"type":"Ready","status":"True","reason":"Applied"}]}})");
    ASSERT_TRUE(server.put("sojubouncers", "a", b1.as_object()));
    const std::string bouncers = "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers";
    auto table =
        request(config, "GET", bouncers, {}, RequestOptions{"", std::nullopt, std::string(table_accept)}).object();
    EXPECT_EQ(table.at("kind"), "Table");
    EXPECT_EQ(table.at("apiVersion"), "meta.k8s.io/v1");
    std::vector<std::string> names;
    for (const auto& c : table.at("columnDefinitions").as_array()) names.emplace_back(c.at("name").as_string());
    // The cell checks further down use the same order, so index 2 is Ready, 3 is Reason and 4 is
    // Message. A column with priority 1, such as Reason, is shown by kubectl only with -o wide.
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "Hostname", "Ready", "Reason", "Message", "Age"}));
    EXPECT_EQ(table.at("columnDefinitions").at(3).at("priority"), 1);
    const auto& row = table.at("rows").at(0).as_object();
    const auto& cells = row.at("cells").as_array();
    EXPECT_EQ(cells.at(0), "b1");
    EXPECT_EQ(cells.at(1), "irc.example.org");
    EXPECT_EQ(cells.at(2), "True");
    EXPECT_EQ(cells.at(3), "Applied");
    EXPECT_TRUE(cells.at(4).is_null());  // no message: kubectl shows <none>
    EXPECT_EQ(row.at("object").at("kind"), "PartialObjectMetadata");
    EXPECT_EQ(row.at("object").at("metadata").at("name"), "b1");

    // One object is a table of one row; plain JSON stays plain.
    auto one = request(config, "GET", bouncers + "/b1?includeObject=None", {},
                       RequestOptions{"", std::nullopt, std::string(table_accept)})
                   .object();
    EXPECT_EQ(one.at("rows").as_array().size(), 1u);
    // includeObject=None leaves the object out of the row; without the parameter, as above, the
    // row carries its metadata as PartialObjectMetadata.
    EXPECT_FALSE(one.at("rows").at(0).as_object().contains("object"));
    EXPECT_EQ(
        request(config, "GET", bouncers, {}, RequestOptions{"", std::nullopt, "application/json"}).object().at("kind"),
        "SojuBouncerList");
}

TEST_F(KubectlWire, discovery_and_openapi_tell_kubectl_names_and_field_validation) {
    auto core = request(config, "GET", "/api/v1").object();
    // Set only when services is found with the right short name and category, so a missing entry
    // fails just as a wrong one does.
    bool svc = false;
    for (const auto& r : core.at("resources").as_array())
        if (r.at("name") == "services")
            svc = r.as_object().contains("shortNames") && r.at("shortNames") == json::array{"svc"} &&
                  r.at("categories") == json::array{"all"};
    EXPECT_TRUE(svc) << json::serialize(core);
    auto certs = request(config, "GET", "/apis/cert-manager.io/v1").object();
    EXPECT_EQ(certs.at("resources").at(0).at("shortNames"), (json::array{"cert", "certs"}));

    auto index = request(config, "GET", "/openapi/v3").object();
    // The index gives the document's address with a hash in its query. The test requests that
    // address as it stands, as a client does, rather than composing one.
    const auto& apps = index.at("paths").at("apis/apps/v1").at("serverRelativeURL").as_string();
    EXPECT_TRUE(std::string_view(apps).starts_with("/openapi/v3/apis/apps/v1?hash=")) << apps;
    auto doc = request(config, "GET", std::string(apps)).object();
    // kubectl finds the operation by its group, version and kind, and takes the fieldValidation
    // query parameter as a sign that the server can check fields itself. Without it kubectl would
    // not leave unknown fields to the server.
    const auto& patch = doc.at("paths").at("/apis/apps/v1/namespaces/{namespace}/deployments/{name}").at("patch");
    EXPECT_EQ(patch.at("x-kubernetes-group-version-kind"),
              json::parse(R"({"group":"apps","version":"v1","kind":"Deployment"})"));
    bool field_validation = false;
    for (const auto& p : patch.at("parameters").as_array())
        if (p.at("name") == "fieldValidation" && p.at("in") == "query") field_validation = true;
    EXPECT_TRUE(field_validation);
    EXPECT_TRUE(patch.at("requestBody").at("content").as_object().contains("application/strategic-merge-patch+json"));

    // Custom kinds: no strategic merge patch, and their CRD schema.
    auto crd_doc = request(config, "GET", "/openapi/v3/apis/chat.velmora/v1alpha1").object();
    // The document must agree with how the server treats a PATCH: a strategic merge patch of a
    // custom kind is answered with 415.
    const auto& crd_patch =
        crd_doc.at("paths").at("/apis/chat.velmora/v1alpha1/namespaces/{namespace}/sojubouncers/{name}").at("patch");
    EXPECT_FALSE(
        crd_patch.at("requestBody").at("content").as_object().contains("application/strategic-merge-patch+json"));
    const auto& schema = crd_doc.at("components").at("schemas").at("chat.velmora.v1alpha1.SojuBouncer");
    EXPECT_EQ(schema.at("properties").at("spec").at("required"), json::array{"hostname"});
    EXPECT_EQ(request(config, "GET", "/openapi/v3/apis/nothing/v1").status, 404);
}

// Recreates the switch from kubectl apply to kubectl apply --server-side on one object: the POST
// stands in for the client-side apply, with its manager name and its annotation. The takeover is
// limited in two ways, by who applies and by what the annotation recorded.
TEST_F(KubectlWire, a_server_side_apply_by_kubectl_takes_over_what_client_side_apply_left_unchanged) {
    const std::string path = "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers/b1";
    auto applied = json::parse(R"({"apiVersion":"chat.velmora/v1alpha1","kind":"SojuBouncer","metadata":{"name":"b1"},
                                   "spec":{"hostname":"irc.example.org","title":"one"}})")
                       .as_object();
    auto annotated = applied;
    // It is applied that gets serialized, not annotated, so the annotation describes the object
    // without containing itself.
    annotated["metadata"].as_object()["annotations"] =
        json::object{{"kubectl.kubernetes.io/last-applied-configuration", json::serialize(applied)}};
    ASSERT_EQ(request(config, "POST",
                      "/apis/chat.velmora/v1alpha1/namespaces/a/sojubouncers?fieldManager=kubectl-client-side-apply",
                      json::serialize(annotated), RequestOptions{"application/json", std::nullopt})
                  .status,
              201);
    // Only title will differ from what was posted. The hostname is applied with its stored value,
    // which is no conflict, so the title alone decides the next two answers.
    auto next = applied;
    next["spec"].as_object()["title"] = "two";
    // next is captured by reference, so each call sends its state at that moment; the last call
    // relies on this to send hostname_cloak.
    const auto ssa = [&](std::string_view manager) {
        return request(config, "PATCH", path + "?fieldManager=" + std::string(manager), json::serialize(next),
                       RequestOptions{"application/apply-patch+yaml", std::nullopt});
    };
    // This request has to come before kubectl's: once title is stored as two, the same body would
    // no longer differ from the stored value and would not conflict.
    EXPECT_EQ(ssa("someone-else").status, 409);  // only kubectl's own apply takes over
    EXPECT_EQ(ssa("kubectl").status, 200);
    // A field changed by another writer since the client-side apply still conflicts.
    ASSERT_EQ(request(config, "PATCH", path + "?fieldManager=editor", R"({"spec":{"hostname_cloak":"c"}})",
                      RequestOptions{"application/merge-patch+json", std::nullopt})
                  .status,
              200);
    // The stored value c belongs to editor and is not in the last-applied annotation, so applying
    // d is a conflict even for kubectl.
    next["spec"].as_object()["hostname_cloak"] = "d";
    EXPECT_EQ(ssa("kubectl").status, 409);
}

}  // namespace
}  // namespace testing_support::kube
