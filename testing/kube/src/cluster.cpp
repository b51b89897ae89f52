/*
 * Answers Kubernetes API requests from an in-memory map of objects, with versions, field
 * ownership, a watch history and garbage collection. A request enters at handle, which sets the
 * validation mode and warnings of that call, and dispatch picks the verb. Creating, replacing,
 * patching and applying each build the next object and hand it to commit, which normalises,
 * validates, versions, stores and records it, while deletions go through start_deletion. Every
 * change raises resource_version_ before record appends it to the history that start_watch
 * replays. Pointers from find refer into objects_, so they are used up before an entry is replaced
 * or erased. put and remove change the same store without a request.
 */
#include "testing/kube/src/cluster.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <set>

#include <openssl/rand.h>

#include "testing/kube/src/base64.hpp"
#include "testing/kube/src/json_patch.hpp"
#include "testing/kube/src/strategic_merge.hpp"
#include "testing/kube/src/validate.hpp"

namespace testing_support::kube::detail {

namespace {

constexpr std::string_view apply_media_type = "application/apply-patch+yaml";
constexpr std::string_view json_patch_media_type = "application/json-patch+json";
constexpr std::string_view merge_patch_media_type = "application/merge-patch+json";
constexpr std::string_view strategic_merge_media_type = "application/strategic-merge-patch+json";
constexpr std::string_view modified_message =
    "the object has been modified; please apply your changes to the latest version and try again";
// Compared with size(), so the limit counts bytes, and a name of exactly 128 bytes still passes.
constexpr std::size_t max_field_manager_length = 128;

// Metadata the server keeps itself; writes cannot set it.
constexpr std::array<std::string_view, 8> system_metadata{"uid",
                                                          "resourceVersion",
                                                          "generation",
                                                          "creationTimestamp",
                                                          "deletionTimestamp",
                                                          "deletionGracePeriodSeconds",
                                                          "managedFields",
                                                          "selfLink"};

// Gives null both when metadata is absent and when it is not an object. string_at takes that null,
// so the two can be chained without a check between them.
const json::object* meta_of(const json::object& o) {
    const auto* m = o.if_contains("metadata");
    return m ? m->if_object() : nullptr;
}

// Unlike meta_of this changes the object: metadata that is missing or of another type is replaced
// by an empty object. The reference points into o and is lost if o is reassigned.
json::object& meta_ref(json::object& o) {
    auto& m = o["metadata"];
    if (!m.is_object()) m = json::object{};
    return m.get_object();
}

// A missing object, a missing member, a member of another type and an empty string all come back
// as the empty string. Callers treat that as "not given", which is why a uid or resourceVersion of
// the wrong type in a body sets no precondition.
std::string string_at(const json::object* o, std::string_view member) {
    if (!o) return {};
    const auto* v = o->if_contains(member);
    return v && v->is_string() ? std::string(v->get_string()) : std::string{};
}

// Serialising as JSON adds the quotes and also escapes quotes and control characters inside the
// text, so odd input cannot garble an error message.
std::string quoted(std::string_view s) { return json::serialize(json::value(s)); }

// The part of an object that managers own: no identity, no system metadata, and either
// everything but `status` (kinds with a status subresource), only `status`, or all.
enum class View { main, status, all };

// Ownership is worked out by comparing leaves of two views, so both sides of a comparison must be
// taken with the same View. Otherwise fields left out of one side would look added or removed.
json::object managed_view(const json::object& obj, View view) {
    if (view == View::status) {
        json::object out;
        if (const auto* s = obj.if_contains("status")) out["status"] = *s;
        return out;
    }
    json::object out = obj;
    out.erase("apiVersion");
    out.erase("kind");
    if (view == View::main) out.erase("status");
    if (auto* m = out.if_contains("metadata"); m && m->is_object()) {
        auto& mo = m->get_object();
        mo.erase("name");
        mo.erase("namespace");
        for (auto f : system_metadata) mo.erase(f);
        // Once name, namespace and the system members are gone, metadata may have nothing left.
        // Dropping it keeps a bare empty object from standing in the view as if the writer had set
        // it.
        if (mo.empty()) out.erase("metadata");
    }
    return out;
}

// Everything outside metadata and status: what metadata.generation counts.
json::object spec_part(const json::object& obj) {
    // commit compares this part of the old and new object to decide whether generation goes up, so
    // changing a label or the status leaves generation alone while changing spec, or data in a
    // kind that tracks generation, raises it.
    json::object out = obj;
    out.erase("metadata");
    out.erase("status");
    out.erase("apiVersion");
    out.erase("kind");
    return out;
}

// Used to recognise a write that changes nothing. By then commit has erased managedFields from the
// new object while the stored one still has them, so a plain comparison would nearly always report
// a change.
json::object without_bookkeeping(const json::object& obj) {
    json::object out = obj;
    if (auto* m = out.if_contains("metadata"); m && m->is_object()) {
        m->get_object().erase("managedFields");
        m->get_object().erase("resourceVersion");
    }
    return out;
}

// Takes the same spellings as Go's strconv.ParseBool. Anything else, the empty string and "yes"
// included, gives nullopt, which callers turn into a bad request.
std::optional<bool> parse_bool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

// Keeps an absent parameter (nullopt) apart from one given with an empty value, because some
// callers treat the two differently: an empty dryRun is refused while a missing one means false.
std::optional<std::string> param(const Params& p, std::string_view name) {
    auto it = p.find(std::string(name));
    if (it == p.end()) return std::nullopt;
    return it->second;
}

// The whole text has to be a number: "12x" stops before the end and is refused, as are an empty
// string, a sign, and a value that does not fit in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

// Iterating as unsigned char matters: a plain char above 0x7f may be negative and would index
// outside the digits. For example '/' is 0x2f and becomes "2f".
std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex for continue tokens that come back from a client. An odd length fails at once, and
// each pair must be consumed whole, so "2g" is refused although its first digit parses.
std::optional<std::string> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (ec != std::errc{} || p != s.data() + i + 2) return std::nullopt;
        out += static_cast<char>(v);
    }
    return out;
}

// Either value is set and error is empty, or value is empty and error holds the parser's message.
// A body of JSON null counts as parsed, so callers still have to check for an object.
struct JsonBody {
    std::optional<json::value> value;
    std::string error;
};

// The overload with an error code reports malformed text without throwing, so bad input from a
// client becomes a reply and not an exception out of handle.
JsonBody parse_json(std::string_view body) {
    json::error_code ec;
    auto v = json::parse(body, ec);
    if (ec) return {std::nullopt, ec.message()};
    return {std::move(v), {}};
}

// The checks every write makes of the object it was sent: the kind it names, and the
// name and namespace against the URL.
std::optional<Reply> check_identity(const KindInfo& kind, const json::object& body, std::string_view ns,
                                    std::optional<std::string_view> url_name) {
    // The checks run in a fixed order, so the first problem decides the message: apiVersion, kind,
    // the types of metadata members, then name and namespace. nullopt means that the body passed.
    const auto* av = body.if_contains("apiVersion");
    if (!av || !av->is_string() || av->get_string().empty())
        return bad_request("Object 'apiVersion' is missing in '" + json::serialize(body) + "'");
    if (av->get_string() != kind.api_version())
        return bad_request("the API version in the data (" + std::string(av->get_string()) +
                           ") does not match the expected API version (" + kind.api_version() + ")");
    const auto* k = body.if_contains("kind");
    if (!k || !k->is_string() || k->get_string().empty())
        return bad_request("Object 'Kind' is missing in '" + json::serialize(body) + "'");
    if (k->get_string() != kind.kind)
        return bad_request("the kind in the data (" + std::string(k->get_string()) +
                           ") does not match the expected kind (" + std::string(kind.kind) + ")");
    const auto* mv = body.if_contains("metadata");
    if (mv && !mv->is_object()) return bad_request("metadata must be an object");
    const auto* meta = mv ? &mv->get_object() : nullptr;
    if (meta) {
        if (const auto* n = meta->if_contains("name"); n && !n->is_string())
            return bad_request("metadata.name must be a string");
        if (const auto* n = meta->if_contains("namespace"); n && !n->is_string())
            return bad_request("metadata.namespace must be a string");
    }
    // create passes no URL name, since a POST goes to the collection and the name may still have
    // to be generated. In the other writes a body without a name fails here, because an empty
    // string differs from the URL's name.
    if (url_name) {
        auto name = string_at(meta, "name");
        if (name != *url_name)
            return bad_request("the name of the object (" + name + ") does not match the name on the URL (" +
                               std::string(*url_name) + ")");
    }
    // A body may leave its namespace out: commit later writes the one from the key. Only a
    // namespace that is given and differs is refused.
    auto body_ns = string_at(meta, "namespace");
    if (!body_ns.empty() && body_ns != ns)
        return bad_request("the namespace of the provided object does not match the namespace sent on the request");
    return std::nullopt;
}

