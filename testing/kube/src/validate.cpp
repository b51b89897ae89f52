#include "validate.hpp"

#include <algorithm>
#include <set>

#include "base64.hpp"

namespace testing_support::kube::detail {

namespace {

using T = FieldError::Type;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

constexpr std::string_view subdomain_detail =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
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

bool is_dns_1035_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || !(s.front() >= 'a' && s.front() <= 'z') || !is_lower_alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// "", or alphanumerics at both ends with '-', '_' and '.' between; at most 63.
bool is_label_value(std::string_view s) {
    if (s.empty()) return true;
    if (s.size() > 63 || !is_alnum(s.front()) || !is_alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool is_qualified_name(std::string_view s) {
    auto slash = s.find('/');
    std::string_view name = s;
    if (slash != std::string_view::npos) {
        auto prefix = s.substr(0, slash);
        name = s.substr(slash + 1);
        if (!is_dns_subdomain(prefix)) return false;
    }
    return !name.empty() && is_label_value(name);
}

void check_string_map(const json::value* v, const std::string& field, bool values_are_labels,
                      std::vector<FieldError>& out) {
    if (!v || v->is_null()) return;
    const auto* m = v->if_object();
    if (!m) {
        out.push_back({T::invalid, field, "must be a map of strings", *v});
        return;
    }
    for (const auto& [k, val] : *m) {
        if (!is_qualified_name(k))
            out.push_back({T::invalid, field, std::string(qualified_name_detail), json::value(k)});
        if (!val.is_string()) {
            out.push_back({T::invalid, field + "[" + std::string(k) + "]", "must be a string", val});
        } else if (values_are_labels && !is_label_value(val.get_string())) {
            out.push_back({T::invalid, field, std::string(label_value_detail), val});
        }
    }
}

std::set<std::string> string_set(const json::value* v) {
    std::set<std::string> s;
    if (const auto* a = v ? v->if_array() : nullptr)
        for (const auto& e : *a)
            if (e.is_string()) s.insert(std::string(e.get_string()));
    return s;
}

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

void validate_metadata(const KindInfo& kind, const json::object& obj, const json::object* old,
                       std::vector<FieldError>& out) {
    const auto* meta = obj.at("metadata").if_object();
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

    if (const auto* refs = meta->if_contains("ownerReferences"); refs && !refs->is_null()) {
        const auto* arr = refs->if_array();
        if (!arr) {
            out.push_back({T::invalid, "metadata.ownerReferences", "must be a list", *refs});
        } else {
            std::vector<std::string> controllers;
            for (const auto& r : *arr) {
                const auto* o = r.if_object();
                if (!o) {
                    out.push_back({T::invalid, "metadata.ownerReferences", "must be an object", r});
                    continue;
                }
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
            if (old_meta->contains("deletionTimestamp")) {
                auto before = string_set(old_meta->if_contains("finalizers"));
                std::vector<std::string> added;
                for (const auto& e : *arr)
                    if (!before.contains(std::string(e.get_string()))) added.emplace_back(e.get_string());
                if (!added.empty()) {
                    std::string list = "[]string{";
                    for (std::size_t i = 0; i < added.size(); ++i)
                        list += (i ? ", " : "") + json::serialize(json::value(added[i]));
                    list += "}";
                    out.push_back({T::forbidden, "metadata.finalizers",
                                   "no new finalizers can be added if the object is being deleted, found new finalizers " + list,
                                   std::nullopt});
                }
            }
        }
    }
}

void validate_secret(const json::object& obj, const json::object* old, std::vector<FieldError>& out) {
    if (const auto* d = obj.if_contains("data"); d && !d->is_null()) {
        const auto* m = d->if_object();
        if (!m) {
            out.push_back({T::invalid, "data", "must be a map of base64 strings", *d});
        } else {
            for (const auto& [k, v] : *m) {
                const bool key_ok = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
                    return is_alnum(c) || c == '-' || c == '_' || c == '.';
                });
                if (!key_ok)
                    out.push_back({T::invalid, "data", "a valid config key must consist of alphanumeric characters, '-', '_' or '.' (e.g. 'key.name',  or 'KEY_NAME',  or 'key-name', regex used for validation is '[-._a-zA-Z0-9]+')", json::value(k)});
                if (!v.is_string() || !base64_decode(v.get_string()))
                    out.push_back({T::invalid, "data[" + std::string(k) + "]", "must be a base64 string", v});
            }
        }
    }
    if (old) {
        const auto* t_new = obj.if_contains("type");
        const auto* t_old = old->if_contains("type");
        if (t_new && t_old && *t_new != *t_old)
            out.push_back({T::immutable, "type", "field is immutable", *t_new});
    }
}

void validate_deployment(const json::object& obj, const json::object* old, std::vector<FieldError>& out) {
    const auto* spec = at(obj, {"spec"});
    if (!spec || !spec->is_object()) {
        out.push_back({T::required, "spec.selector", "", std::nullopt});
        out.push_back({T::required, "spec.template.spec.containers", "", std::nullopt});
        return;
    }
    const auto* selector = at(obj, {"spec", "selector"});
    const auto* match_labels = at(obj, {"spec", "selector", "matchLabels"});
    const auto* match_expressions = at(obj, {"spec", "selector", "matchExpressions"});
    const bool selector_empty = !selector || !selector->is_object() ||
                                ((!match_labels || !match_labels->is_object() || match_labels->get_object().empty()) &&
                                 (!match_expressions || !match_expressions->is_array() ||
                                  match_expressions->get_array().empty()));
    if (selector_empty) {
        out.push_back({T::required, "spec.selector", "", std::nullopt});
    } else if (match_labels && match_labels->is_object()) {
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
            if (!is_dns_label(n))
                out.push_back({T::invalid, field + ".name", "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end with an alphanumeric character", *name});
            if (!names.insert(n).second) out.push_back({T::duplicate, field + ".name", "", *name});
        }
        if (!is_nonempty_string(c->if_contains("image"))) out.push_back({T::required, field + ".image", "", std::nullopt});
    }
}

void validate_service(const json::object& obj, std::vector<FieldError>& out) {
    check_string_map(at(obj, {"spec", "selector"}), "spec.selector", true, out);
    const auto* type = at(obj, {"spec", "type"});
    if (type && type->is_string() && type->get_string() == "ExternalName") return;
    const auto* ports = at(obj, {"spec", "ports"});
    if (!ports || !ports->is_array() || ports->get_array().empty()) {
        out.push_back({T::required, "spec.ports", "", std::nullopt});
        return;
    }
    const auto& list = ports->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string field = "spec.ports[" + std::to_string(i) + "]";
        const auto* p = list[i].if_object();
        if (!p) {
            out.push_back({T::invalid, field, "must be an object", list[i]});
            continue;
        }
        const auto* port = p->if_contains("port");
        if (!port || !port->is_number() || !port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535)
            out.push_back({T::invalid, field + ".port", "must be between 1 and 65535, inclusive",
                           port ? *port : json::value(nullptr)});
        if (list.size() > 1 && !is_nonempty_string(p->if_contains("name")))
            out.push_back({T::required, field + ".name", "", std::nullopt});
    }
}

void validate_certificate(const json::object& obj, std::vector<FieldError>& out) {
    if (!is_nonempty_string(at(obj, {"spec", "secretName"}))) out.push_back({T::required, "spec.secretName", "", std::nullopt});
    if (!is_nonempty_string(at(obj, {"spec", "issuerRef", "name"})))
        out.push_back({T::required, "spec.issuerRef.name", "", std::nullopt});
}

// The value of an enumerated string field, checked against its values when present.
void check_enum(const json::object& obj, std::initializer_list<std::string_view> path, std::string_view field,
                std::initializer_list<std::string_view> allowed, std::vector<FieldError>& out) {
    const auto* v = at(obj, path);
    if (!v) return;
    if (v->is_string() && std::find(allowed.begin(), allowed.end(), std::string_view(v->get_string())) != allowed.end())
        return;
    std::string supported = "supported values: ";
    bool first = true;
    for (auto a : allowed) {
        supported += (first ? "" : ", ") + json::serialize(json::value(a));
        first = false;
    }
    out.push_back({T::not_supported, std::string(field), supported, *v});
}

void validate_route(const json::object& obj, std::vector<FieldError>& out) {
    if (!is_nonempty_string(at(obj, {"spec", "to", "name"}))) out.push_back({T::required, "spec.to.name", "", std::nullopt});
    check_enum(obj, {"spec", "to", "kind"}, "spec.to.kind", {"Service"}, out);
    check_enum(obj, {"spec", "wildcardPolicy"}, "spec.wildcardPolicy", {"None", "Subdomain"}, out);
    if (const auto* port = at(obj, {"spec", "port"}); port && !at(obj, {"spec", "port", "targetPort"}))
        out.push_back({T::required, "spec.port.targetPort", "", std::nullopt});
    if (const auto* tls = at(obj, {"spec", "tls"}); tls && tls->is_object()) {
        if (!at(obj, {"spec", "tls", "termination"}))
            out.push_back({T::required, "spec.tls.termination", "", std::nullopt});
        check_enum(obj, {"spec", "tls", "termination"}, "spec.tls.termination", {"edge", "passthrough", "reencrypt"}, out);
        check_enum(obj, {"spec", "tls", "insecureEdgeTerminationPolicy"}, "spec.tls.insecureEdgeTerminationPolicy",
                   {"None", "Allow", "Redirect"}, out);
        const auto* termination = at(obj, {"spec", "tls", "termination"});
        const auto* insecure = at(obj, {"spec", "tls", "insecureEdgeTerminationPolicy"});
        if (termination && *termination == "passthrough" && insecure && *insecure == "Allow")
            out.push_back({T::invalid, "spec.tls.insecureEdgeTerminationPolicy",
                           "only None and Redirect are allowed with passthrough termination", *insecure});
    }
}

}  // namespace

bool is_dns_label(std::string_view s) {
    if (s.empty() || s.size() > 63 || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool is_dns_subdomain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !is_lower_alnum(part.front()) || !is_lower_alnum(part.back())) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return is_lower_alnum(c) || c == '-'; })) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::vector<FieldError> validate_object(const KindInfo& kind, const json::object& object, const json::object* old,
                                        bool kind_rules) {
    std::vector<FieldError> out;
    validate_metadata(kind, object, old, out);
    if (!kind_rules) return out;
    if (kind.plural == "secrets") validate_secret(object, old, out);
    else if (kind.plural == "deployments") validate_deployment(object, old, out);
    else if (kind.plural == "services") validate_service(object, out);
    else if (kind.plural == "certificates") validate_certificate(object, out);
    else if (kind.plural == "routes") validate_route(object, out);
    return out;
}

}  // namespace testing_support::kube::detail
