/*
 * Checks objects as a Kubernetes API server would and reports problems as field errors with a path
 * and, where it helps, the offending value. validate_object checks the metadata, then the rules
 * for Secrets, Deployments or Services; the checkers append to one shared list and usually carry
 * on after an error, so a client sees several problems at once. decode_problem is a separate gate
 * for resource quantities, and validate_resources relies on it by skipping values that do not
 * parse. admit_with_schema runs a custom kind through its CRD schema. A null old object means a
 * create; otherwise it is what immutable fields are compared with.
 */
#include "testing/kube/src/validate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "testing/kube/src/base64.hpp"
#include "testing/kube/src/crds.hpp"

namespace testing_support::kube::detail {

namespace {

using T = FieldError::Type;

// Plain ASCII ranges are compared here rather than calling std::isalnum, whose answer depends on
// the locale and which is undefined for negative char values.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// The regular expressions in these texts are only shown to the client. The checks themselves are
// written by hand further down, so a change to a rule has to be made in both places.
constexpr std::string_view subdomain_detail =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view label_1123_detail =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
// The limit is 1048576 bytes, and a Secret of exactly that size still passes.
constexpr std::size_t max_secret_size = 1024 * 1024;
constexpr std::string_view quantity_error =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view label_1035_detail =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
    "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
    "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
constexpr std::string_view label_value_detail =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
constexpr std::string_view qualified_name_detail =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";

// Differs from is_dns_label in its first character, which must be a letter: "abc-123" passes both,
// "123-abc" passes only is_dns_label. Testing for empty first keeps front() and back() valid.
bool is_dns_1035_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || !(s.front() >= 'a' && s.front() <= 'z') || !is_lower_alnum(s.back()))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// "", or alphanumerics at both ends with '-', '_' and '.' between; at most 63.
bool is_label_value(std::string_view s) {
    if (s.empty()) return true;
    if (s.size() > 63 || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// An optional prefix and a name, split at the first slash: "example.com/role" is checked as the
// subdomain "example.com" and the name "role". "/role" fails on its empty prefix, and "a/b/c"
// fails because the name "b/c" still holds a slash.
bool is_qualified_name(std::string_view s) {
    auto slash = s.find('/');
    std::string_view name = s;
    if (slash != std::string_view::npos) {
        auto prefix = s.substr(0, slash);
        name = s.substr(slash + 1);
        if (!is_dns_subdomain(prefix)) return false;
    }
    // The empty test is needed because is_label_value accepts an empty string, which is fine for a
    // label's value but not for a key, as in "example.com/".
    return !name.empty() && is_label_value(name);
}

// Shared by labels, annotations and selectors. An absent or null map is fine. Keys must be
// qualified names in each use, while values_are_labels adds the label syntax for values, which
// annotations do without since they may hold free text.
void check_string_map(const json::value* v, const std::string& field, bool values_are_labels,
                      std::vector<FieldError>& out) {
    if (!v || v->is_null()) return;
    const auto* m = v->if_object();
    if (!m) {
        out.push_back({T::invalid, field, "must be a map of strings", *v});
        return;
    }
    for (const auto& [k, val] : *m) {
        // The key and the value are judged separately, so one bad entry can add two errors.
        if (!is_qualified_name(k))
            out.push_back({T::invalid, field, std::string(qualified_name_detail), json::value(k)});
        if (!val.is_string()) {
            out.push_back({T::invalid, field + "[" + std::string(k) + "]", "must be a string", val});
        } else if (values_are_labels && !is_label_value(val.get_string())) {
            out.push_back({T::invalid, field, std::string(label_value_detail), val});
        }
    }
}

// Elements that are not strings are left out, and a null pointer or a value that is not a list
// gives an empty set.
std::set<std::string> string_set(const json::value* v) {
    std::set<std::string> s;
    if (const auto* a = v ? v->if_array() : nullptr)
        for (const auto& e : *a)
            if (e.is_string()) s.insert(std::string(e.get_string()));
    return s;
}

// Walks down nested objects and gives null as soon as a step is missing or its parent is not an
// object. A field that is present but holds JSON null is returned as a pointer to that null, so
// callers still test the type.
const json::value* at(const json::object& o, std::initializer_list<std::string_view> path) {
    const json::object* cur = &o;
    const json::value* v = nullptr;
    for (auto step : path) {
        if (!cur) return nullptr;
        v = cur->if_contains(step);
        if (!v) return nullptr;
        cur = v->if_object();
    }
    return v;
}

bool is_nonempty_string(const json::value* v) { return v && v->is_string() && !v->get_string().empty(); }

// Expects metadata to be an object already and, on a create, to hold a string name. Neither is
// tested here: the pointer from if_object() is used directly.
void validate_metadata(const KindInfo& kind, const json::object& obj, const json::object* old,
                       std::vector<FieldError>& out) {
    const auto* meta = obj.at("metadata").if_object();
    // The name is checked on a create only, when old is null. Services have the stricter rule that
    // it start with a letter, so "1-web" is refused for a Service but accepted for a Secret.
    if (!old) {
        const auto& name = meta->at("name").get_string();
        if (kind.plural == "services") {
            if (!is_dns_1035_label(name))
                out.push_back({T::invalid, "metadata.name", std::string(label_1035_detail), json::value(name)});
        } else if (!is_dns_subdomain(name)) {
            out.push_back({T::invalid, "metadata.name", std::string(subdomain_detail), json::value(name)});
        }
    }
    check_string_map(meta->if_contains("labels"), "metadata.labels", true, out);
    check_string_map(meta->if_contains("annotations"), "metadata.annotations", false, out);
    if (const auto* a = meta->if_contains("annotations"); a && a->is_object()) {
        // The limit applies to keys and values added together over the whole map, not to one
        // annotation. Values that are not strings add nothing, having been reported by
        // check_string_map just above.
        std::size_t total = 0;
        for (const auto& [k, v] : a->get_object()) total += k.size() + (v.is_string() ? v.get_string().size() : 0);
        if (total > 256 * 1024)
            out.push_back({T::too_long, "metadata.annotations", "may not be longer than 262144", std::nullopt});
    }

    if (const auto* refs = meta->if_contains("ownerReferences"); refs && !refs->is_null()) {
        const auto* arr = refs->if_array();
        if (!arr) {
            out.push_back({T::invalid, "metadata.ownerReferences", "must be a list", *refs});
        } else {
            // Names of the owners marked as controller. An owner without a usable name is still
            // pushed, as an empty string, because the size of this list is what decides whether
            // there are too many.
            std::vector<std::string> controllers;
            for (const auto& r : *arr) {
                const auto* o = r.if_object();
                if (!o) {
                    out.push_back({T::invalid, "metadata.ownerReferences", "must be an object", r});
                    continue;
                }
                // Pairs the field with the word used in the message, which differs for apiVersion:
                // the client reads "version must not be empty". A missing field and an empty
                // string are treated alike, and a missing one is reported with "" as its value.
                for (auto [field, what] : {std::pair{"apiVersion", "version"}, std::pair{"kind", "kind"},
                                           std::pair{"name", "name"}, std::pair{"uid", "uid"}}) {
                    const auto* v = o->if_contains(field);
                    if (!is_nonempty_string(v))
                        out.push_back({T::invalid, "metadata.ownerReferences." + std::string(field),
                                       std::string(what) + " must not be empty", v ? *v : json::value("")});
                }
                const auto* c = o->if_contains("controller");
                if (c && c->is_bool() && c->get_bool()) {
                    const auto* n = o->if_contains("name");
                    controllers.push_back(n && n->is_string() ? std::string(n->get_string()) : std::string{});
                }
            }
            // One controller is allowed, and none is fine too. With three or more, the message
            // names just the first two.
            if (controllers.size() > 1)
                out.push_back({T::invalid, "metadata.ownerReferences",
                               "Only one reference can have Controller set to true. Found \"true\" in references for " +
                                   controllers[0] + " and " + controllers[1],
                               *refs});
        }
    }
    if (const auto* f = meta->if_contains("finalizers"); f && !f->is_null()) {
        const auto* arr = f->if_array();
        if (!arr || !std::all_of(arr->begin(), arr->end(), [](const json::value& e) { return e.is_string(); })) {
            out.push_back({T::invalid, "metadata.finalizers", "must be a list of strings", *f});
        } else if (old) {
            const auto* old_meta = old->at("metadata").if_object();
            // Once deletion has begun, finalizers may be removed but not added, since a new one
            // would hold back an object already on its way out. The state is read from the old
            // object, as the new one is what the client sent.
            if (old_meta->contains("deletionTimestamp")) {
                auto before = string_set(old_meta->if_contains("finalizers"));
                std::vector<std::string> added;
                // With "a" and "b" before and "b" and "c" now, only "c" is listed; dropping "a" is
                // not an error.
                for (const auto& e : *arr)
                    if (!before.contains(std::string(e.get_string()))) added.emplace_back(e.get_string());
                if (!added.empty()) {
                    // Builds the list in Go's notation, for example []string{"c", "d"}, with
                    // serialize adding the quotes and escapes.
                    std::string list = "[]string{";
                    for (std::size_t i = 0; i < added.size(); ++i)
                        list += (i ? ", " : "") + json::serialize(json::value(added[i]));
                    list += "}";
                    out.push_back(
                        {T::forbidden, "metadata.finalizers",
                         "no new finalizers can be added if the object is being deleted, found new finalizers " + list,
                         std::nullopt});
                }
            }
        }
    }
}

// Checks keys, values and total size of data, then on an update that the type has stayed the same.
// An absent or null data is accepted.
void validate_secret(const json::object& obj, const json::object* old, std::vector<FieldError>& out) {
    if (const auto* d = obj.if_contains("data"); d && !d->is_null()) {
        const auto* m = d->if_object();
        if (!m) {
            out.push_back({T::invalid, "data", "must be a map of base64 strings", *d});
        } else {
            std::size_t total = 0;
            for (const auto& [k, v] : *m) {
                const bool key_ok = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
                    return is_alnum(c) || c == '-' || c == '_' || c == '.';
                });
                // The decoded size is estimated from the encoded length, as 4 base64 characters
                // carry 3 bytes. Padding is counted too, so 8 characters add 6 even when they
                // decode to 5. The sum is kept before the checks so that entries with errors count
                // as well.
                total += k.size() + (v.is_string() ? v.get_string().size() * 3 / 4 : 0);
                // A key that is too long is not also tested for its characters, so it gets one
                // error. The value is checked in either case.
                if (k.size() > 253)
                    out.push_back(
                        {T::too_long, "data[" + std::string(k) + "]", "may not be longer than 253", std::nullopt});
                else if (!key_ok)
                    out.push_back(
                        {T::invalid, "data[" + std::string(k) + "]",
                         "a valid config key must consist of alphanumeric characters, '-', '_' or '.' (e.g. "
                         "'key.name',  or 'KEY_NAME',  or 'key-name', regex used for validation is '[-._a-zA-Z0-9]+')",
                         json::value(k)});
                if (!v.is_string() || !base64_decode(v.get_string()))
                    out.push_back({T::invalid, "data[" + std::string(k) + "]", "must be a base64 string", v});
            }
            if (total > max_secret_size)
                out.push_back(
                    {T::too_long, "data", "may not be longer than " + std::to_string(max_secret_size), std::nullopt});
        }
    }
    if (old) {
        // Compared only when both objects have a type, so an update that leaves it out raises no
        // error here.
        const auto* t_new = obj.if_contains("type");
        const auto* t_old = old->if_contains("type");
        if (t_new && t_old && *t_new != *t_old) out.push_back({T::immutable, "type", "field is immutable", *t_new});
    }
}

constexpr std::string_view port_range_detail = "must be between 1 and 65535, inclusive";

// The number must be an integer in the JSON: 80 passes, while 0, 65536, 80.5 and the string "80"
// do not.
bool is_port_number(const json::value& v) { return v.is_int64() && v.get_int64() >= 1 && v.get_int64() <= 65535; }

// Declared ahead because check_port_name needs it and its definition comes after the Deployment
// checks.
std::vector<std::string> port_name_problems(std::string_view s);

// Reports one error for a name with all its problems joined by ", ", rather than an error per
// problem. Used for the names of container ports and for a Service's targetPort given as a string.
void check_port_name(const json::value& name, const std::string& field, std::vector<FieldError>& out) {
    if (!name.is_string()) {
        out.push_back({T::invalid, field, "must be a string", name});
        return;
    }
    auto problems = port_name_problems(name.get_string());
    std::string text;
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? ", " : "") + problems[i];
    if (!problems.empty()) out.push_back({T::invalid, field, text, name});
}