// A null in an applied configuration sets nothing: decoding drops it on a real server.
void drop_nulls(json::object& o) {
    // Works in place on nested objects and on objects that sit directly in arrays. A null that is
    // itself an array item stays, because removing it would shift the items after it.
    for (auto it = o.begin(); it != o.end();) {
        if (it->value().is_null()) {
            // erase returns the position to go on from, so the loop must not step forward again
            // here or it would skip a member.
            it = o.erase(it);
            continue;
        }
        if (auto* child = it->value().if_object()) drop_nulls(*child);
        if (auto* arr = it->value().if_array())
            for (auto& item : *arr)
                if (auto* io = item.if_object()) drop_nulls(*io);
        ++it;
    }
}

constexpr std::string_view last_applied_annotation = "kubectl.kubernetes.io/last-applied-configuration";

// Whether every conflicting field is one the object's last-applied configuration (what
// kubectl applied client-side) names with the value it has now.
bool all_from_last_applied(const json::object& live_object, View view, const Leaves& live,
                           const std::vector<std::pair<std::size_t, Path>>& conflicts) {
    // Any doubt answers false: no annotation, text that does not parse, or a single conflicting
    // field that is absent or has another value now. If the annotation says replicas 3 and the
    // live object has 5, someone changed it since, and the conflict stands.
    const auto* meta = meta_of(live_object);
    const auto* annotations = meta ? meta->if_contains("annotations") : nullptr;
    const auto* text = annotations && annotations->is_object()
                           ? annotations->get_object().if_contains(last_applied_annotation)
                           : nullptr;
    if (!text || !text->is_string()) return false;
    auto parsed = parse_json(text->get_string());
    if (!parsed.value || !parsed.value->is_object()) return false;
    // The annotation holds a whole manifest, so it goes through the same view as the live object.
    // Otherwise paths such as metadata.name would turn up on one side only.
    const Leaves last = leaves(managed_view(parsed.value->get_object(), view));
    for (const auto& [i, p] : conflicts) {
        auto a = last.find(p);
        auto b = live.find(p);
        if (a == last.end() || b == live.end() || !json_equal(a->second, b->second)) return false;
    }
    return true;
}

// A refused query of a write, e.g. `PatchOptions.meta.k8s.io "" is invalid: fieldManager: ...`.
Reply invalid_options(std::string_view options_kind, const std::vector<FieldError>& errors) {
    // Builds one message and a list of causes from the same errors. A single error stands bare in
    // the message, while several are joined with ", " and put in square brackets.
    std::string joined;
    json::array causes;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& e = errors[i];
        joined += (i ? ", " : "") + e.text();
        std::string_view reason = e.type == FieldError::Type::required    ? "FieldValueRequired"
                                  : e.type == FieldError::Type::forbidden ? "FieldValueForbidden"
                                                                          : "FieldValueInvalid";
        // The cause leaves out the field name, which has its own member. The cut relies on text()
        // starting with the field and a two-character separator: for "fieldManager", 12
        // characters, the message starts at offset 14.
        causes.push_back(
            json::object{{"reason", reason}, {"message", e.text().substr(e.field.size() + 2)}, {"field", e.field}});
    }
    if (errors.size() > 1) joined = "[" + joined + "]";
    json::object details{{"group", "meta.k8s.io"}, {"kind", options_kind}, {"causes", std::move(causes)}};
    return failure(422, "Invalid", std::string(options_kind) + ".meta.k8s.io \"\" is invalid: " + joined,
                   std::move(details));
}

// A uid in a write is a precondition: it names the object the writer means.
std::optional<Reply> check_uid(const KindInfo& kind, std::string_view name, const json::object& body,
                               const json::object* stored) {
    // With no stored object the present uid is empty, so any uid in the body conflicts. That keeps
    // an apply meant for an object since deleted from creating a new one under the same name.
    auto uid = string_at(meta_of(body), "uid");
    if (uid.empty()) return std::nullopt;
    auto have = stored ? string_at(meta_of(*stored), "uid") : std::string{};
    if (uid == have) return std::nullopt;
    return conflict(kind, name, "Precondition failed: UID in precondition: " + uid + ", UID in object meta: " + have);
}

// Secret `stringData` is write-only: the server folds it into `data`.
void fold_string_data(json::object& obj) {
    auto* sd = obj.if_contains("stringData");
    if (!sd) return;
    if (auto* m = sd->if_object()) {
        auto& data = obj["data"];
        if (!data.is_object()) data = json::object{};
        for (const auto& [k, v] : *m)
            if (v.is_string()) data.get_object()[k] = base64_encode(v.get_string());
    }
    // Erased even when it was not an object, so the write-only member is not stored.
    obj.erase("stringData");
}

// Leaves out the time on purpose: record_update and apply stamp a fresh time before commit
// compares, and counting it would turn a repeated identical write into a change with a new version
// and a watch event. The order of entries does count.
bool same_managers(const std::vector<ManagerEntry>& a, const std::vector<ManagerEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].manager != b[i].manager || a[i].operation != b[i].operation || a[i].subresource != b[i].subresource ||
            a[i].fields != b[i].fields || a[i].api_version != b[i].api_version)
            return false;
    return true;
}

// Writes the entries as metadata.managedFields in their stored order. subresource appears only
// when set, so entries for main writes do not carry an empty one.
json::array render_managers(const std::vector<ManagerEntry>& managers) {
    json::array out;
    for (const auto& e : managers) {
        json::object o;
        o["manager"] = e.manager;
        o["operation"] = e.operation;
        o["apiVersion"] = e.api_version;
        o["time"] = e.time;
        o["fieldsType"] = "FieldsV1";
        o["fieldsV1"] = encode_fields_v1(e.fields);
        if (!e.subresource.empty()) o["subresource"] = e.subresource;
        out.push_back(std::move(o));
    }
    return out;
}

// Manager, operation and subresource together identify an entry, so one manager can hold an Apply
// and an Update entry side by side. An entry that is found keeps its old api_version. The
// reference points into the vector and does not survive another insertion.
ManagerEntry& entry_for(std::vector<ManagerEntry>& managers, const std::string& manager, std::string_view operation,
                        std::string_view subresource, std::string_view api_version) {
    for (auto& e : managers)
        if (e.manager == manager && e.operation == operation && e.subresource == subresource) return e;
    managers.push_back(
        ManagerEntry{manager, std::string(operation), std::string(subresource), std::string(api_version), {}, {}});
    return managers.back();
}

// A write other than apply: the writer takes every field it changed, from whoever had
// it; fields it removed leave every set.
void record_update(std::vector<ManagerEntry>& managers, const std::string& manager, std::string_view subresource,
                   std::string_view api_version, const Leaves& before, const Leaves& after) {
    // Compares leaves by path. With before {a:1, b:2} and after {a:1, c:4}, c is changed and b is
    // removed, while a stays with whoever holds it. An empty before, as in create, gives the
    // writer every field.
    FieldSet changed, removed;
    for (const auto& [p, v] : after) {
        auto it = before.find(p);
        if (it == before.end() || !json_equal(it->second, v)) changed.insert(p);
    }
    for (const auto& [p, v] : before)
        if (!after.contains(p)) removed.insert(p);
    // Returning here leaves entries and times as they were, which lets commit see an identical
    // rewrite as no change at all.
    if (changed.empty() && removed.empty()) return;
    for (auto& e : managers) {
        // This also runs over the writer's own entries, including one from an earlier apply. The
        // changed fields are then added back to the Update entry alone, so ownership moves there.
        for (const auto& p : changed) e.fields.erase(p);
        for (const auto& p : removed) e.fields.erase(p);
    }
    auto& own = entry_for(managers, manager, "Update", subresource, api_version);
    own.fields.insert(changed.begin(), changed.end());
    own.time = now_rfc3339();
}

