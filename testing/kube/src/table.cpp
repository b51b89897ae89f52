/*
 * Turns stored objects into the Table form kubectl prints: column headers once, then a row of
 * cells per object. table_of picks where the columns come from, a CRD's printer columns or the
 * fixed sets in builtin_columns, and row must then take its cells from the same source. Headers
 * and cells are built by separate functions and match only by position, so a column added to
 * builtin_columns needs a cell at the same place in builtin_cells. Missing or oddly typed fields
 * get fallback text or numbers, which keeps a half-filled object's cells in line with the headers.
 */
#include "testing/kube/src/table.hpp"

#include "testing/kube/src/crds.hpp"
#include "testing/kube/src/yaml_json.hpp"

namespace testing_support::kube::detail {

namespace json = boost::json;

namespace {

constexpr std::string_view name_description =
    "Name must be unique within a namespace. Is required when creating resources, although some resources may allow "
    "a client to request the generation of an appropriate name automatically. Name is primarily intended for creation "
    "idempotence and configuration definition. Cannot be updated.";

// Columns of priority 0 appear in the normal listing; kubectl prints those above 0 only with -o
// wide.
json::object column(std::string_view name, std::string_view type, std::string_view format = "", int priority = 0,
                    std::string_view description = "") {
    return json::object{
        {"name", name}, {"type", type}, {"format", format}, {"description", description}, {"priority", priority}};
}

// Falls back when the field is missing, is not a string or is empty. The result is a string in
// each of these cases, which is why callers may use get_string() on it without a check.
json::value text_or(const json::value& v, std::initializer_list<std::string_view> path, std::string_view fallback) {
    const auto* x = json_at(v, path);
    if (x && x->is_string() && !x->get_string().empty()) return *x;
    return json::string(fallback);
}

// A number held as unsigned or floating point counts as absent here and yields the fallback.
std::int64_t int_at(const json::value& v, std::initializer_list<std::string_view> path, std::int64_t fallback = 0) {
    const auto* x = json_at(v, path);
    return x && x->is_int64() ? x->get_int64() : fallback;
}

// Gives {app: web, tier: front} as "app=web,tier=front", in the object's own order. A null pointer
// or a value that is not a map gives an empty string, and the caller decides what to show for it.
std::string joined_labels(const json::value* m) {
    std::string s;
    if (const auto* o = m ? m->if_object() : nullptr)
        for (const auto& [k, v] : *o)
            s += (s.empty() ? "" : ",") + std::string(k) + "=" +
                 (v.is_string() ? std::string(v.get_string()) : json::serialize(v));
    return s;
}

// The order here is a contract with builtin_cells, which branches on the same plurals: Secrets
// have 4 cells, Services 7, Deployments 8 and other kinds 2.
json::array builtin_columns(const KindInfo& k) {
    json::array c{column("Name", "string", "name", 0, name_description)};
    if (k.plural == "secrets") {
        c.push_back(column("Type", "string"));
        c.push_back(column("Data", "integer"));
        c.push_back(column("Age", "string"));
    } else if (k.plural == "services") {
        for (auto n : {"Type", "Cluster-IP", "External-IP", "Port(s)", "Age"}) c.push_back(column(n, "string"));
        c.push_back(column("Selector", "string", "", 1));
    } else if (k.plural == "deployments") {
        c.push_back(column("Ready", "string"));
        c.push_back(column("Up-to-date", "integer"));
        c.push_back(column("Available", "integer"));
        c.push_back(column("Age", "string"));
        for (auto n : {"Containers", "Images", "Selector"}) c.push_back(column(n, "string", "", 1));
    } else {
        c.push_back(column("Age", "date"));
    }
    return c;
}

// How old an object is, as kubectl shows it ("5s", "3m", "2h", "4d").
std::string age(const json::value& o) {
    const auto* t = json_at(o, {"metadata", "creationTimestamp"});
    if (!t || !t->is_string()) return "<unknown>";
    std::tm tm{};
    const std::string s(t->get_string());
    // The time must have whole seconds and end in Z; fractional seconds do not fit the pattern and
    // give "<unknown>".
    if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return "<unknown>";
    // timegm reads the fields as UTC, where mktime would apply the local time zone. A creation
    // time in the future is clamped and shows as "0s".
    const auto seconds = std::max<long long>(0, static_cast<long long>(std::time(nullptr) - timegm(&tm)));
    // A unit is kept until two of the next one have passed, and the division drops the remainder:
    // 119 seconds is "119s", 120 is "2m", 7199 is "119m", 7200 is "2h" and 172800 is "2d".
    if (seconds < 120) return std::to_string(seconds) + "s";
    if (seconds < 7200) return std::to_string(seconds / 60) + "m";
    if (seconds < 172800) return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds / 86400) + "d";
}

json::array builtin_cells(const KindInfo& k, const json::value& o) {
    json::array cells{text_or(o, {"metadata", "name"}, "")};
    if (k.plural == "secrets") {
        const auto* data = json_at(o, {"data"});
        cells.push_back(text_or(o, {"type"}, "Opaque"));
        cells.push_back(static_cast<std::int64_t>(data && data->is_object() ? data->get_object().size() : 0));
        cells.push_back(json::string(age(o)));
    } else if (k.plural == "services") {
        cells.push_back(text_or(o, {"spec", "type"}, "ClusterIP"));
        cells.push_back(text_or(o, {"spec", "clusterIP"}, "<none>"));
        cells.push_back(json::string("<none>"));
        std::string ports;
        if (const auto* p = json_at(o, {"spec", "ports"}); p && p->is_array())
            for (const auto& port : p->get_array()) {
                // Port 80 without a protocol and port 53 over UDP together give "80/TCP,53/UDP".
                const auto* n = json_at(port, {"port"});
                ports += (ports.empty() ? "" : ",") + (n ? json::serialize(*n) : std::string("?")) + "/" +
                         std::string(text_or(port, {"protocol"}, "TCP").get_string());
            }
        cells.push_back(json::string(ports.empty() ? "<none>" : ports));
        cells.push_back(json::string(age(o)));
        auto selector = joined_labels(json_at(o, {"spec", "selector"}));
        cells.push_back(json::string(selector.empty() ? "<none>" : selector));
    } else if (k.plural == "deployments") {
        // An absent status counts as 0 ready and an absent spec.replicas as 1, so a Deployment
        // that has neither yet shows "0/1".
        cells.push_back(json::string(std::to_string(int_at(o, {"status", "readyReplicas"})) + "/" +
                                     std::to_string(int_at(o, {"spec", "replicas"}, 1))));
        cells.push_back(int_at(o, {"status", "updatedReplicas"}));
        cells.push_back(int_at(o, {"status", "availableReplicas"}));
        cells.push_back(json::string(age(o)));
        std::string names, images;
        if (const auto* cs = json_at(o, {"spec", "template", "spec", "containers"}); cs && cs->is_array())
            for (const auto& c : cs->get_array()) {
                names += (names.empty() ? "" : ",") + std::string(text_or(c, {"name"}, "").get_string());
                images += (images.empty() ? "" : ",") + std::string(text_or(c, {"image"}, "").get_string());
            }
        cells.push_back(json::string(names));
        cells.push_back(json::string(images));
        cells.push_back(json::string(joined_labels(json_at(o, {"spec", "selector", "matchLabels"}))));
    } else {
        cells.push_back(json::string(age(o)));
    }
    return cells;
}

// A printer column's cell: nothing when the path selects nothing, the value when one,
// the values joined by "," when several.
json::value column_cell(const PrinterColumn& col, const json::value& o) {
    auto values = col.path.select(o);
    if (values.empty()) return nullptr;
    // A date is shown as an age, worked out here as a real server does.
    if (col.type == "date" && values.size() == 1 && values[0].is_string())
        return json::string(age(json::object{{"metadata", json::object{{"creationTimestamp", values[0]}}}}));
    // A lone number or boolean keeps its JSON type, so it still fits a column declared as one. A
    // lone object or array goes on to the loop below and is written as JSON text.
    if (values.size() == 1 && !values[0].is_object() && !values[0].is_array()) return values[0];
    std::string s;
    for (const auto& v : values)
        s += (s.empty() ? "" : ",") + (v.is_string() ? std::string(v.get_string()) : json::serialize(v));
    return json::string(s);
}

// A null crd selects the built-in cells. The caller must pass null whenever it used
// builtin_columns, or headers and cells would not line up.
json::object row(const KindInfo& k, const CustomKind* crd, const json::value& o, std::string_view include_object) {
    json::array cells;
    if (crd) {
        // The name goes first because table_of puts its own Name column before the CRD's columns.
        cells.push_back(text_or(o, {"metadata", "name"}, ""));
        for (const auto& col : crd->columns) cells.push_back(column_cell(col, o));
    } else {
        cells = builtin_cells(k, o);
    }
    json::object r{{"cells", std::move(cells)}};
    // A value other than "Object" and "None", the empty string included, gives the metadata only.
    if (include_object == "Object") {
        r["object"] = o;
    } else if (include_object != "None") {
        json::object meta;
        if (const auto* m = json_at(o, {"metadata"})) meta = m->as_object();
        r["object"] = json::object{
            {"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", std::move(meta)}};
    }
    return r;
}

}  // namespace