void check_protocol(const json::object& port, const std::string& field, std::vector<FieldError>& out) {
    const auto* p = port.if_contains("protocol");
    // An absent protocol is valid, with TCP as the default. The names are case-sensitive, so "tcp"
    // is refused.
    if (!p) return;
    if (p->is_string() && (p->get_string() == "TCP" || p->get_string() == "UDP" || p->get_string() == "SCTP")) return;
    out.push_back({T::not_supported, field + ".protocol", R"(supported values: "SCTP", "TCP", "UDP")", *p});
}

// Supplies the default so that a port without a protocol and one with an explicit "TCP" compare as
// equal in the duplicate test for Services.
std::string protocol_of(const json::object& port) {
    const auto* p = port.if_contains("protocol");
    return p && p->is_string() ? std::string(p->get_string()) : std::string("TCP");
}

// Wider than a shell variable name: "my.env-name" passes, while "1ST" fails for its leading digit.
bool is_env_var_name(std::string_view s) {
    if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; });
}

// Accepts the known plain names, the hugepages family such as "hugepages-2Mi", and names with a
// domain such as "example.com/gpu". A bare "gpu" is refused: without the slash it cannot be told
// from a misspelt standard resource.
bool is_standard_resource(std::string_view name) {
    return name == "cpu" || name == "memory" || name == "ephemeral-storage" || name == "storage" ||
           name.starts_with("hugepages-") || (name.find('/') != std::string_view::npos && is_qualified_name(name));
}

