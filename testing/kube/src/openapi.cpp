/*
 * Builds the OpenAPI v3 index and the per-group-version documents from the table of served kinds.
 * For each kind that belongs to a group-version, the paths and operations are generated from the
 * kind's flags, and a kind with a CRD also contributes its schema as a component that the request
 * bodies refer to. Nothing is cached: a document is rebuilt for each request, and the index builds
 * all of them to hash their content.
 */
#include "testing/kube/src/openapi.hpp"

#include <functional>
#include <map>
#include <set>

#include "testing/kube/src/crds.hpp"
#include "testing/kube/src/kinds.hpp"

namespace testing_support::kube::detail {

namespace json = boost::json;

namespace {

json::object gvk(const KindInfo& k) {
    return json::object{{"group", k.group}, {"version", k.version}, {"kind", k.kind}};
}

// Each parameter is described as a plain string, numeric and boolean ones included. OpenAPI
// demands required = true for parameters in "path", so callers must pass it for those.
json::object parameter(std::string_view name, std::string_view in, bool required = false) {
    return json::object{{"name", name},
                        {"in", in},
                        {"required", required},
                        {"schema", json::object{{"type", "string"}}},
                        {"uniqueItems", true}};
}

// Used both for the key under components/schemas and for the $ref in request bodies, so the two
// always agree. A Secret gives "core.v1.Secret", since its group is empty.
std::string schema_name(const KindInfo& k) {
    std::string group = k.group.empty() ? "core" : std::string(k.group);
    return group + "." + std::string(k.version) + "." + std::string(k.kind);
}

// `action` is the Kubernetes action tag, while `verb` only forms the operationId: "post" with
// "create" on a Secret gives "createSecret".
json::object operation(const KindInfo& k, std::string_view action, std::string_view verb, json::array parameters) {
    json::object op{{"operationId", std::string(verb) + std::string(k.kind)},
                    {"parameters", std::move(parameters)},
                    {"responses", json::object{{"200", json::object{{"description", "OK"}}}}},
                    {"x-kubernetes-action", action},
                    {"x-kubernetes-group-version-kind", gvk(k)}};
    return op;
}

// Bodies of custom kinds refer to their schema; built-in kinds have none here (kubectl
// then computes its patches from its own types, as it does for an older server).
json::object body(const KindInfo& k, const std::vector<std::string_view>& media_types) {
    json::object content;
    // The same content entry is repeated for each media type, patch types included.
    const json::object ref =
        k.custom || k.schema_file
            ? json::object{{"schema", json::object{{"$ref", "#/components/schemas/" + schema_name(k)}}}}
            : json::object{};
    for (auto mt : media_types) content[mt] = ref;
    return json::object{{"content", std::move(content)}, {"required", true}};
}

json::array write_parameters(bool patch) {
    json::array p{parameter("dryRun", "query"), parameter("fieldManager", "query"),
                  parameter("fieldValidation", "query")};
    // Only a patch takes "force", which belongs to server-side apply.
    if (patch) p.push_back(parameter("force", "query"));
    return p;
}

// Adds the collection path, the item path and, where the kind has one, the status path. For a
// Deployment the base is "/apis/apps/v1/namespaces/{namespace}/deployments"; the braces are
// literal OpenAPI placeholders that match the names in the path parameters.
void add_kind(const KindInfo& k, json::object& paths, json::object& schemas) {
    const std::string base = k.collection_prefix() + "/namespaces/{namespace}/" + std::string(k.plural);
    const json::array path_params{parameter("namespace", "path", true), parameter("pretty", "query")};
    const json::array object_params{parameter("name", "path", true), parameter("namespace", "path", true),
                                    parameter("pretty", "query")};
    // Strategic merge patch is served for built-in kinds only, as on a real server.
    std::vector<std::string_view> patch_types{"application/apply-patch+yaml", "application/json-patch+json",
                                              "application/merge-patch+json"};
    // This depends on `custom` alone. Route is validated by a schema file but is not marked
    // custom, so it is offered strategic merge too.
    if (!k.custom) patch_types.push_back("application/strategic-merge-patch+json");

    json::object collection{{"parameters", path_params}};
    collection["get"] = operation(
        k, "list", "list",
        json::array{parameter("labelSelector", "query"), parameter("fieldSelector", "query"),
                    parameter("limit", "query"), parameter("continue", "query"), parameter("watch", "query")});
    auto post = operation(k, "post", "create", write_parameters(false));
    post["requestBody"] = body(k, {"application/json"});
    collection["post"] = std::move(post);
    paths[base] = std::move(collection);

    // Item and status paths share their operations, except that a status path offers no delete.
    auto item = [&](bool status) {
        json::object o{{"parameters", object_params}};
        o["get"] = operation(k, "get", status ? "read" : "read", json::array{});
        auto put = operation(k, "put", "replace", write_parameters(false));
        put["requestBody"] = body(k, {"application/json"});
        o["put"] = std::move(put);
        auto patch = operation(k, "patch", "patch", write_parameters(true));
        patch["requestBody"] = body(k, patch_types);
        o["patch"] = std::move(patch);
        if (!status) o["delete"] = operation(k, "delete", "delete", json::array{parameter("dryRun", "query")});
        return o;
    };
    paths[base + "/{name}"] = item(false);
    if (k.has_status) paths[base + "/{name}/status"] = item(true);

    if (const auto* crd = custom_kind(k); crd && crd->schema.source().is_object()) {
        // A copy, so the tag added below does not end up in the CRD's own schema. On a schema the
        // tag is a list of kinds; on an operation it is a single object.
        json::object schema = crd->schema.source().get_object();
        schema["x-kubernetes-group-version-kind"] = json::array{gvk(k)};
        schemas[schema_name(k)] = std::move(schema);
    }
}

// "api/v1", "apis/apps/v1": the keys of the index.
std::string group_version_key(const KindInfo& k) { return k.collection_prefix().substr(1); }

// Gathers the kinds that share one key: "api/v1" holds both Secret and Service. An unknown key
// would give a document with no paths, so openapi_document checks the key first.
json::object group_version_document(const std::string& key) {
    json::object paths, schemas;
    for (const auto& k : served_kinds())
        if (group_version_key(k) == key) add_kind(k, paths, schemas);
    return json::object{{"openapi", "3.0.0"},
                        {"info", json::object{{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                        {"paths", std::move(paths)},
                        {"components", json::object{{"schemas", std::move(schemas)}}}};
}

// Writes 16 hex digits, lowest four bits first, so 0x2F becomes "F2" followed by zeros. The
// standard promises equal std::hash results only within one run of the program, so the text should
// not be stored or compared across runs.
std::string hash_of(const json::value& v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    auto h = std::hash<std::string>{}(json::serialize(v));
    std::string out;
    for (int i = 0; i < 16; ++i, h >>= 4) out += digits[h & 15];
    return out;
}

}  // namespace

std::optional<json::value> openapi_document(std::string_view path) {
    // A set, because several kinds can share a group-version and the index needs each key once.
    std::set<std::string> keys;
    for (const auto& k : served_kinds()) keys.insert(group_version_key(k));
    if (path == "/openapi/v3" || path == "/openapi/v3/") {
        json::object index;
        // The hash covers the whole document, so the URL a client caches by changes along with the
        // content.
        for (const auto& key : keys)
            index[key] = json::object{
                {"serverRelativeURL", "/openapi/v3/" + key + "?hash=" + hash_of(group_version_document(key))}};
        return json::object{{"paths", std::move(index)}};
    }
    constexpr std::string_view prefix = "/openapi/v3/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string key(path.substr(prefix.size()));
    // `path` must come without its query string: a key that still ends in "?hash=..." is not found
    // and gives nothing.
    if (!keys.contains(key)) return std::nullopt;
    return group_version_document(key);
}

}  // namespace testing_support::kube::detail
