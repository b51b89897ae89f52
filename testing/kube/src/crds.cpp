/*
 * Loads custom resource definitions from YAML and evaluates the JSONPaths of their printer
 * columns. load_crd turns one file into a CustomKind, compiling each column's jsonPath with
 * ColumnPath::parse so that select can later run the stored steps against objects. custom_kinds
 * runs load_crd over the paths in FAKE_KUBE_CRD_FILES, compares the result with served_kinds and
 * keeps it, or the first error, for the life of the process. custom_kind looks a kind up in that
 * kept result. Failures travel as strings in std::expected, so a partly loaded kind or list is not
 * handed out.
 */
#include "testing/kube/src/crds.hpp"

#include <fstream>
#include <sstream>

#include "testing/kube/src/yaml_json.hpp"

#ifndef FAKE_KUBE_CRD_FILES
#error "FAKE_KUBE_CRD_FILES must name the CRD files, separated by '|'"
#endif

namespace testing_support::kube::detail {

namespace {

// A missing member and one that is not a string both give an empty string, so the equality checks
// in load_crd reject both with the same message.
std::string string_member(const json::value& v, std::initializer_list<std::string_view> path) {
    const auto* m = json_at(v, path);
    return m && m->is_string() ? std::string(m->get_string()) : std::string{};
}

// Anything but an array, null included, gives an empty list, and elements that are not strings are
// skipped.
std::vector<std::string> strings(const json::value* v) {
    std::vector<std::string> out;
    if (const auto* a = v ? v->if_array() : nullptr)
        for (const auto& s : *a)
            if (s.is_string()) out.emplace_back(s.get_string());
    return out;
}

}  // namespace

// Consumes the text from the front, one step per round. For example
// {.status.conditions[?(@.type=="Ready")].status} loses its braces and becomes four steps: field
// status, field conditions, a filter on type, field status.
std::expected<ColumnPath, std::string> ColumnPath::parse(std::string_view text) {
    ColumnPath p;
    std::string_view s = text;
    if (s.starts_with("{") && s.ends_with("}")) s = s.substr(1, s.size() - 2);
    if (s.empty()) return std::unexpected("empty JSONPath");
    while (!s.empty()) {
        if (s.front() == '.') {
            s.remove_prefix(1);
            std::size_t n = 0;
            while (n < s.size() && s[n] != '.' && s[n] != '[') ++n;
            if (n == 0) return std::unexpected("empty field in JSONPath " + std::string(text));
            p.steps_.push_back({Step::Type::field, std::string(s.substr(0, n))});
            s.remove_prefix(n);
        } else if (s.front() == '[') {
            auto close = s.find(']');
            if (close == std::string_view::npos) return std::unexpected("unclosed [ in JSONPath " + std::string(text));
            auto inner = s.substr(1, close - 1);
            s.remove_prefix(close + 1);
            if (inner == "*") {
                p.steps_.push_back({Step::Type::all});
            } else if (inner.starts_with("?(@.") && inner.ends_with(")")) {
                // Cuts the 4 characters "?(@." and the closing parenthesis. For
                // ?(@.type=="Ready"), 18 characters long, this leaves the 13 characters
                // type=="Ready".
                auto expr = inner.substr(4, inner.size() - 5);
                auto eq = expr.find("==");
                if (eq == std::string_view::npos)
                    return std::unexpected("unsupported filter in JSONPath " + std::string(text));
                auto value = expr.substr(eq + 2);
                json::error_code ec;
                auto parsed = json::parse(value, ec);
                // The value is read as JSON first, so "Ready", true and 3 keep their types. Single
                // quotes are not JSON, so 'Ready' fails there and is taken as a plain string here,
                // and clearing ec marks it as accepted.
                if (ec && value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                    parsed = json::string(value.substr(1, value.size() - 2)), ec = {};
                if (ec) return std::unexpected("unsupported filter value in JSONPath " + std::string(text));
                p.steps_.push_back({Step::Type::filter, std::string(expr.substr(0, eq)), 0, parsed});
            } else {
                std::size_t i = 0;
                try {
                    i = static_cast<std::size_t>(std::stoul(std::string(inner)));
                } catch (const std::exception&) {
                    return std::unexpected("unsupported step [" + std::string(inner) + "] in JSONPath " +
                                           std::string(text));
                }
                p.steps_.push_back({Step::Type::index, {}, i});
            }
        } else {
            return std::unexpected("unsupported JSONPath " + std::string(text));
        }
    }
    return p;
}

// Holds the set of values reached so far and replaces it at each step. A missing member, an index
// past the end or a value of the wrong type contributes nothing instead of failing, so a path that
// matches nothing gives an empty vector.
std::vector<json::value> ColumnPath::select(const json::value& object) const {
    std::vector<json::value> cur{object};
    for (const auto& step : steps_) {
        std::vector<json::value> next;
        for (const auto& v : cur) {
            switch (step.type) {
            case Step::Type::field:
                if (const auto* o = v.if_object())
                    if (const auto* m = o->if_contains(step.name)) next.push_back(*m);
                break;
            case Step::Type::index:
                if (const auto* a = v.if_array(); a && step.index < a->size()) next.push_back((*a)[step.index]);
                break;
            case Step::Type::all:
                if (const auto* a = v.if_array()) next.insert(next.end(), a->begin(), a->end());
                break;
            // Keeps the whole matching item, not the compared member, so that a later field step
            // can read its siblings. The comparison is typed: the string "1" does not match the
            // number 1.
            case Step::Type::filter:
                if (const auto* a = v.if_array())
                    for (const auto& item : *a)
                        if (const auto* o = item.if_object())
                            if (const auto* m = o->if_contains(step.name); m && *m == step.equals) next.push_back(item);
                break;
            }
        }
        cur = std::move(next);
    }
    return cur;
}

std::expected<CustomKind, std::string> load_crd(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(file.string() + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    auto fail = [&](const std::string& m) { return std::unexpected(file.string() + ": " + m); };
    auto docs = yaml_documents(text.str());
    if (!docs) return fail(docs.error());
    if (docs->size() != 1) return fail("must hold one document");
    const auto& crd = docs->front();
    if (string_member(crd, {"apiVersion"}) != "apiextensions.k8s.io/v1" ||
        string_member(crd, {"kind"}) != "CustomResourceDefinition")
        return fail("is not an apiextensions.k8s.io/v1 CustomResourceDefinition");
    if (string_member(crd, {"spec", "scope"}) != "Namespaced") return fail("only namespaced kinds are served");
    CustomKind k;
    k.file = file.string();
    k.group = string_member(crd, {"spec", "group"});
    k.kind = string_member(crd, {"spec", "names", "kind"});
    k.list_kind = string_member(crd, {"spec", "names", "listKind"});
    k.plural = string_member(crd, {"spec", "names", "plural"});
    k.singular = string_member(crd, {"spec", "names", "singular"});
    // listKind may be left out: kind Route then gets RouteList.
    if (k.list_kind.empty()) k.list_kind = k.kind + "List";
    k.short_names = strings(json_at(crd, {"spec", "names", "shortNames"}));
    k.categories = strings(json_at(crd, {"spec", "names", "categories"}));
    if (string_member(crd, {"metadata", "name"}) != k.plural + "." + k.group)
        return fail("metadata.name must be <plural>.<group>");
    const auto* versions = json_at(crd, {"spec", "versions"});
    // CustomKind has room for one version, one schema and one set of columns. The entries are
    // counted without reading their served flag.
    if (!versions || !versions->is_array() || versions->get_array().size() != 1)
        return fail("must serve exactly one version");
    const auto& v = versions->get_array().front();
    k.version = string_member(v, {"name"});
    // Presence alone decides, so an empty status: {} turns the subresource on.
    k.status_subresource = json_at(v, {"subresources", "status"}) != nullptr;
    if (const auto* cols = json_at(v, {"additionalPrinterColumns"}); cols && cols->is_array()) {
        for (const auto& c : cols->get_array()) {
            PrinterColumn col;
            col.name = string_member(c, {"name"});
            col.type = string_member(c, {"type"});
            col.format = string_member(c, {"format"});
            col.description = string_member(c, {"description"});
            col.json_path = string_member(c, {"jsonPath"});
            // A priority that is absent or not an integer leaves the default of 0.
            if (const auto* p = json_at(c, {"priority"}); p && p->is_int64())
                col.priority = static_cast<int>(p->get_int64());
            // Parsing here makes a bad path fail the whole file at load time, not later when a
            // column is printed.
            auto path = ColumnPath::parse(col.json_path);
            if (!path) return fail("printer column " + col.name + ": " + path.error());
            col.path = std::move(*path);
            k.columns.push_back(std::move(col));
        }
    }
    const auto* schema = json_at(v, {"schema", "openAPIV3Schema"});
    if (!schema) return fail("has no openAPIV3Schema");
    auto parsed = Schema::parse(*schema);
    if (!parsed) return fail(parsed.error());
    k.schema = std::move(*parsed);
    return k;
}

const std::expected<std::vector<CustomKind>, std::string>& custom_kinds() {
    // The static runs the loader once, even with concurrent first callers. An error is kept as
    // well, so a failed load is not tried again in this process.
    static const std::expected<std::vector<CustomKind>, std::string> loaded = [] {
        using Result = std::expected<std::vector<CustomKind>, std::string>;
        std::vector<CustomKind> out;
        std::string_view files = FAKE_KUBE_CRD_FILES;
        while (!files.empty()) {
            // For "a.yaml|b.yaml" the first round finds 6, loads a.yaml and drops 7 characters.
            // The second finds npos, which makes substr take the rest. The break below is then
            // needed, because npos + 1 wraps to 0 and would remove nothing, repeating the last
            // file forever.
            auto semi = files.find('|');
            auto crd = load_crd(std::string(files.substr(0, semi)));
            if (!crd) return Result(std::unexpected(crd.error()));
            out.push_back(std::move(*crd));
            if (semi == std::string_view::npos) break;
            files.remove_prefix(semi + 1);
        }
        // Each served kind that names a schema file must have a CRD that agrees on version, kind
        // and status subresource. The check runs one way: a CRD that matches no served kind raises
        // no error.
        for (const auto& served : served_kinds()) {
            if (!served.schema_file) continue;
            auto it = std::find_if(out.begin(), out.end(), [&](const CustomKind& c) {
                return c.group == served.group && c.plural == served.plural;
            });
            if (it == out.end())
                return Result(std::unexpected("no CRD file defines " + std::string(served.plural) + "." +
                                              std::string(served.group)));
            if (it->version != served.version || it->kind != served.kind || it->status_subresource != served.has_status)
                return Result(std::unexpected(it->file + ": does not define " + std::string(served.kind) + " " +
                                              served.api_version() + " as this server serves it"));
        }
        return Result(std::move(out));
    }();
    return loaded;
}

// Null means either that loading failed or that no CRD covers the kind; custom_kinds() tells
// which. Only group and plural are compared, as the version was checked during loading. The
// pointer stays valid because it points into the static result.
const CustomKind* custom_kind(const KindInfo& kind) {
    const auto& all = custom_kinds();
    if (!all) return nullptr;
    for (const auto& c : *all)
        if (c.group == kind.group && c.plural == kind.plural) return &c;
    return nullptr;
}

}  // namespace testing_support::kube::detail