// Requests and limits: every name a resource, every value a quantity (checked when the
// object is decoded, see quantity_problem), no request above its limit.
void validate_resources(const json::object& resources, const std::string& field, std::vector<FieldError>& out) {
    // Holds the number for the comparison and the text as the client wrote it for the message.
    std::map<std::string, std::pair<std::string, double>> limits;
    // Limits must be read first, because requests are compared with the map they fill. In the
    // other order the map would be empty and no request would be found too high.
    for (std::string_view part : {"limits", "requests"}) {
        const auto* list = resources.if_contains(part);
        if (!list || !list->is_object()) continue;
        for (const auto& [name, value] : list->get_object()) {
            const std::string f = field + "." + std::string(part) + "[" + std::string(name) + "]";
            if (!is_standard_resource(name)) {
                out.push_back(
                    {T::invalid, f, "must be a standard resource type or fully qualified", json::value(name)});
                continue;
            }
            auto q = parse_quantity(value);
            // A value that does not parse is left to decode_problem, so it is not reported a
            // second time here.
            if (!q) continue;
            if (*q < 0) {
                out.push_back({T::invalid, f, "must be greater than or equal to 0", value});
                continue;
            }
            const std::string text = value.is_string() ? std::string(value.get_string()) : json::serialize(value);
            if (part == "limits") {
                // A limit reaches this point only if its name is known and its value is not
                // negative; without an entry here, a request for the same resource has no upper
                // bound. Units do not matter, as both sides are plain numbers: a limit of "128Mi"
                // is 134217728, so a request of "200M", 200000000, is too high.
                limits[std::string(name)] = {text, *q};
            } else if (auto it = limits.find(std::string(name)); it != limits.end() && *q > it->second.second) {
                out.push_back({T::invalid, f,
                               "must be less than or equal to " + std::string(name) + " limit of " + it->second.first,
                               json::value(text)});
            }
        }
    }
}