// Names the writer when the query does not: the user agent up to its first slash, so an agent
// starting "kubectl/" becomes "kubectl". Without a slash the whole agent is used, and "unknown"
// keeps the name from being empty.
std::string default_manager(const ApiCall& call) {
    if (auto m = param(call.params, "fieldManager"); m && !m->empty()) return *m;
    auto ua = call.user_agent.substr(0, call.user_agent.find('/'));
    return ua.empty() ? "unknown" : ua;
}

// All label and field terms must hold. Any path other than metadata.name is read as the namespace,
// which relies on make_filter having refused everything but those two.
bool filter_matches(const WatchFilter& f, const json::object& obj) {
    if (!labels_match(f.labels, obj)) return false;
    const auto* meta = meta_of(obj);
    for (const auto& [path, test] : f.fields) {
        auto value = string_at(meta, path == "metadata.name" ? "name" : "namespace");
        // test.first is true for "=" and false for "!=". For metadata.name!=web and an object
        // called web, the comparison gives true, differs from false, and the object is left out.
        if ((value == test.second) != test.first) return false;
    }
    return true;
}

// Shared by lists and watches, so both read selectors alike and refuse the same input. On success
// the filter carries the kind and, if the URL had one, the namespace.
std::expected<WatchFilter, Reply> make_filter(const ApiCall& call) {
    WatchFilter f;
    f.kind = call.target.kind;
    f.ns = call.target.ns;
    if (auto s = param(call.params, "labelSelector")) {
        auto parsed = parse_label_selector(*s);
        if (!parsed) return std::unexpected(bad_request("unable to parse requirement: " + quoted(*s)));
        f.labels = std::move(*parsed);
    }
    if (auto s = param(call.params, "fieldSelector"); s && !s->empty()) {
        std::string_view rest = *s;
        while (true) {
            auto comma = rest.find(',');
            // Without another comma substr takes the rest of the text. A trailing or doubled comma
            // leaves an empty term, which has no operator and is refused below.
            auto term = rest.substr(0, comma);
            bool equal = true;
            // The longer operators are looked for first, because "=" also occurs inside "!=" and
            // "==". In metadata.name!=web the operator is at 13 with length 2, which gives the
            // path metadata.name and the value web.
            std::size_t op = term.find("!=");
            std::size_t len = 2;
            if (op != std::string_view::npos) {
                equal = false;
            } else if ((op = term.find("==")) == std::string_view::npos) {
                op = term.find('=');
                len = 1;
            }
            if (op == std::string_view::npos)
                return std::unexpected(bad_request("invalid field selector: " + quoted(*s)));
            std::string path(term.substr(0, op));
            if (path != "metadata.name" && path != "metadata.namespace")
                return std::unexpected(bad_request(
                    quoted(path) + " is not a known field selector: only \"metadata.name\", \"metadata.namespace\""));
            f.fields.emplace_back(path, std::make_pair(equal, std::string(term.substr(op + len))));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    if (auto b = param(call.params, "allowWatchBookmarks")) {
        auto v = parse_bool(*b);
        if (!v) return std::unexpected(bad_request("allowWatchBookmarks: invalid value " + quoted(*b)));
        f.bookmarks = *v;
    }
    return f;
}

json::object list_item(const KindInfo& kind, const json::object& obj) {
    // Built-in kinds leave kind and apiVersion off their list items.
    if (kind.custom) return obj;
    json::object item = obj;
    item.erase("kind");
    item.erase("apiVersion");
    return item;
}

// A watch stream carries one JSON document per line. Serialising escapes line breaks inside
// strings, so the newline added here is the only one and marks the end of the event.
std::string event_text(std::string_view type, const json::value& object) {
    json::object e;
    e["type"] = type;
    e["object"] = object;
    return json::serialize(e) + "\n";
}

// The result goes into dry_run and the return value is set only for a bad request, so callers can
// return early. An empty value is refused like any other that is not "All".
std::optional<Reply> check_dry_run(const Params& params, bool& dry_run) {
    dry_run = false;
    auto d = param(params, "dryRun");
    if (!d) return std::nullopt;
    if (*d != "All")
        return failure(400, "BadRequest", "dryRun: Unsupported value: " + quoted(*d) + ": supported values: \"All\"");
    dry_run = true;
    return std::nullopt;
}

}  // namespace

// Whole seconds in UTC, which takes 20 characters and a terminator in the buffer. Two writes
// within one second get equal times, so order is told by resourceVersion and not by time.
std::string now_rfc3339() {
    auto t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string new_uid() {
    std::array<unsigned char, 16> b{};
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and
    // the top two bits of byte 8 become binary 10. For example 0xab turns into 0x4b and 0xff into
    // 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    auto h = hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    // 16 bytes give 32 hex digits, cut after 8, 12, 16 and 20 into the usual 8-4-4-4-12 groups.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// An empty or blank selector gives an empty list, which matches every object. nullopt means that
// the text could not be read, so callers must keep the two apart.
std::optional<std::vector<LabelRequirement>> parse_label_selector(std::string_view text) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    std::vector<LabelRequirement> out;
    if (trim(text).empty()) return out;
    std::vector<std::string_view> terms;
    // Commas inside parentheses belong to a value list, so only those at depth 0 end a term: "app
    // in (a,b),!tier" splits into "app in (a,b)" and "!tier". The loop runs one step past the end
    // to close the last term.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && depth == 0)) {
            terms.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        } else if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            --depth;
        }
    }
    using Op = LabelRequirement::Op;
    for (auto term : terms) {
        if (term.empty()) return std::nullopt;
        LabelRequirement r;
        // The order of these tests matters. A leading "!" is tried before "!=", and "!=" before
        // "=", since each later form would also match text meant for an earlier one.
        if (term.front() == '!') {
            r.op = Op::not_exists;
            r.key = std::string(trim(term.substr(1)));
        } else if (auto paren = term.find('('); paren != std::string_view::npos) {
            if (term.back() != ')') return std::nullopt;
            auto head = trim(term.substr(0, paren));
            // The operator is the last word before the parenthesis: in "app notin (a,b)" the head
            // is "app notin", the word "notin" and the key "app". A head with no space lacks a key
            // or an operator and is refused.
            auto space = head.rfind(' ');
            if (space == std::string_view::npos) return std::nullopt;
            auto word = head.substr(space + 1);
            if (word == "in")
                r.op = Op::in;
            else if (word == "notin")
                r.op = Op::not_in;
            else
                return std::nullopt;
            r.key = std::string(trim(head.substr(0, space)));
            // Takes what lies between the parentheses. "app in (a,b)" has 12 characters with "("
            // at 7, so 12 - 7 - 2 = 3 characters from 8 give "a,b". An empty pair yields one empty
            // value.
            auto inner = term.substr(paren + 1, term.size() - paren - 2);
            std::size_t s = 0;
            for (std::size_t i = 0; i <= inner.size(); ++i)
                if (i == inner.size() || inner[i] == ',') {
                    r.values.emplace_back(trim(inner.substr(s, i - s)));
                    s = i + 1;
                }
        } else if (auto ne = term.find("!="); ne != std::string_view::npos) {
            r.op = Op::not_equals;
            r.key = std::string(trim(term.substr(0, ne)));
            r.values.emplace_back(trim(term.substr(ne + 2)));
        } else if (auto eq = term.find('='); eq != std::string_view::npos) {
            r.op = Op::equals;
            r.key = std::string(trim(term.substr(0, eq)));
            auto rest = term.substr(eq + 1);
            // Skips the second sign of "==", which means the same as "=". Nothing after the sign
            // gives an empty value, which matches a label set to the empty string.
            if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
            r.values.emplace_back(trim(rest));
        } else {
            r.op = Op::exists;
            r.key = std::string(term);
        }
        // Catches terms that fell through to another form. "app in" without parentheses would
        // otherwise be taken as a test for the existence of a label called "app in".
        if (r.key.empty() || r.key.find(' ') != std::string::npos) return std::nullopt;
        out.push_back(std::move(r));
    }
    return out;
}

// An object without labels is tested like one whose labels are all absent, and an empty selector
// accepts it.
bool labels_match(const std::vector<LabelRequirement>& selector, const json::object& object) {
    const json::object* labels = nullptr;
    if (const auto* meta = meta_of(object))
        if (const auto* l = meta->if_contains("labels")) labels = l->if_object();
    for (const auto& r : selector) {
        const json::value* v = labels ? labels->if_contains(r.key) : nullptr;
        std::optional<std::string> value;
        if (v && v->is_string()) value = std::string(v->get_string());
        // A label that is missing or not a string is never listed. So "env!=prod" and "env notin
        // (prod)" also match objects that have no env label, as Kubernetes does.
        const bool listed = value && std::find(r.values.begin(), r.values.end(), *value) != r.values.end();
        using Op = LabelRequirement::Op;
        switch (r.op) {
        case Op::equals:
        case Op::in:
            if (!listed) return false;
            break;
        case Op::not_equals:
        case Op::not_in:
            if (listed) return false;
            break;
        case Op::exists:
            if (!value) return false;
            break;
        case Op::not_exists:
            if (value) return false;
            break;
        }
    }
    return true;
}

