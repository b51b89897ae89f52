/*
 * Converts SojuBouncer resources between Kubernetes JSON and the C++ types, and builds and words
 * Error values. Reading starts at parse_bouncer, which hands metadata, spec and status to one
 * parser each; these wrap every object in a Reader that knows its path, so the first bad member
 * ends the parse with an error naming, for instance, spec.listeners[0].tls. Members the parsers do
 * not know are ignored and are therefore missing when the value is written back. Writing is done
 * by the to_json overloads, which leave out unset optional members instead of writing null.
 */
#include "bouncer-operator/src/types.hpp"

#include <utility>

namespace bouncer {

namespace json = boost::json;

std::vector<Listener> default_listeners() {
    return {Listener{.address = "0.0.0.0:6667", .tls = false, .websocket = false}};
}

// ---------------------------------------------------------------------------------------
// Error

Error Error::kube(platform::kube::Error error) { return Error{Kube{std::move(error)}}; }
// The failure is held through a shared pointer to const, so copies of the Error share one failure
// instead of duplicating it.
Error Error::finalizer(FinalizerFailure failure) {
    return Error{Finalizer{std::make_shared<const FinalizerFailure>(std::move(failure))}};
}
Error Error::db(std::string message) { return Error{Db{std::move(message)}}; }
Error Error::missing_field(std::string what) { return Error{MissingField{std::move(what)}}; }
Error Error::serialization(std::string message) { return Error{Serialization{std::move(message)}}; }

namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload that fits the
// held type. If cause gains an alternative that no lambda accepts, text stops compiling until it
// has a branch for it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// Null when the error has another cause, and also when the held pointer is empty. The result is
// borrowed: it is valid only while this Error, or a copy sharing the failure, still holds it.
const FinalizerFailure* Error::finalizer_failure() const {
    auto* f = std::get_if<Finalizer>(&cause);
    return f ? f->failure.get() : nullptr;
}

// Puts the kind of cause before its message, so missing_field("spec.hostname") reads "invalid
// input: spec.hostname". A finalizer failure words itself and gets no prefix; the fixed text
// stands in when its pointer is empty.
std::string Error::text() const {
    return std::visit(
        Overloaded{
            [](const Kube& e) { return "kubernetes api error: " + e.error.message; },
            [](const Finalizer& e) { return e.failure ? e.failure->text() : std::string("finalizer step failed"); },
            [](const Db& e) { return "database error: " + e.message; },
            [](const MissingField& e) { return "invalid input: " + e.what; },
            [](const Serialization& e) { return "invalid json: " + e.message; },
        },
        cause);
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// Typed reads of one JSON object's members, naming the full path of a bad member.
class Reader {
public:
    Reader(const json::object& object, std::string path) : object_(object), path_(std::move(path)) {}

    // An empty path marks the top level, where a leading dot would be wrong: "" with "spec" gives
    // "spec", while "spec.tls" with "dns_names" gives "spec.tls.dns_names".
    std::string child_path(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    // Absent and null members read as absent.
    const json::value* find(std::string_view key) const {
        // Since the typed reads below go through here, a required member that is set to null is
        // reported as missing, not as having the wrong type.
        auto it = object_.find(key);
        if (it == object_.end() || it->value().is_null()) return nullptr;
        return &it->value();
    }

    // The result has two layers: the outer one fails on a wrong type, the inner one is empty when
    // the member is absent. An empty string counts as present, so it satisfies a required member.
    std::expected<std::optional<std::string>, Error> string(std::string_view key) const {
        auto* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
        return std::string(v->get_string());
    }

    // Absent means false, so the caller cannot tell an unset flag from one set to false. The text
    // "true" is an error and is not converted.
    std::expected<bool, Error> flag(std::string_view key) const {
        auto* v = find(key);
        if (!v) return false;
        if (!v->is_bool()) return std::unexpected(wrong(key, "true or false"));
        return v->get_bool();
    }

    std::expected<std::optional<std::int64_t>, Error> integer(std::string_view key) const {
        auto* v = find(key);
        if (!v) return std::nullopt;
        if (v->is_int64()) return v->get_int64();
        // Boost.JSON keeps signed and unsigned numbers as separate kinds. The limit is needed
        // because the cast would turn a value above INT64_MAX negative. A number written as 3.0 is
        // a double and is refused.
        if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(v->get_uint64());
        return std::unexpected(wrong(key, "an integer"));
    }

    // A null pointer in a successful result means absent. Otherwise it points into the JSON being
    // read and nothing is copied.
    std::expected<const json::object*, Error> object(std::string_view key) const {
        auto* v = find(key);
        if (!v) return nullptr;
        if (!v->is_object()) return std::unexpected(wrong(key, "an object"));
        return &v->get_object();
    }

    // Follows the same convention as object: null for absent, else a pointer into the JSON being
    // read.
    std::expected<const json::array*, Error> array(std::string_view key) const {
        auto* v = find(key);
        if (!v) return nullptr;
        if (!v->is_array()) return std::unexpected(wrong(key, "a list"));
        return &v->get_array();
    }

    // An absent list and an empty one both give an empty vector. One bad item fails the whole
    // list, and its index counts from 0, as in "metadata.finalizers[1] must be a string".
    std::expected<std::vector<std::string>, Error> strings(std::string_view key) const {
        auto list = array(key);
        if (!list) return std::unexpected(list.error());
        std::vector<std::string> out;
        // The test above looks for an error; this one looks at the pointer inside, which is null
        // when the member is absent.
        if (!*list) return out;
        for (std::size_t i = 0; i < (*list)->size(); ++i) {
            const auto& item = (**list)[i];
            if (!item.is_string())
                return std::unexpected(
                    Error::serialization(child_path(key) + "[" + std::to_string(i) + "] must be a string"));
            out.emplace_back(item.get_string());
        }
        return out;
    }

    // Values must already be text: a label written as a bare 1 is an error and is not turned into
    // "1".
    std::expected<std::map<std::string, std::string>, Error> string_map(std::string_view key) const {
        auto map = object(key);
        if (!map) return std::unexpected(map.error());
        std::map<std::string, std::string> out;
        if (!*map) return out;
        for (const auto& [k, v] : **map) {
            if (!v.is_string())
                return std::unexpected(
                    Error::serialization(child_path(key) + "." + std::string(k) + " must be a string"));
            out.emplace(std::string(k), std::string(v.get_string()));
        }
        return out;
    }

    // Only builds the error; the caller still has to return it.
    Error wrong(std::string_view key, std::string_view expected) const {
        return Error::serialization(child_path(key) + " must be " + std::string(expected));
    }

private:
    // Borrowed: the JSON must outlive the Reader and the pointers that find, object and array hand
    // out.
    const json::object& object_;
    std::string path_;
};

// Unwraps an expected into `target`, returning its error from the enclosing function.
#define BOUNCER_TRY(target, expr)                                                      \
    do {                                                                               \
        auto bouncer_try_result_ = (expr);                                             \
        if (!bouncer_try_result_) return std::unexpected(bouncer_try_result_.error()); \
        target = std::move(*bouncer_try_result_);                                      \
    } while (false)

// No member is required here, not even the name, so code that needs one has to check for it. A
// member of the wrong type is still an error.
std::expected<ObjectMeta, Error> parse_meta(const json::object& object) {
    Reader r(object, "metadata");
    ObjectMeta meta;
    BOUNCER_TRY(meta.name, r.string("name"));
    BOUNCER_TRY(meta.namespace_, r.string("namespace"));
    BOUNCER_TRY(meta.uid, r.string("uid"));
    BOUNCER_TRY(meta.resource_version, r.string("resourceVersion"));
    BOUNCER_TRY(meta.generation, r.integer("generation"));
    BOUNCER_TRY(meta.deletion_timestamp, r.string("deletionTimestamp"));
    BOUNCER_TRY(meta.finalizers, r.strings("finalizers"));
    BOUNCER_TRY(meta.labels, r.string_map("labels"));
    BOUNCER_TRY(meta.annotations, r.string_map("annotations"));
    const json::array* refs = nullptr;
    BOUNCER_TRY(refs, r.array("ownerReferences"));
    if (refs) {
        for (std::size_t i = 0; i < refs->size(); ++i) {
            // With the index in the path, a bad member is reported as, for instance,
            // metadata.ownerReferences[0].uid.
            auto path = "metadata.ownerReferences[" + std::to_string(i) + "]";
            if (!(*refs)[i].is_object()) return std::unexpected(Error::serialization(path + " must be an object"));
            Reader rr((*refs)[i].get_object(), path);
            OwnerReference ref;
            // Reused for each text member. BOUNCER_TRY assigns it anew every time, so an absent
            // member clears it and does not inherit the text of the one before.
            std::optional<std::string> s;
            BOUNCER_TRY(s, rr.string("apiVersion"));
            ref.api_version = s.value_or("");
            BOUNCER_TRY(s, rr.string("kind"));
            ref.kind = s.value_or("");
            BOUNCER_TRY(s, rr.string("name"));
            ref.name = s.value_or("");
            BOUNCER_TRY(s, rr.string("uid"));
            ref.uid = s.value_or("");
            BOUNCER_TRY(ref.controller, rr.flag("controller"));
            BOUNCER_TRY(ref.block_owner_deletion, rr.flag("blockOwnerDeletion"));
            meta.owner_references.push_back(std::move(ref));
        }
    }
    return meta;
}

// Returns nullopt when the member is absent, but a present, empty list for {}; to_json keeps that
// difference.
std::expected<std::optional<ResourceList>, Error> parse_resource_list(const Reader& parent, std::string_view key) {
    const json::object* o = nullptr;
    BOUNCER_TRY(o, parent.object(key));
    if (!o) return std::nullopt;
    Reader r(*o, parent.child_path(key));
    ResourceList list;
    // Quantities are text, but a hand-written resource may give a bare number ("cpu: 1").
    for (auto [field, name] : {std::pair{&list.memory, "memory"}, std::pair{&list.cpu, "cpu"}}) {
        // Each field pointer leads to a member of list, so the value lands there directly. A bare
        // integer 1 is serialized to the text "1", the same as if it had been quoted.
        auto* v = r.find(name);
        if (!v) continue;
        if (v->is_string())
            *field = std::string(v->get_string());
        else if (v->is_number())
            *field = json::serialize(*v);
        else
            return std::unexpected(r.wrong(name, "a quantity"));
    }
    return list;
}

// Only hostname is required outright. The optional blocks have required members of their own once
// they are present: issuer_ref with its name and kind under tls, host under route, oauth2_url
// under auth, and address in each listener. A missing one gives a MissingField error, a wrong type
// a Serialization error.
std::expected<SojuBouncerSpec, Error> parse_spec(const json::object& object) {
    Reader r(object, "spec");
    SojuBouncerSpec spec;
    std::optional<std::string> hostname;
    BOUNCER_TRY(hostname, r.string("hostname"));
    if (!hostname) return std::unexpected(Error::missing_field("spec.hostname"));
    spec.hostname = std::move(*hostname);
    BOUNCER_TRY(spec.hostname_cloak, r.string("hostname_cloak"));
    BOUNCER_TRY(spec.title, r.string("title"));

    const json::array* listeners = nullptr;
    BOUNCER_TRY(listeners, r.array("listeners"));
    if (listeners) {
        // Drops whatever listeners the spec starts with, so that they do not stay beside the given
        // ones. An absent list keeps them, while an explicit empty list leaves the bouncer with
        // none.
        spec.listeners.clear();
        for (std::size_t i = 0; i < listeners->size(); ++i) {
            auto path = "spec.listeners[" + std::to_string(i) + "]";
            if (!(*listeners)[i].is_object()) return std::unexpected(Error::serialization(path + " must be an object"));
            Reader lr((*listeners)[i].get_object(), path);
            Listener l;
            std::optional<std::string> address;
            BOUNCER_TRY(address, lr.string("address"));
            if (!address) return std::unexpected(Error::missing_field(path + ".address"));
            l.address = std::move(*address);
            BOUNCER_TRY(l.tls, lr.flag("tls"));
            BOUNCER_TRY(l.websocket, lr.flag("websocket"));
            spec.listeners.push_back(std::move(l));
        }
    }

    // Shared by the optional blocks below. Each read sets it to null when its block is absent, so
    // no block sees the object of the one before.
    const json::object* o = nullptr;
    BOUNCER_TRY(o, r.object("tls"));
    if (o) {
        Reader tr(*o, "spec.tls");
        TlsSpec tls;
        const json::object* issuer = nullptr;
        BOUNCER_TRY(issuer, tr.object("issuer_ref"));
        if (!issuer) return std::unexpected(Error::missing_field("spec.tls.issuer_ref"));
        Reader ir(*issuer, "spec.tls.issuer_ref");
        std::optional<std::string> s;
        BOUNCER_TRY(s, ir.string("name"));
        if (!s) return std::unexpected(Error::missing_field("spec.tls.issuer_ref.name"));
        tls.issuer_ref.name = std::move(*s);
        // The name was moved out of s, which still counts as holding a value. This assignment
        // replaces it, with nullopt when kind is absent, and so the check that follows works.
        BOUNCER_TRY(s, ir.string("kind"));
        if (!s) return std::unexpected(Error::missing_field("spec.tls.issuer_ref.kind"));
        tls.issuer_ref.kind = std::move(*s);
        // May be left out, which gives an empty list and no error.
        BOUNCER_TRY(tls.dns_names, tr.strings("dns_names"));
        spec.tls = std::move(tls);
    }

    BOUNCER_TRY(o, r.object("route"));
    if (o) {
        Reader rr(*o, "spec.route");
        std::optional<std::string> host;
        BOUNCER_TRY(host, rr.string("host"));
        if (!host) return std::unexpected(Error::missing_field("spec.route.host"));
        spec.route = RouteSpec{std::move(*host)};
    }

    BOUNCER_TRY(o, r.object("resources"));
    if (o) {
        Reader rr(*o, "spec.resources");
        ResourceRequirements res;
        // Requests and limits are read independently: either may be absent, and the two are not
        // compared.
        BOUNCER_TRY(res.requests, parse_resource_list(rr, "requests"));
        BOUNCER_TRY(res.limits, parse_resource_list(rr, "limits"));
        spec.resources = std::move(res);
    }

    BOUNCER_TRY(o, r.object("auth"));
    if (o) {
        Reader ar(*o, "spec.auth");
        AuthSpec auth;
        std::optional<std::string> url;
        BOUNCER_TRY(url, ar.string("oauth2_url"));
        if (!url) return std::unexpected(Error::missing_field("spec.auth.oauth2_url"));
        auth.oauth2_url = std::move(*url);
        BOUNCER_TRY(auth.secret_ref, ar.string("secret_ref"));
        spec.auth = std::move(auth);
    }

    // Copied as raw JSON without a type check, so any shape except null is accepted and to_json
    // writes it back unchanged.
    if (auto* owner = r.find("owner")) spec.owner = *owner;
    return spec;
}

// Reads text members leniently: one missing from a condition becomes an empty string. A member of
// the wrong type still fails, and with it the whole parse_bouncer call.
std::expected<SojuBouncerStatus, Error> parse_status(const json::object& object) {
    Reader r(object, "status");
    SojuBouncerStatus status;
    BOUNCER_TRY(status.observed_generation, r.integer("observedGeneration"));
    const json::array* conditions = nullptr;
    BOUNCER_TRY(conditions, r.array("conditions"));
    if (conditions) {
        for (std::size_t i = 0; i < conditions->size(); ++i) {
            auto path = "status.conditions[" + std::to_string(i) + "]";
            if (!(*conditions)[i].is_object())
                return std::unexpected(Error::serialization(path + " must be an object"));
            Reader cr((*conditions)[i].get_object(), path);
            Condition c;
            std::optional<std::string> s;
            BOUNCER_TRY(s, cr.string("type"));
            c.type_ = s.value_or("");
            BOUNCER_TRY(s, cr.string("status"));
            c.status = s.value_or("");
            BOUNCER_TRY(s, cr.string("reason"));
            c.reason = s.value_or("");
            BOUNCER_TRY(s, cr.string("message"));
            c.message = s.value_or("");
            BOUNCER_TRY(s, cr.string("lastTransitionTime"));
            c.last_transition_time = s.value_or("");
            status.conditions.push_back(std::move(c));
        }
    }
    return status;
}

}  // namespace

// Does not look at apiVersion or kind, so the caller must know that the value is a SojuBouncer. At
// this level only spec is required; absent metadata leaves the default, and an absent status
// leaves that member unset.
std::expected<SojuBouncer, Error> parse_bouncer(const json::value& value) {
    if (!value.is_object()) return std::unexpected(Error::serialization("a SojuBouncer must be an object"));
    Reader r(value.get_object(), "");
    SojuBouncer bouncer;

    const json::object* o = nullptr;
    BOUNCER_TRY(o, r.object("metadata"));
    // The macro expands to a single do-while statement, which is why it can be the body of an if
    // without braces.
    if (o) BOUNCER_TRY(bouncer.metadata, parse_meta(*o));

    BOUNCER_TRY(o, r.object("spec"));
    if (!o) return std::unexpected(Error::missing_field("spec"));
    BOUNCER_TRY(bouncer.spec, parse_spec(*o));

    BOUNCER_TRY(o, r.object("status"));
    if (o) BOUNCER_TRY(bouncer.status, parse_status(*o));
    return bouncer;
}

// Reads metadata alone, so it still succeeds for a resource whose spec or status parse_bouncer
// refuses.
std::expected<ObjectMeta, Error> parse_metadata(const json::value& value) {
    if (!value.is_object()) return std::unexpected(Error::serialization("a SojuBouncer must be an object"));
    Reader r(value.get_object(), "");
    const json::object* o = nullptr;
    BOUNCER_TRY(o, r.object("metadata"));
    // Absent metadata is not an error here: the caller gets an ObjectMeta with nothing set.
    if (!o) return ObjectMeta{};
    return parse_meta(*o);
}

// ---------------------------------------------------------------------------------------
// Writing

json::object to_json(const ObjectMeta& meta) {
    json::object o;
    if (meta.name) o["name"] = *meta.name;
    if (meta.namespace_) o["namespace"] = *meta.namespace_;
    if (meta.uid) o["uid"] = *meta.uid;
    if (meta.resource_version) o["resourceVersion"] = *meta.resource_version;
    if (meta.generation) o["generation"] = *meta.generation;
    if (meta.deletion_timestamp) o["deletionTimestamp"] = *meta.deletion_timestamp;
    // Empty collections are left out. In a JSON merge patch a key that is left out means no
    // change, so this output cannot remove the last finalizer, label or annotation that way.
    if (!meta.finalizers.empty()) {
        json::array a;
        for (const auto& f : meta.finalizers) a.emplace_back(f);
        o["finalizers"] = std::move(a);
    }
    auto map = [](const std::map<std::string, std::string>& m) {
        json::object out;
        for (const auto& [k, v] : m) out[k] = v;
        return out;
    };
    if (!meta.labels.empty()) o["labels"] = map(meta.labels);
    if (!meta.annotations.empty()) o["annotations"] = map(meta.annotations);
    if (!meta.owner_references.empty()) {
        json::array refs;
        for (const auto& ref : meta.owner_references) {
            // Both flags are written even when false. Since reading takes an absent flag as false,
            // an owner reference without them gains them on a round trip.
            refs.emplace_back(json::object{
                {"apiVersion", ref.api_version},
                {"kind", ref.kind},
                {"name", ref.name},
                {"uid", ref.uid},
                {"controller", ref.controller},
                {"blockOwnerDeletion", ref.block_owner_deletion},
            });
        }
        o["ownerReferences"] = std::move(refs);
    }
    return o;
}

namespace {

// Has to stand before the overload for SojuBouncerSpec, which calls it for requests and limits. A
// list with neither quantity gives {}.
json::object to_json(const ResourceList& list) {
    json::object o;
    if (list.memory) o["memory"] = *list.memory;
    if (list.cpu) o["cpu"] = *list.cpu;
    return o;
}

}  // namespace

json::object to_json(const SojuBouncerSpec& spec) {
    json::object o;
    o["hostname"] = spec.hostname;
    if (spec.hostname_cloak) o["hostname_cloak"] = *spec.hostname_cloak;
    if (spec.title) o["title"] = *spec.title;
    json::array listeners;
    for (const auto& l : spec.listeners)
        listeners.emplace_back(json::object{{"address", l.address}, {"tls", l.tls}, {"websocket", l.websocket}});
    // Written even when empty: parse_spec takes an absent list as leave to keep the listeners a
    // spec starts with, so omitting an empty one would change its meaning when read back.
    o["listeners"] = std::move(listeners);
    if (spec.tls) {
        json::array names;
        for (const auto& n : spec.tls->dns_names) names.emplace_back(n);
        o["tls"] = json::object{
            {"issuer_ref", json::object{{"name", spec.tls->issuer_ref.name}, {"kind", spec.tls->issuer_ref.kind}}},
            {"dns_names", std::move(names)},
        };
    }
    if (spec.route) o["route"] = json::object{{"host", spec.route->host}};
    if (spec.resources) {
        // Present resources are written even with neither part set, as {}, so they read back as
        // present.
        json::object r;
        if (spec.resources->requests) r["requests"] = to_json(*spec.resources->requests);
        if (spec.resources->limits) r["limits"] = to_json(*spec.resources->limits);
        o["resources"] = std::move(r);
    }
    if (spec.auth) {
        json::object a{{"oauth2_url", spec.auth->oauth2_url}};
        if (spec.auth->secret_ref) a["secret_ref"] = *spec.auth->secret_ref;
        o["auth"] = std::move(a);
    }
    if (spec.owner) o["owner"] = *spec.owner;
    return o;
}

json::object to_json(const SojuBouncerStatus& status) {
    json::array conditions;
    for (const auto& c : status.conditions) {
        conditions.emplace_back(json::object{
            {"type", c.type_},
            {"status", c.status},
            {"reason", c.reason},
            {"message", c.message},
            {"lastTransitionTime", c.last_transition_time},
        });
    }
    json::object o;
    // Written even when empty, so that in a merge patch, where a list replaces the old one as a
    // whole, an empty list clears the earlier conditions.
    o["conditions"] = std::move(conditions);
    // Left out when unknown: the schema has no null for it.
    if (status.observed_generation) o["observedGeneration"] = *status.observed_generation;
    return o;
}

// The constants supply apiVersion and kind, because parse_bouncer does not keep what it was given.
json::object to_json(const SojuBouncer& bouncer) {
    json::object o{
        {"apiVersion", API_VERSION},
        {"kind", KIND},
        {"metadata", to_json(bouncer.metadata)},
        {"spec", to_json(bouncer.spec)},
    };
    // An unset status is left out, which parse_bouncer reads back as unset.
    if (bouncer.status) o["status"] = to_json(*bouncer.status);
    return o;
}

}  // namespace bouncer