// Returns the declared volume names, which validate_container uses to resolve mounts. A name with
// bad syntax is reported but still added, so that a mount referring to it does not cause a second,
// misleading "not found".
std::set<std::string> validate_volumes(const json::value* volumes, std::vector<FieldError>& out) {
    std::set<std::string> names;
    const auto* list = volumes ? volumes->if_array() : nullptr;
    if (!list) return names;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string field = "spec.template.spec.volumes[" + std::to_string(i) + "]";
        const auto* v = (*list)[i].if_object();
        const auto* name = v ? v->if_contains("name") : nullptr;
        if (!is_nonempty_string(name)) {
            out.push_back({T::required, field + ".name", "", std::nullopt});
            continue;
        }
        if (!is_dns_label(name->get_string()))
            out.push_back({T::invalid, field + ".name", std::string(label_1123_detail), *name});
        // insert reports whether the name was new, so the second and later uses of a name are
        // marked as duplicates and the first is not.
        if (!names.insert(std::string(name->get_string())).second)
            out.push_back({T::duplicate, field + ".name", "", *name});
    }
    return names;
}

// The sets of port names and mount paths start afresh on each call, so uniqueness holds within one
// container: two containers may both name a port "http" or mount at "/data". The volumes set comes
// from the whole pod.
void validate_container(const json::object& c, const std::string& field, const std::set<std::string>& volumes,
                        std::vector<FieldError>& out) {
    if (const auto* ports = c.if_contains("ports"); ports && ports->is_array()) {
        std::set<std::string> names;
        const auto& list = ports->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string pf = field + ".ports[" + std::to_string(i) + "]";
            const auto* p = list[i].if_object();
            if (!p) {
                out.push_back({T::invalid, pf, "must be an object", list[i]});
                continue;
            }
            const auto* number = p->if_contains("containerPort");
            if (!number)
                out.push_back({T::required, pf + ".containerPort", "", std::nullopt});
            else if (!is_port_number(*number))
                out.push_back({T::invalid, pf + ".containerPort", std::string(port_range_detail), *number});
            // The host port is optional, so its absence is no error, unlike containerPort just
            // above.
            if (const auto* host = p->if_contains("hostPort"); host && !is_port_number(*host))
                out.push_back({T::invalid, pf + ".hostPort", std::string(port_range_detail), *host});
            // An empty name counts as no name. Without this test it would fail check_port_name for
            // lacking a letter, and two unnamed ports would be taken for duplicates.
            if (const auto* name = p->if_contains("name"); name && !(name->is_string() && name->get_string().empty())) {
                check_port_name(*name, pf + ".name", out);
                if (name->is_string() && !names.insert(std::string(name->get_string())).second)
                    out.push_back({T::duplicate, pf + ".name", "", *name});
            }
            check_protocol(*p, pf, out);
        }
    }
    if (const auto* resources = c.if_contains("resources"); resources && resources->is_object())
        validate_resources(resources->get_object(), field + ".resources", out);
    if (const auto* env = c.if_contains("env"); env && env->is_array()) {
        const auto& list = env->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string ef = field + ".env[" + std::to_string(i) + "].name";
            const auto* e = list[i].if_object();
            const auto* name = e ? e->if_contains("name") : nullptr;
            if (!is_nonempty_string(name))
                out.push_back({T::required, ef, "", std::nullopt});
            else if (!is_env_var_name(name->get_string()))
                out.push_back({T::invalid, ef,
                               "a valid environment variable name must consist of alphabetic characters, digits, '_', "
                               "'-', or '.', and must not start with a digit (e.g. 'my.env-name',  or 'MY_ENV.NAME',  "
                               "or 'MyEnvName1', regex used for validation is '[-._a-zA-Z][-._a-zA-Z0-9]*')",
                               *name});
        }
    }
    if (const auto* mounts = c.if_contains("volumeMounts"); mounts && mounts->is_array()) {
        std::set<std::string> paths;
        const auto& list = mounts->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string mf = field + ".volumeMounts[" + std::to_string(i) + "]";
            const auto* m = list[i].if_object();
            if (!m) continue;
            // The name must be one of the pod's volumes. If the pod declares none, the set is
            // empty and a mount with a name is reported as not found.
            const auto* name = m->if_contains("name");
            if (!is_nonempty_string(name))
                out.push_back({T::required, mf + ".name", "", std::nullopt});
            else if (!volumes.contains(std::string(name->get_string())))
                out.push_back({T::not_found, mf + ".name", "", *name});
            // Paths are compared as text, so "/data" used twice is an error, while "/data" and
            // "/data/" count as different.
            const auto* path = m->if_contains("mountPath");
            if (!is_nonempty_string(path))
                out.push_back({T::required, mf + ".mountPath", "", std::nullopt});
            else if (!paths.insert(std::string(path->get_string())).second)
                out.push_back({T::invalid, mf + ".mountPath", "must be unique", *path});
        }
    }
}