// At least one event is kept, because record trims the history and then passes its last element to
// on_event. With a limit of 0 there would be no last element.
Cluster::Cluster(std::size_t history_limit, bool garbage_collection)
    : history_limit_(std::max<std::size_t>(history_limit, 1)),
      garbage_collection_(garbage_collection) {}

// A request on a collection has no name, which makes the name part of the key empty. Verbs that
// look up an object run only when dispatch has seen a name.
Cluster::Key Cluster::key_of(const ApiCall& call) {
    return Key{std::string(call.target.kind->plural), call.target.ns.value_or(""), call.target.name.value_or("")};
}

// Returns a pointer into the map, not a copy. It dangles once the entry is erased, and an
// assignment to the entry changes what it shows.
const Cluster::Stored* Cluster::find(const Key& key) const {
    auto it = objects_.find(key);
    return it == objects_.end() ? nullptr : &it->second;
}

// The validation mode and the warnings live in members that commit reads and fills deep below, so
// calls on one Cluster must not overlap. An empty fieldValidation counts as Warn. Warnings are
// attached to whatever reply comes back, including a refusal.
Reply Cluster::handle(const ApiCall& call) {
    // How unknown fields of a write are met: dropped, dropped with a warning (a real
    // server's default), or refused.
    field_validation_ = param(call.params, "fieldValidation").value_or("Warn");
    if (field_validation_.empty()) field_validation_ = "Warn";
    if (field_validation_ != "Ignore" && field_validation_ != "Warn" && field_validation_ != "Strict")
        return bad_request("fieldValidation: Unsupported value: " + quoted(field_validation_) +
                           ": supported values: \"Ignore\", \"Strict\", \"Warn\"");
    warnings_.clear();
    auto reply = dispatch(call);
    reply.warnings = std::move(warnings_);
    warnings_.clear();
    return reply;
}

// Checks the media type for POST and PUT here, while PATCH is left to patch because there the type
// chooses the algorithm. Combinations without a branch, such as deleting a whole collection or
// deleting through the status subresource, get a method-not-allowed reply.
Reply Cluster::dispatch(const ApiCall& call) {
    const auto& t = call.target;
    // A body without a media type is octet-stream to a real server, which it cannot decode.
    if ((call.method == "POST" || call.method == "PUT") && call.media_type != "application/json")
        return failure(415, "UnsupportedMediaType",
                       "the body of the request was in an unknown format - accepted media types include: "
                       "application/json; got " +
                           quoted(call.media_type.empty() ? "application/octet-stream" : call.media_type));
    if (!t.name) {
        if (call.method == "GET") return list_objects(call);
        // create dereferences the namespace without a check of its own, so a POST across all
        // namespaces has to be stopped here.
        if (call.method == "POST" && t.ns && !t.status) return create(call);
        return method_not_allowed();
    }
    if (call.method == "GET") return get_object(call);
    if (call.method == "PUT") return replace(call);
    if (call.method == "PATCH") return patch(call);
    if (call.method == "DELETE" && !t.status) return delete_object(call);
    return method_not_allowed();
}

Reply Cluster::get_object(const ApiCall& call) const {
    const auto* s = find(key_of(call));
    if (!s) return not_found(*call.target.kind, *call.target.name);
    return Reply{200, s->object};
}

// Pages by key order. With objects a, b, c and d in namespace x and limit 2, the reply holds a and
// b, a remaining count of 2, and the token 782f62, which is "x/b" in hex. The next call resumes
// after that key. Nothing is kept between pages, so each one shows the store as it is at that
// moment.
Reply Cluster::list_objects(const ApiCall& call) const {
    const auto& kind = *call.target.kind;
    auto filter = make_filter(call);
    if (!filter) return filter.error();
    std::optional<std::size_t> limit;
    if (auto l = param(call.params, "limit"); l && !l->empty()) {
        auto n = parse_u64(*l);
        if (!n) return bad_request("limit: Invalid value: " + quoted(*l));
        // A limit of 0 means no limit, the same as leaving it out.
        if (*n > 0) limit = static_cast<std::size_t>(*n);
    }
    std::optional<Key> after;
    if (auto c = param(call.params, "continue"); c && !c->empty()) {
        auto raw = unhex(*c);
        auto slash = raw ? raw->find('/') : std::string::npos;
        if (!raw || slash == std::string::npos) return bad_request("continue key is not valid: " + quoted(*c));
        // The token stores namespace and name, and the kind comes from the URL. It splits at the
        // first slash.
        after = Key{std::string(kind.plural), raw->substr(0, slash), raw->substr(slash + 1)};
    }
    json::array items;
    std::optional<Key> last;
    std::size_t remaining = 0;
    for (const auto& [key, stored] : objects_) {
        if (key.plural != kind.plural) continue;
        if (call.target.ns && key.ns != *call.target.ns) continue;
        // Compares keys and does not look the old one up, so paging goes on correctly even if the
        // last object of the previous page was deleted meanwhile.
        if (after && !(*after < key)) continue;
        if (!filter_matches(*filter, stored.object)) continue;
        if (limit && items.size() >= *limit) {
            // The loop goes on past a full page just to count. Only objects that pass the filter
            // are counted, and a count of 0 means that no token is sent.
            ++remaining;
            continue;
        }
        items.push_back(list_item(kind, stored.object));
        last = key;
    }
    json::object meta;
    meta["resourceVersion"] = resource_version();
    if (remaining > 0 && last) {
        meta["continue"] = hex(last->ns + "/" + last->name);
        meta["remainingItemCount"] = remaining;
    }
    json::object list;
    list["kind"] = std::string(kind.kind) + "List";
    list["apiVersion"] = kind.api_version();
    list["metadata"] = std::move(meta);
    list["items"] = std::move(items);
    return Reply{200, std::move(list)};
}

// Settles the name before anything else, since the key, the check for a duplicate and any error
// message need it. Ownership is computed in the callback, against the object as commit has
// normalised it, so all its managed leaves go to the creator.
Reply Cluster::create(const ApiCall& call) {
    const auto& kind = *call.target.kind;
    const auto& ns = *call.target.ns;
    bool dry_run = false;
    if (auto r = check_dry_run(call.params, dry_run)) return *r;
    auto parsed = parse_json(call.body);
    if (!parsed.value) return bad_request("the request body is not valid JSON: " + parsed.error);
    if (!parsed.value->is_object()) return bad_request("the request body must be a JSON object");
    json::object body = parsed.value->get_object();
    if (auto r = check_identity(kind, body, ns, std::nullopt)) return *r;
    auto& meta = meta_ref(body);
    auto name = string_at(&meta, "name");
    if (name.empty()) {
        auto generate = string_at(&meta, "generateName");
        if (generate.empty())
            return invalid(
                kind, "",
                {{FieldError::Type::required, "metadata.name", "name or generateName is required", std::nullopt}});
        static constexpr std::string_view alphabet = "bcdfghjklmnpqrstvwxz2456789";
        // Adds five characters to generateName and tries again while that name is taken, so the
        // result is free when the loop ends. Each byte is reduced modulo the 27 letters of the
        // alphabet: 30 gives index 3, the letter f.
        do {
            std::array<unsigned char, 5> r{};
            RAND_bytes(r.data(), static_cast<int>(r.size()));
            name = generate;
            for (auto c : r) name += alphabet[c % alphabet.size()];
        } while (objects_.contains(Key{std::string(kind.plural), ns, name}));
        meta["name"] = name;
    }
    Key key{std::string(kind.plural), ns, name};
    if (find(key)) return already_exists(kind, name);
    auto manager = default_manager(call);
    Stored next{std::move(body), {}};
    return commit(kind, key, nullptr, std::move(next), Scope::main, dry_run,
                  [&](const json::object& obj, std::vector<ManagerEntry>& managers) {
                      record_update(managers, manager, "", kind.api_version(), {},
                                    leaves(managed_view(obj, kind.has_status ? View::main : View::all)));
                  });
}