bool wants_table(std::string_view accept) {
    // The first acceptable type wins; kubectl lists Table first when it wants one.
    auto first = accept.substr(0, accept.find(','));
    // Both marks must be in the first type:
    // "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" gives true, while the same
    // two types in reverse order give false.
    return first.find("as=Table") != std::string_view::npos && first.find("g=meta.k8s.io") != std::string_view::npos;
}

json::object table_of(const KindInfo& kind, const json::value& list_or_object, std::string_view include_object) {
    const auto* crd = kind.schema_file ? custom_kind(kind) : nullptr;
    json::array columns;
    if (crd && !crd->columns.empty()) {
        columns.push_back(column("Name", "string", "name", 0, name_description));
        for (const auto& c : crd->columns)
            columns.push_back(column(c.name, c.type, c.format, c.priority, c.description));
    } else {
        // A CRD without printer columns is shown with Name and Age. Clearing crd makes row use
        // builtin_cells, which supplies both; if it stayed set, rows would hold a name and no age.
        crd = nullptr;
        columns = builtin_columns(kind);
    }
    json::array rows;
    json::object meta;
    // An items array marks a list. An object without one becomes a table of one row, and an empty
    // list becomes a table with columns and no rows.
    if (const auto* items = json_at(list_or_object, {"items"}); items && items->is_array()) {
        for (const auto& item : items->get_array()) rows.push_back(row(kind, crd, item, include_object));
        if (const auto* m = json_at(list_or_object, {"metadata"}); m && m->is_object()) meta = m->get_object();
    } else {
        rows.push_back(row(kind, crd, list_or_object, include_object));
        // A single object's metadata belongs in its row, so only the resourceVersion is lifted to
        // the table.
        if (const auto* rv = json_at(list_or_object, {"metadata", "resourceVersion"})) meta["resourceVersion"] = *rv;
    }
    return json::object{{"kind", "Table"},
                        {"apiVersion", "meta.k8s.io/v1"},
                        {"metadata", std::move(meta)},
                        {"columnDefinitions", std::move(columns)},
                        {"rows", std::move(rows)}};
}

}  // namespace testing_support::kube::detail