// Runs from the outside in: replicas, selector, template labels, then volumes and containers.
// Where a required outer part is missing it reports that and returns, as the inner checks would
// have nothing to work on.
void validate_deployment(const json::object& obj, const json::object* old, std::vector<FieldError>& out) {
    if (const auto* replicas = at(obj, {"spec", "replicas"});
        replicas && replicas->is_int64() && replicas->get_int64() < 0)
        out.push_back({T::invalid, "spec.replicas", "must be greater than or equal to 0", *replicas});
    const auto* spec = at(obj, {"spec"});
    if (!spec || !spec->is_object()) {
        // Without a spec both required parts are missing, and both are named so the client can fix
        // them in one go.
        out.push_back({T::required, "spec.selector", "", std::nullopt});
        out.push_back({T::required, "spec.template.spec.containers", "", std::nullopt});
        return;
    }
    const auto* selector = at(obj, {"spec", "selector"});
    const auto* match_labels = at(obj, {"spec", "selector", "matchLabels"});
    const auto* match_expressions = at(obj, {"spec", "selector", "matchExpressions"});
    // A selector needs at least one entry in matchLabels or matchExpressions. One that is present
    // but holds neither, such as {}, counts as missing.
    const bool selector_empty =
        !selector || !selector->is_object() ||
        ((!match_labels || !match_labels->is_object() || match_labels->get_object().empty()) &&
         (!match_expressions || !match_expressions->is_array() || match_expressions->get_array().empty()));
    if (selector_empty) {
        out.push_back({T::required, "spec.selector", "", std::nullopt});
    } else if (match_labels && match_labels->is_object()) {
        // The pods made from the template must be matched by the selector, or the Deployment would
        // not recognise its own pods. Extra template labels are fine: matchLabels {app: web} fits
        // {app: web, tier: front} but not {app: api}.
        const auto* labels = at(obj, {"spec", "template", "metadata", "labels"});
        bool matches = labels && labels->is_object();
        if (matches)
            for (const auto& [k, v] : match_labels->get_object()) {
                const auto* have = labels->get_object().if_contains(k);
                if (!have || *have != v) matches = false;
            }
        if (!matches)
            out.push_back({T::invalid, "spec.template.metadata.labels", "`selector` does not match template `labels`",
                           labels ? *labels : json::value(json::object{})});
    }
    // Boost.JSON compares objects by key and value without regard to order, so sending matchLabels
    // in another order is not a change.
    if (old && selector) {
        const auto* old_selector = at(*old, {"spec", "selector"});
        if (old_selector && *old_selector != *selector)
            out.push_back({T::immutable, "spec.selector", "field is immutable", *selector});
    }
    check_string_map(match_labels, "spec.selector.matchLabels", true, out);
    check_string_map(at(obj, {"spec", "template", "metadata", "labels"}), "spec.template.metadata.labels", true, out);
    check_string_map(at(obj, {"spec", "template", "metadata", "annotations"}), "spec.template.metadata.annotations",
                     false, out);
    const auto* containers = at(obj, {"spec", "template", "spec", "containers"});
    if (!containers || !containers->is_array() || containers->get_array().empty()) {
        out.push_back({T::required, "spec.template.spec.containers", "", std::nullopt});
        return;
    }
    // Volumes come before the containers because the mounts are checked against the names gathered
    // here.
    const auto volume_names = validate_volumes(at(obj, {"spec", "template", "spec", "volumes"}), out);
    std::set<std::string> names;
    const auto& list = containers->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string field = "spec.template.spec.containers[" + std::to_string(i) + "]";
        const auto* c = list[i].if_object();
        if (!c) {
            out.push_back({T::invalid, field, "must be an object", list[i]});
            continue;
        }
        const auto* name = c->if_contains("name");
        if (!is_nonempty_string(name)) {
            out.push_back({T::required, field + ".name", "", std::nullopt});
        } else {
            std::string n(name->get_string());
            if (!is_dns_label(n)) out.push_back({T::invalid, field + ".name", std::string(label_1123_detail), *name});
            // The name is recorded even if its syntax is bad, so a repeated bad name gets both
            // errors.
            if (!names.insert(n).second) out.push_back({T::duplicate, field + ".name", "", *name});
        }
        if (!is_nonempty_string(c->if_contains("image")))
            out.push_back({T::required, field + ".image", "", std::nullopt});
        // Runs even when the name or image is missing, so the ports, variables and mounts of that
        // container are reported in the same answer.
        validate_container(*c, field, volume_names, out);
    }
}