// Replaces an existing object and does not create a missing one, which gets a not-found reply.
// commit still keeps identity, system metadata and the part outside the scope from the stored
// object, whatever the body says.
Reply Cluster::replace(const ApiCall& call) {
    const auto& kind = *call.target.kind;
    bool dry_run = false;
    if (auto r = check_dry_run(call.params, dry_run)) return *r;
    auto parsed = parse_json(call.body);
    if (!parsed.value) return bad_request("the request body is not valid JSON: " + parsed.error);
    if (!parsed.value->is_object()) return bad_request("the request body must be a JSON object");
    json::object body = parsed.value->get_object();
    if (auto r = check_identity(kind, body, *call.target.ns, *call.target.name)) return *r;
    auto key = key_of(call);
    const auto* old = find(key);
    if (!old) return not_found(kind, *call.target.name);
    // Optimistic locking: a writer that names the version it read is refused if the object has
    // changed since. Without a resourceVersion the write goes through unconditionally.
    auto rv = string_at(meta_of(body), "resourceVersion");
    if (!rv.empty() && rv != string_at(meta_of(old->object), "resourceVersion"))
        return conflict(kind, *call.target.name, modified_message);
    if (auto r = check_uid(kind, *call.target.name, body, &old->object)) return *r;
    const auto scope = call.target.status ? Scope::status : Scope::main;
    const auto view = call.target.status ? View::status : (kind.has_status ? View::main : View::all);
    auto manager = default_manager(call);
    Stored next{std::move(body), old->managers};
    // The callback reads the stored object through old, so commit has to call it before it
    // overwrites or erases the entry.
    return commit(kind, key, old, std::move(next), scope, dry_run,
                  [&](const json::object& obj, std::vector<ManagerEntry>& managers) {
                      record_update(managers, manager, call.target.status ? "status" : "", kind.api_version(),
                                    leaves(managed_view(old->object, view)), leaves(managed_view(obj, view)));
                  });
}

// Each patch format other than apply produces a full patched object, which then takes the same
// path as a replacement. Apply merges by field ownership instead and branches off once the query
// has been checked.
Reply Cluster::patch(const ApiCall& call) {
    const auto& kind = *call.target.kind;
    const auto& name = *call.target.name;
    const auto& mt = call.media_type;
    // Strategic merge patch is a built-in kinds' affair: a real server refuses it for custom
    // resources, whose lists carry no merge keys.
    const bool strategic = mt == strategic_merge_media_type && !kind.custom;
    if (mt != apply_media_type && mt != json_patch_media_type && mt != merge_patch_media_type && !strategic)
        return unsupported_media_type(mt);
    bool dry_run = false;
    if (auto r = check_dry_run(call.params, dry_run)) return *r;
    // Optional, and not just false by default, because even force=false is forbidden on a patch
    // that is not an apply. Only its absence is accepted there.
    std::optional<bool> force;
    if (auto f = param(call.params, "force")) {
        force = parse_bool(*f);
        if (!force) return bad_request("force: invalid value " + quoted(*f));
    }
    // The query is checked as PatchOptions before the object is looked at.
    std::vector<FieldError> option_errors;
    auto manager = param(call.params, "fieldManager");
    if (mt == apply_media_type && (!manager || manager->empty()))
        option_errors.push_back(
            {FieldError::Type::required, "fieldManager", "is required for apply patch", std::nullopt});
    if (manager && manager->size() > max_field_manager_length)
        option_errors.push_back(
            {FieldError::Type::invalid, "fieldManager", "must be 128 characters or less", json::value(*manager)});
    if (mt != apply_media_type && force)
        option_errors.push_back(
            {FieldError::Type::forbidden, "force", "may not be specified for non-apply patch", std::nullopt});
    if (!option_errors.empty()) return invalid_options("PatchOptions", option_errors);

    // The manager can be dereferenced because an apply without one, or with an empty one, was
    // refused just above.
    if (mt == apply_media_type) return apply(call, *manager, force.value_or(false), dry_run);

    auto parsed = parse_json(call.body);
    if (!parsed.value) return bad_request("the patch is not valid JSON: " + parsed.error);
    auto key = key_of(call);
    const auto* old = find(key);
    if (!old) return not_found(kind, name);

    json::value patched;
    if (mt == json_patch_media_type) {
        auto r = apply_json_patch(old->object, *parsed.value);
        if (!r) {
            // A patch that is itself malformed is a 400. One that is well formed but cannot be
            // applied to this object is a 422.
            if (r.error().malformed) return bad_request(r.error().message);
            return failure(422, "Invalid", r.error().message);
        }
        patched = std::move(*r);
    } else if (strategic) {
        auto r = apply_strategic_merge_patch(old->object, *parsed.value);
        if (!r) return bad_request(r.error());
        patched = std::move(*r);
    } else {
        if (!parsed.value->is_object()) return bad_request("a merge patch must be a JSON object");
        patched = apply_merge_patch(old->object, *parsed.value);
    }
    if (!patched.is_object()) return bad_request("the patched object is not a JSON object");
    json::object obj = std::move(patched.get_object());
    // The patch ran over the whole stored object, identity included, so this catches one that
    // renames the object or changes its kind.
    if (auto r = check_identity(kind, obj, *call.target.ns, name)) return *r;
    const auto* old_meta = meta_of(old->object);
    const auto* new_meta = meta_of(obj);
    // The stored uid is already in the patched object, so a difference means that the patch
    // changed or removed it. Removal counts too, since an empty string differs from the stored
    // uid.
    if (string_at(new_meta, "uid") != string_at(old_meta, "uid"))
        return invalid(kind, name,
                       {{FieldError::Type::immutable, "metadata.uid", "field is immutable",
                         json::value(string_at(new_meta, "uid"))}});
    // The patched object carries the stored version unless the patch set another, so this fires
    // only when the patch itself names a version, which then acts as a precondition.
    auto rv = string_at(new_meta, "resourceVersion");
    if (!rv.empty() && rv != string_at(old_meta, "resourceVersion")) return conflict(kind, name, modified_message);

    const auto scope = call.target.status ? Scope::status : Scope::main;
    const auto view = call.target.status ? View::status : (kind.has_status ? View::main : View::all);
    auto writer = default_manager(call);
    Stored next{std::move(obj), old->managers};
    return commit(kind, key, old, std::move(next), scope, dry_run,
                  [&](const json::object& final_obj, std::vector<ManagerEntry>& managers) {
                      record_update(managers, writer, call.target.status ? "status" : "", kind.api_version(),
                                    leaves(managed_view(old->object, view)), leaves(managed_view(final_obj, view)));
                  });
}