// IANA_SVC_NAME: what a container port may be named (and a targetPort may name).
std::vector<std::string> port_name_problems(std::string_view s) {
    // Collects each broken rule instead of stopping at the first. "HTTP" breaks two, since upper
    // case is outside the allowed characters and only lower case counts as a letter. "8080" breaks
    // one, having no letter, and so does the empty string.
    std::vector<std::string> out;
    if (s.size() > 15) out.emplace_back("must be no more than 15 characters");
    if (!std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; }))
        out.emplace_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
    if (s.find("--") != std::string_view::npos) out.emplace_back("must not contain consecutive hyphens");
    if (!std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        out.emplace_back("must contain at least one letter (a-z)");
    if (!s.empty() && (s.front() == '-' || s.back() == '-')) out.emplace_back("must not begin or end with a hyphen");
    return out;
}

// Settles the type first, as it decides whether ports are needed and whether a nodePort is
// allowed.
void validate_service(const json::object& obj, std::vector<FieldError>& out) {
    check_string_map(at(obj, {"spec", "selector"}), "spec.selector", true, out);
    std::string type = "ClusterIP";
    if (const auto* t = at(obj, {"spec", "type"})) {
        static constexpr std::string_view types[] = {"ClusterIP", "ExternalName", "LoadBalancer", "NodePort"};
        if (!t->is_string() ||
            std::find(std::begin(types), std::end(types), std::string_view(t->get_string())) == std::end(types)) {
            out.push_back({T::not_supported, "spec.type",
                           R"(supported values: "ClusterIP", "ExternalName", "LoadBalancer", "NodePort")", *t});
            // The port rules depend on the type, so with an unknown one they could only give
            // misleading errors.
            return;
        }
        type = t->get_string();
    }
    const auto* cluster_ip = at(obj, {"spec", "clusterIP"});
    // The text "None" asks for a Service without a cluster address, and such a Service may also go
    // without ports.
    const bool headless = cluster_ip && cluster_ip->is_string() && cluster_ip->get_string() == "None";
    const auto* ports = at(obj, {"spec", "ports"});
    const bool no_ports = !ports || !ports->is_array() || ports->get_array().empty();
    if (type == "ExternalName") {
        if (!is_nonempty_string(at(obj, {"spec", "externalName"})))
            out.push_back({T::required, "spec.externalName", "", std::nullopt});
        // ExternalName only maps to a DNS name, so ports are optional; if some are given, they go
        // through the same checks as for other types.
        if (no_ports) return;
    } else if (no_ports) {
        if (!headless) out.push_back({T::required, "spec.ports", "", std::nullopt});
        return;
    }
    const auto& list = ports->get_array();
    std::set<std::string> names;
    // The key is the number with the protocol, so 53 over TCP and 53 over UDP can stand side by
    // side, while 80 without a protocol and 80 with "TCP" clash.
    std::set<std::pair<std::int64_t, std::string>> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string field = "spec.ports[" + std::to_string(i) + "]";
        const auto* p = list[i].if_object();
        if (!p) {
            out.push_back({T::invalid, field, "must be an object", list[i]});
            continue;
        }
        const auto* name = p->if_contains("name");
        // A single port may stay unnamed. With two or more, a name is required on each, since it
        // is then what tells them apart.
        if (list.size() > 1 && !is_nonempty_string(name)) {
            out.push_back({T::required, field + ".name", "", std::nullopt});
        } else if (is_nonempty_string(name)) {
            if (!is_dns_label(name->get_string()))
                out.push_back({T::invalid, field + ".name", std::string(label_1123_detail), *name});
            if (!names.insert(std::string(name->get_string())).second)
                out.push_back({T::duplicate, field + ".name", "", *name});
        }
        const auto* port = p->if_contains("port");
        if (!port) {
            out.push_back({T::required, field + ".port", "", std::nullopt});
        } else if (!is_port_number(*port)) {
            // The chain stops at the first problem, so only numbers in range enter the set and an
            // invalid port is never called a duplicate as well.
            out.push_back({T::invalid, field + ".port", std::string(port_range_detail), *port});
        } else if (!seen.emplace(port->get_int64(), protocol_of(*p)).second) {
            out.push_back({T::duplicate, field, "", json::object{{"port", *port}, {"protocol", protocol_of(*p)}}});
        }
        check_protocol(*p, field, out);
        // A target may be a number or the name of a container port, so a string goes through the
        // naming rules: "http" is fine, but "8080" in quotes is refused for having no letter.
        if (const auto* target = p->if_contains("targetPort")) {
            if (target->is_string())
                check_port_name(*target, field + ".targetPort", out);
            else if (!is_port_number(*target))
                out.push_back({T::invalid, field + ".targetPort", std::string(port_range_detail), *target});
        }
        if (p->contains("nodePort") && type == "ClusterIP")
            out.push_back(
                {T::forbidden, field + ".nodePort", "may not be used when `type` is 'ClusterIP'", std::nullopt});
    }
}

}  // namespace