// Server-side apply: finds what the body sets, refuses fields that others hold at another value
// unless forced, removes fields this manager applied before and now leaves out, then merges the
// rest. The manager's Apply entry is replaced by exactly the fields of this body.
Reply Cluster::apply(const ApiCall& call, const std::string& manager, bool force, bool dry_run) {
    const auto& kind = *call.target.kind;
    const auto& name = *call.target.name;
    const auto& ns = *call.target.ns;
    auto parsed = parse_json(call.body);
    if (!parsed.value)
        return bad_request("this server reads apply-patch+yaml bodies in their JSON form only: " + parsed.error);
    if (!parsed.value->is_object()) return bad_request("error decoding YAML: the body must be an object");
    const json::object& body = parsed.value->get_object();
    if (auto r = check_identity(kind, body, ns, name)) return *r;
    if (const auto* mf = meta_of(body) ? meta_of(body)->if_contains("managedFields") : nullptr;
        mf && !mf->is_null() && !(mf->is_array() && mf->get_array().empty()))
        return bad_request("metadata.managedFields must be nil");

    const bool status = call.target.status;
    const auto view = status ? View::status : (kind.has_status ? View::main : View::all);
    const std::string subresource = status ? "status" : "";
    // The view drops uid and resourceVersion, which is why the precondition checks below read body
    // and not config. Nulls go before the leaves are taken, so the manager does not come to own a
    // field it did not set.
    json::object config = managed_view(body, view);
    drop_nulls(config);
    auto applied = strict_leaves(config);
    if (!applied)
        return invalid(kind, name,
                       {{FieldError::Type::duplicate, applied.error().field, applied.error().message, std::nullopt}});
    const FieldSet wanted = keys_of(*applied);

    auto key = key_of(call);
    const auto* old = find(key);
    auto rv = string_at(meta_of(body), "resourceVersion");
    // A resourceVersion says that the object exists at that version, so if it does not exist this
    // is a conflict and not a creation.
    if (!rv.empty() && (!old || rv != string_at(meta_of(old->object), "resourceVersion")))
        return conflict(kind, name, modified_message);
    if (auto r = check_uid(kind, name, body, old ? &old->object : nullptr)) return *r;

    if (!old) {
        // A status apply cannot bring an object into being. Only an apply to the object itself
        // creates it.
        if (status) return not_found(kind, name);
        Stored next;
        next.object["apiVersion"] = kind.api_version();
        next.object["kind"] = kind.kind;
        next.object["metadata"] = json::object{{"name", name}, {"namespace", ns}};
        merge_into(next.object, config);
        return commit(kind, key, nullptr, std::move(next), Scope::main, dry_run,
                      [&](const json::object&, std::vector<ManagerEntry>& managers) {
                          auto& own = entry_for(managers, manager, "Apply", subresource, kind.api_version());
                          own.fields = wanted;
                          own.time = now_rfc3339();
                      });
    }

    const Leaves live = leaves(managed_view(old->object, view));
    // Works on a copy, so a refused apply or a dry run leaves the stored entries untouched.
    std::vector<ManagerEntry> managers = old->managers;

    // Fields another manager holds at a different value than the one applied now.
    std::vector<std::pair<std::size_t, Path>> conflicts;
    for (std::size_t i = 0; i < managers.size(); ++i) {
        const auto& e = managers[i];
        // Skips every entry under this manager's name, whatever its operation or subresource, so a
        // manager does not conflict with its own earlier updates.
        if (e.manager == manager) continue;
        for (const auto& p : e.fields) {
            if (!wanted.contains(p)) continue;
            auto at_live = live.find(p);
            // Applying the value a field already has is no conflict: both managers then own it.
            // at() finds each path because wanted was made from the keys of applied.
            if (at_live != live.end() && !json_equal(at_live->second, applied->at(p))) conflicts.emplace_back(i, p);
        }
    }
    // kubectl's first server-side apply after client-side ones takes over what the
    // last-applied annotation still holds at its live value, as a real server lets it.
    if (!conflicts.empty() && !force && manager == "kubectl" &&
        all_from_last_applied(old->object, view, live, conflicts))
        force = true;
    if (!conflicts.empty() && !force) {
        std::string message = "Apply failed with " + std::to_string(conflicts.size()) +
                              (conflicts.size() == 1 ? " conflict: " : " conflicts: ");
        json::array causes;
        // Groups the conflicts by index into managers, so each entry is reported once with all its
        // paths, in the order of the managers.
        std::map<std::size_t, std::vector<Path>> by_manager;
        for (const auto& [i, p] : conflicts) by_manager[i].push_back(p);
        bool first = true;
        for (const auto& [i, paths] : by_manager) {
            const auto& e = managers[i];
            std::string who = "conflict with " + quoted(e.manager) +
                              (e.subresource.empty() ? "" : " with subresource " + quoted(e.subresource)) + " using " +
                              e.api_version;
            if (!first) message += "\n";
            first = false;
            if (conflicts.size() == 1) {
                message += who + ": " + display(paths.front());
            } else {
                message += "conflicts with " + quoted(e.manager) + " using " + e.api_version + ":";
                for (const auto& p : paths) message += "\n- " + display(p);
            }
            for (const auto& p : paths)
                causes.push_back(
                    json::object{{"reason", "FieldManagerConflict"}, {"message", who}, {"field", display(p)}});
        }
        json::object details{{"name", name}};
        if (!kind.group.empty()) details["group"] = kind.group;
        details["kind"] = kind.plural;
        details["causes"] = std::move(causes);
        return failure(409, "Conflict", message, std::move(details));
    }
    // Reached with conflicts only when forced. The former holders lose these fields here, and
    // those left with none are dropped in commit.
    for (const auto& [i, p] : conflicts) managers[i].fields.erase(p);

    // Works out what to remove. If this manager applied {a, b} before and now sends {a}, then b
    // goes, unless some other entry also holds b, in which case it stays with its live value.
    FieldSet previous;
    for (const auto& e : managers)
        if (e.manager == manager && e.operation == "Apply" && e.subresource == subresource) previous = e.fields;
    // Has to be built after the forced fields were taken from the other entries, so that it
    // reflects ownership as it will be stored.
    FieldSet kept = wanted;
    for (const auto& e : managers)
        if (!(e.manager == manager && e.operation == "Apply" && e.subresource == subresource))
            kept.insert(e.fields.begin(), e.fields.end());

    Stored next{old->object, {}};
    for (const auto& p : previous)
        if (!kept.contains(p)) remove_path(next.object, p, kept);
    merge_into(next.object, config);
    next.managers = std::move(managers);
    return commit(kind, key, old, std::move(next), status ? Scope::status : Scope::main, dry_run,
                  [&](const json::object&, std::vector<ManagerEntry>& ms) {
                      auto& own = entry_for(ms, manager, "Apply", subresource, kind.api_version());
                      // Assigned and not added to: fields missing from this body leave the entry.
                      // That is also what the next apply compares with to find what was dropped.
                      own.fields = wanted;
                      // entry_for keeps the version of an entry it finds, so it is refreshed here
                      // by hand.
                      own.api_version = kind.api_version();
                      own.time = now_rfc3339();
                  });
}

// Preconditions in the body are checked before anything changes. The reply depends on the outcome:
// the object itself while finalizers hold it or for custom kinds, and a Status for built-in
// objects that are gone.
Reply Cluster::delete_object(const ApiCall& call) {
    const auto& kind = *call.target.kind;
    const auto& name = *call.target.name;
    bool dry_run = false;
    if (auto r = check_dry_run(call.params, dry_run)) return *r;
    auto key = key_of(call);
    const auto* old = find(key);
    if (!old) return not_found(kind, name);
    const auto* old_meta = meta_of(old->object);

    if (!call.body.empty()) {
        auto parsed = parse_json(call.body);
        if (!parsed.value || !parsed.value->is_object())
            return bad_request("the DeleteOptions body is not a JSON object");
        const auto* pre = parsed.value->get_object().if_contains("preconditions");
        if (pre && pre->is_object()) {
            auto uid = string_at(&pre->get_object(), "uid");
            if (!uid.empty() && uid != string_at(old_meta, "uid"))
                return conflict(kind, name,
                                "Precondition failed: UID in precondition: " + uid +
                                    ", UID in object meta: " + string_at(old_meta, "uid"));
            auto rv = string_at(&pre->get_object(), "resourceVersion");
            if (!rv.empty() && rv != string_at(old_meta, "resourceVersion"))
                return conflict(kind, name,
                                "Precondition failed: ResourceVersion in precondition: " + rv +
                                    ", ResourceVersion in object meta: " + string_at(old_meta, "resourceVersion"));
        }
    }

    // Copied first, because start_deletion may erase the entry that old and old_meta point into.
    auto uid = string_at(old_meta, "uid");
    auto [last, removed] = start_deletion(kind, key, dry_run);
    if (!removed || kind.custom) return Reply{200, std::move(last)};
    return Reply{200, success_status(kind, name, uid)};
}

// Returns the object and whether it is gone, or would be in a dry run. The key must exist in
// objects_, since at() throws otherwise, and must not be a reference to the map's own key, because
// it is used again after the erase.
std::pair<json::object, bool> Cluster::start_deletion(const KindInfo& kind, const Key& key, bool dry_run) {
    const auto& old = objects_.at(key);
    const auto* old_meta = meta_of(old.object);
    const auto* finalizers = old_meta->if_contains("finalizers");
    const bool has_finalizers = finalizers && finalizers->is_array() && !finalizers->get_array().empty();
    if (has_finalizers) {
        // Deleting an object that is already being deleted changes nothing: no new version, no
        // event, and the first timestamp stays.
        if (old_meta->contains("deletionTimestamp")) return {old.object, false};
        Stored next = old;
        auto& meta = meta_ref(next.object);
        meta["deletionTimestamp"] = now_rfc3339();
        meta["deletionGracePeriodSeconds"] = 0;
        // For custom kinds the start of deletion counts as a change of generation, so 3 becomes 4.
        // A missing generation counts as 0 and becomes 1.
        if (kind.custom && kind.tracks_generation) {
            auto* g = meta.if_contains("generation");
            meta["generation"] = (g && g->is_int64() ? g->get_int64() : 0) + 1;
        }
        if (dry_run) return {next.object, false};
        meta["resourceVersion"] = std::to_string(++resource_version_);
        // Copied before the slot is assigned, because old refers to the same entry and would then
        // show the new state. Watches need the earlier one to judge their selectors.
        json::object before = old.object;
        auto& slot = objects_[key];
        slot = std::move(next);
        record(kind, key, "MODIFIED", std::move(before), slot.object);
        return {slot.object, false};
    }
    json::object last = old.object;
    if (dry_run) return {last, true};
    // The deletion gets a version of its own, carried by the DELETED object, so that a watch can
    // resume from it.
    meta_ref(last)["resourceVersion"] = std::to_string(++resource_version_);
    objects_.erase(key);
    record(kind, key, "DELETED", std::nullopt, last);
    collect_garbage();
    return {last, true};
}

// Deletes objects whose owners have all gone. The deletion calls back into this function, so
// chains unwind: when A owns B and B owns C, removing A removes B, and removing B removes C. An
// orphan with finalizers is only marked and stays until they are cleared.
void Cluster::collect_garbage() {
    if (!garbage_collection_) return;
    std::set<std::string> uids;
    // Collects the uids of all kinds, since an owner may be of another kind than its dependent. An
    // owner waiting on finalizers is still in the map and keeps its dependents alive.
    for (const auto& [key, stored] : objects_) uids.insert(string_at(meta_of(stored.object), "uid"));
    std::vector<Key> orphans;
    for (const auto& [key, stored] : objects_) {
        const auto* meta = meta_of(stored.object);
        const auto* refs = meta->if_contains("ownerReferences");
        // Objects without owners are not collected, and those already marked for deletion are left
        // to their finalizers.
        if (!refs || !refs->is_array() || refs->get_array().empty() || meta->contains("deletionTimestamp")) continue;
        bool owner_alive = false;
        // One living owner among several is enough to keep the object.
        for (const auto& r : refs->get_array())
            if (r.is_object() && uids.contains(string_at(&r.get_object(), "uid"))) owner_alive = true;
        if (!owner_alive) orphans.push_back(key);
    }
    // Keys are gathered before anything is deleted, because erasing during the walk over objects_
    // would break the iteration. A nested call may have removed a later key already, which the
    // contains check allows for.
    for (const auto& key : orphans)
        if (objects_.contains(key)) start_deletion(*find_kind_by_plural(key.plural), key, false);
}

// The common end of every write except deletion. It first settles what the writer may set, then
// validates, then computes generation and ownership, and only then touches the store, so a refusal
// before that leaves no trace. old must be the present entry for key, or null to create.
Reply Cluster::commit(const KindInfo& kind, const Key& key, const Stored* old, Stored next, Scope scope, bool dry_run,
                      const Ownership& ownership) {
    json::object& obj = next.object;
    // ObjectMeta is a typed struct on a real server: a null member is an absent one.
    if (auto* m = obj.if_contains("metadata"); m && m->is_object()) {
        auto& mo = m->get_object();
        for (auto it = mo.begin(); it != mo.end();) it = it->value().is_null() ? mo.erase(it) : std::next(it);
    }
    if (old) {
        const auto& o = old->object;
        if (scope == Scope::status) {
            // A status write changes status and nothing else.
            json::object merged = o;
            if (const auto* s = obj.if_contains("status"))
                merged["status"] = *s;
            else
                merged.erase("status");
            obj = std::move(merged);
        }
        // at() relies on stored objects always having both members, which holds because both
        // branches here set them before anything is stored.
        obj["apiVersion"] = o.at("apiVersion");
        obj["kind"] = o.at("kind");
        auto& m = meta_ref(obj);
        const auto* om = meta_of(o);
        // Takes the stored values back over whatever was sent, and removes a member the stored
        // object lacks. A body with generation 99 over a stored 3 ends up with 3 again, before the
        // generation step below.
        for (std::string_view f : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp",
                                   "deletionGracePeriodSeconds", "generation", "resourceVersion"}) {
            if (scope == Scope::all && (f == "deletionTimestamp" || f == "deletionGracePeriodSeconds") && m.contains(f))
                continue;
            if (const auto* v = om->if_contains(f))
                m[f] = *v;
            else
                m.erase(f);
        }
        // Dropped from the input because the list is rendered again from next.managers at the end.
        // Entries sent by a client have no effect on ownership.
        m.erase("managedFields");
        m.erase("selfLink");
        // Counterpart of the status branch: for kinds with a status subresource a main write
        // cannot alter status, so the stored one is put back, or the sent one removed if there was
        // none.
        if (scope == Scope::main && kind.has_status) {
            if (const auto* s = o.if_contains("status"))
                obj["status"] = *s;
            else
                obj.erase("status");
        }
    } else {
        obj["apiVersion"] = kind.api_version();
        obj["kind"] = kind.kind;
        auto& m = meta_ref(obj);
        for (auto f : system_metadata) {
            // Seeding may fix the uid and timestamps, so that tests can refer to them.
            if (scope == Scope::all && (f == "deletionTimestamp" || f == "deletionGracePeriodSeconds" || f == "uid" ||
                                        f == "creationTimestamp"))
                continue;
            m.erase(f);
        }
        m["name"] = key.name;
        m["namespace"] = key.ns;
        if (scope == Scope::main && kind.has_status) obj.erase("status");
    }
    // Runs before validation and ownership, so both work on the form that is stored. The default
    // type is set on creation only.
    if (kind.plural == "secrets") {
        fold_string_data(obj);
        if (!old && !obj.contains("type")) obj["type"] = "Opaque";
    }

    // Seeded objects (Scope::all) are taken as given; a status write is checked as a status
    // update is: its metadata and, for kinds with a schema, its status.
    std::vector<FieldError> schema_errors;
    if (kind.schema_file && scope != Scope::all) {
        auto verdict = admit_with_schema(kind, obj, old ? &old->object : nullptr, scope == Scope::status);
        if (!verdict.unknown_fields.empty()) {
            std::string text;
            for (const auto& f : verdict.unknown_fields)
                text += (text.empty() ? "" : ", ") + ("unknown field " + quoted(f));
            // Strict stops at the unknown fields, before the schema errors are reported. Under
            // Warn the write goes on and handle attaches the warnings, and under Ignore nothing is
            // said.
            if (field_validation_ == "Strict") return bad_request("strict decoding error: " + text);
            if (field_validation_ == "Warn")
                for (const auto& f : verdict.unknown_fields) warnings_.push_back("unknown field " + quoted(f));
        }
        schema_errors = std::move(verdict.errors);
    }
    // Comes before validation, so an object that cannot be decoded gets a 400 even if it would
    // also fail validation with a 422.
    if (scope == Scope::main)
        if (auto problem = decode_problem(kind, obj)) return bad_request(*problem);
    auto errors = validate_object(kind, obj, old ? &old->object : nullptr, scope == Scope::main);
    errors.insert(errors.end(), schema_errors.begin(), schema_errors.end());
    if (!errors.empty()) return invalid(kind, key.name, errors);

    auto& meta = meta_ref(obj);
    if (kind.tracks_generation) {
        // New objects start at 1. On an update the number rises by one only if something outside
        // metadata and status differs, so a label change keeps 3 at 3 and a spec change makes it
        // 4.
        std::int64_t generation = 1;
        if (old) {
            const auto* g = meta_of(old->object)->if_contains("generation");
            generation = g && g->is_int64() ? g->get_int64() : 1;
            if (spec_part(old->object) != spec_part(obj)) ++generation;
        }
        meta["generation"] = generation;
    }

    // Must come after normalisation, so that ownership covers what is stored, and before the
    // no-change test and the rendering of managedFields, which both read the result.
    ownership(obj, next.managers);
    std::erase_if(next.managers, [](const ManagerEntry& e) { return e.fields.empty(); });

    // A write that changes neither content nor ownership returns the stored object: no new version
    // and no event. Clients that apply the same manifest in a loop therefore do not wake the
    // watchers.
    if (old && without_bookkeeping(old->object) == without_bookkeeping(obj) &&
        same_managers(old->managers, next.managers))
        return Reply{200, old->object};

    if (!old) {
        // Both are empty for an ordinary creation, since system metadata was stripped above.
        // Values given when seeding are kept.
        if (string_at(&meta, "uid").empty()) meta["uid"] = new_uid();
        if (string_at(&meta, "creationTimestamp").empty()) meta["creationTimestamp"] = now_rfc3339();
    }
    // Written as the next number without raising the counter, so a dry run can show the version it
    // would get and return before the store or the counter changes.
    meta["resourceVersion"] = std::to_string(resource_version_ + 1);
    if (next.managers.empty())
        meta.erase("managedFields");
    else
        meta["managedFields"] = render_managers(next.managers);
    if (dry_run) return Reply{old ? 200 : 201, obj};
    ++resource_version_;

    const auto* f = meta.if_contains("finalizers");
    const bool finalized = !f || !f->is_array() || f->get_array().empty();
    // An update that takes away the last finalizer of an object marked for deletion finishes that
    // deletion. It is recorded as DELETED, not MODIFIED, and may set off garbage collection for
    // its dependents.
    if (old && meta.contains("deletionTimestamp") && finalized) {
        json::object last = obj;
        objects_.erase(key);
        record(kind, key, "DELETED", std::nullopt, last);
        collect_garbage();
        return Reply{200, last};
    }
    // A copy, because old points at the very entry that is overwritten below.
    std::optional<json::object> before;
    if (old) before = old->object;
    const bool created = !old;
    auto& slot = objects_[key];
    slot = std::move(next);
    record(kind, key, created ? "ADDED" : "MODIFIED", std::move(before), slot.object);
    return Reply{created ? 201 : 200, slot.object};
}