// Turns a Kubernetes quantity into a plain number: "250m" is 0.25 and "1.5Gi" is 1610612736. JSON
// numbers are taken as they are, and a value that is neither a number nor a well-formed string
// gives nullopt. A negative value is returned as such, and validate_resources refuses it.
std::optional<double> parse_quantity(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    if (!v.is_string()) return std::nullopt;
    // <sign><digits>[.<digits>] followed by a binary suffix, a decimal suffix or an exponent.
    static const std::regex grammar(
        R"(^([+-]?)([0-9]+(\.[0-9]*)?|\.[0-9]+)(Ki|Mi|Gi|Ti|Pi|Ei|n|u|m|k|M|G|T|P|E|[eE][+-]?[0-9]+)?$)");
    std::smatch m;
    // The match results point into this string, so it has to outlive them and cannot be a
    // temporary.
    const std::string s(v.get_string());
    if (!std::regex_match(s, m, grammar)) return std::nullopt;
    double n = std::stod(m[1].str() + m[2].str());
    // Group 1 is the sign, 2 the digits with their fraction, 3 the fraction nested inside 2, and 4
    // the suffix. A new group in the pattern would shift these numbers. With no suffix, group 4 is
    // empty and finds the scale of 1.
    const std::string suffix = m[4].str();
    static const std::map<std::string, double> scale{{"", 1},        {"Ki", 0x1p10}, {"Mi", 0x1p20}, {"Gi", 0x1p30},
                                                     {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60}, {"n", 1e-9},
                                                     {"u", 1e-6},    {"m", 1e-3},    {"k", 1e3},     {"M", 1e6},
                                                     {"G", 1e9},     {"T", 1e12},    {"P", 1e15},    {"E", 1e18}};
    // The table is searched before the exponent is tried, which settles the two uses of E: "1E" is
    // found and means 1e18, while "1E3" is not found, so the 3 is read as a power of ten and gives
    // 1000.
    if (auto it = scale.find(suffix); it != scale.end()) return n * it->second;
    return n * std::pow(10.0, std::stod(suffix.substr(1)));
}