// Stamps the event with the present resource_version_, so callers must raise it first. The event
// also keeps the address of kind, which has to outlive the history.
void Cluster::record(const KindInfo& kind, const Key& key, std::string type, std::optional<json::object> before,
                     const json::object& object) {
    WatchEvent e{resource_version_, std::move(type), &kind, key.ns, std::move(before), object};
    history_.push_back(e);
    // The floor is the version of the newest event dropped. With a limit of 2 and events 5, 6 and
    // 7, event 5 goes and the floor becomes 5: a watch from 5 still finds all it missed, and one
    // from 4 does not.
    while (history_.size() > history_limit_) {
        history_floor_ = history_.front().resource_version;
        history_.pop_front();
    }
    // Runs in the middle of a write, after the store has changed but before the reply is built.
    // commit still reads the stored entry afterwards, so the callback must not remove it.
    if (on_event) on_event(history_.back());
}

// Gives the lines to send first. Later events go through event_line with the returned filter, so
// replay and live delivery follow the same rules.
std::expected<Cluster::WatchStart, Reply> Cluster::start_watch(const ApiCall& call) const {
    auto filter = make_filter(call);
    if (!filter) return std::unexpected(filter.error());
    WatchStart start{std::move(*filter), {}, false};
    auto rv_text = param(call.params, "resourceVersion").value_or("");
    // Without a version, or with "0", the watch starts from the present state: every matching
    // object is sent as ADDED, and the history is not used.
    if (rv_text.empty() || rv_text == "0") {
        for (const auto& [key, stored] : objects_) {
            if (key.plural != call.target.kind->plural) continue;
            if (start.filter.ns && key.ns != *start.filter.ns) continue;
            if (filter_matches(start.filter, stored.object)) start.lines.push_back(event_text("ADDED", stored.object));
        }
        return start;
    }
    auto rv = parse_u64(rv_text);
    if (!rv) return std::unexpected(bad_request("resourceVersion: Invalid value: " + quoted(rv_text)));
    // Versions equal to the floor are still served, since only events up to and including it were
    // dropped. With a floor of 5, version 4 expires and the message names 6 as the oldest event
    // that may still be held.
    if (*rv < history_floor_) {
        auto status = failure_status(
            410, "Expired", "too old resource version: " + rv_text + " (" + std::to_string(history_floor_ + 1) + ")");
        start.lines.push_back(event_text("ERROR", status));
        // Expiry is a successful start with one ERROR line, not an error reply, because clients
        // expect it as an event within the stream. The flag tells the caller about it.
        start.expired = true;
        return start;
    }
    for (const auto& e : history_) {
        // The version names what the client has already seen, so only later events are replayed.
        if (e.resource_version <= *rv) continue;
        if (auto line = event_line(start.filter, e)) start.lines.push_back(std::move(*line));
    }
    return start;
}

// Gives nullopt when the watch should not hear of the event. Kinds are compared by address, so
// every call must pass the same KindInfo instance for a kind.
std::optional<std::string> Cluster::event_line(const WatchFilter& filter, const WatchEvent& event) const {
    if (event.kind != filter.kind) return std::nullopt;
    if (filter.ns && event.ns != *filter.ns) return std::nullopt;
    const bool now = filter_matches(filter, event.object);
    if (event.type == "MODIFIED") {
        const bool before = event.before && filter_matches(filter, *event.before);
        // A selector sees an object enter or leave it as ADDED or DELETED.
        if (now && before) return event_text("MODIFIED", event.object);
        if (now) return event_text("ADDED", event.object);
        // The object is sent in its new state, the one that no longer matches. With selector
        // app=web and a label changed from web to db, the watcher gets DELETED with the db label
        // on it.
        if (before) return event_text("DELETED", event.object);
        return std::nullopt;
    }
    // ADDED and DELETED are judged by the one object they carry, which for DELETED is the last
    // state before removal.
    if (!now) return std::nullopt;
    return event_text(event.type, event.object);
}

// Carries only the kind and the present version. A client that saw no matching events for long can
// resume from here and not from a version that may have expired.
std::string Cluster::bookmark_line(const WatchFilter& filter) const {
    json::object o;
    o["kind"] = filter.kind->kind;
    o["apiVersion"] = filter.kind->api_version();
    o["metadata"] = json::object{{"resourceVersion", resource_version()}};
    return event_text("BOOKMARK", o);
}

// Seeds or overwrites an object with Scope::all, so status and some system metadata can be set
// directly and the schema check is skipped, though validate_object still runs. An existing object
// keeps its uid and managers, and the empty callback leaves ownership as it was.
std::expected<json::object, std::string> Cluster::put(const KindInfo& kind, std::string_view ns, json::object object) {
    if (!object.contains("apiVersion")) object["apiVersion"] = kind.api_version();
    if (!object.contains("kind")) object["kind"] = kind.kind;
    auto name = string_at(meta_of(object), "name");
    if (name.empty()) return std::unexpected("metadata.name is required");
    if (auto r = check_identity(kind, object, ns, name))
        return std::unexpected(std::string(r->body.at("message").get_string()));
    Key key{std::string(kind.plural), std::string(ns), name};
    const auto* old = find(key);
    Stored next{std::move(object), old ? old->managers : std::vector<ManagerEntry>{}};
    auto reply = commit(kind, key, old, std::move(next), Scope::all, false,
                        [](const json::object&, std::vector<ManagerEntry>&) {});
    // Error replies carry a Status body, whose message is passed on. Otherwise the body is the
    // stored object, with its uid and version filled in.
    if (reply.code >= 300) return std::unexpected(std::string(reply.body.at("message").get_string()));
    return reply.body.get_object();
}

std::optional<json::object> Cluster::get(const KindInfo& kind, std::string_view ns, std::string_view name) const {
    const auto* s = find(Key{std::string(kind.plural), std::string(ns), std::string(name)});
    if (!s) return std::nullopt;
    return s->object;
}

std::vector<json::object> Cluster::list(const KindInfo& kind, std::optional<std::string_view> ns) const {
    std::vector<json::object> out;
    for (const auto& [key, stored] : objects_)
        if (key.plural == kind.plural && (!ns || key.ns == *ns)) out.push_back(stored.object);
    return out;
}

// Removes at once, without regard to finalizers, unlike a DELETE request. It still takes a
// version, records the event and collects dependents, so watchers see an ordinary deletion.
// Returns false if there was nothing to remove.
bool Cluster::remove(const KindInfo& kind, std::string_view ns, std::string_view name) {
    Key key{std::string(kind.plural), std::string(ns), std::string(name)};
    auto it = objects_.find(key);
    if (it == objects_.end()) return false;
    json::object last = std::move(it->second.object);
    objects_.erase(it);
    meta_ref(last)["resourceVersion"] = std::to_string(++resource_version_);
    record(kind, key, "DELETED", std::nullopt, last);
    collect_garbage();
    return true;
}

// Forgets all events and lifts the floor to the present version. A watch from any earlier version
// then gets the expired answer, while one from the present version goes on without a gap.
void Cluster::compact_history() {
    history_.clear();
    history_floor_ = resource_version_;
}

}  // namespace testing_support::kube::detail