// Finds a quantity that cannot be parsed in a Deployment's limits or requests. Unlike the
// validators it returns one message for the whole object and stops at the first bad value, as a
// decoding failure does. Parts with the wrong shape are passed over here.
std::optional<std::string> decode_problem(const KindInfo& kind, const json::object& object) {
    if (kind.plural != "deployments") return std::nullopt;
    const auto* containers = at(object, {"spec", "template", "spec", "containers"});
    if (!containers || !containers->is_array()) return std::nullopt;
    for (const auto& c : containers->get_array()) {
        const auto* resources = c.is_object() ? c.get_object().if_contains("resources") : nullptr;
        if (!resources || !resources->is_object()) continue;
        for (std::string_view part : {"limits", "requests"}) {
            const auto* list = resources->get_object().if_contains(part);
            if (!list || !list->is_object()) continue;
            for (const auto& [name, value] : list->get_object())
                if (!parse_quantity(value))
                    return std::string(kind.kind) + " in version \"" + std::string(kind.version) +
                           "\" cannot be handled as a " + std::string(kind.kind) + ": " + std::string(quantity_error);
        }
    }
    return std::nullopt;
}

// A kind without a CRD gets an empty verdict, meaning no errors and no unknown fields. With
// status_only, just the "status" property is held against the schema, so problems elsewhere in the
// object do not block a status update.
SchemaVerdict admit_with_schema(const KindInfo& kind, json::object& object, const json::object* old, bool status_only) {
    const auto* crd = custom_kind(kind);
    if (!crd) return {};
    auto admission = status_only ? crd->schema.admit_property(object, "status", old) : crd->schema.admit(object, old);
    return {std::move(admission.errors), std::move(admission.unknown_fields)};
}

// At most 63 characters with a letter or digit at both ends; hyphens are allowed only between
// them, and dots not at all.
bool is_dns_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// Checks the parts between dots one by one. The length limit of 253 is for the whole name, and a
// part has no limit of its own here.
bool is_dns_subdomain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part means a dot at the start or end or two in a row. For "a." the second turn
        // starts at the end of the string, takes an empty part and fails.
        if (part.empty() || !is_lower_alnum(part.front()) || !is_lower_alnum(part.back())) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return is_lower_alnum(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// An empty result means the object is accepted. The metadata rules apply to any kind, while
// kind_rules set to false leaves out the rest, and kinds without a branch below get the metadata
// rules alone. Services take no old object because validate_service compares nothing with the
// previous state.
std::vector<FieldError> validate_object(const KindInfo& kind, const json::object& object, const json::object* old,
                                        bool kind_rules) {
    std::vector<FieldError> out;
    validate_metadata(kind, object, old, out);
    if (!kind_rules) return out;
    if (kind.plural == "secrets")
        validate_secret(object, old, out);
    else if (kind.plural == "deployments")
        validate_deployment(object, old, out);
    else if (kind.plural == "services")
        validate_service(object, out);
    return out;
}

}  // namespace testing_support::kube::detail
