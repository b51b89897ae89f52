/*
 * Turns an OpenAPI v3 schema of a CRD into a tree of nodes and admits objects against it. Parsing
 * is strict and compiles patterns and rules up front, so problems in a schema show when it is
 * loaded. Admission runs in a fixed order: prune unknown members, fill in defaults, then validate,
 * so each step sees the result of the one before. Validation gathers errors in one list instead of
 * stopping at the first, and on an update it skips values equal to the stored ones.
 */
#include "testing/kube/src/schema.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <set>

#include "testing/kube/src/base64.hpp"
#include "testing/kube/src/cel.hpp"
#include "testing/kube/src/yaml_json.hpp"

namespace testing_support::kube::detail {

using T = FieldError::Type;

// One entry of x-kubernetes-validations, compiled once at parse time and evaluated with the node's
// value as self.
struct Rule {
    cel::Program program;
    std::string message{};     // empty: "failed rule: <rule>"
    std::string field_path{};  // ".a.b" below the node the rule sits on
    T reason = T::invalid;
};

// One parsed schema level. An empty optional means that the keyword was absent, so its check is
// skipped. Nodes are shared as const and do not change after parse_node returns, which lets one
// tree serve many admissions.
struct SchemaNode {
    std::string type;  // "" when the schema names none
    std::vector<std::pair<std::string, std::shared_ptr<const SchemaNode>>> properties;
    std::shared_ptr<const SchemaNode> items;
    std::shared_ptr<const SchemaNode> additional_properties;
    bool additional_properties_allowed = false;  // additionalProperties: true
    std::vector<std::string> required;
    std::optional<json::array> enum_values;
    std::optional<std::int64_t> min_length, max_length, min_items, max_items, min_properties, max_properties;
    std::optional<double> minimum, maximum, multiple_of;
    bool exclusive_minimum = false, exclusive_maximum = false;
    std::optional<std::string> pattern_text;
    std::optional<std::regex> pattern;
    std::string format;
    std::optional<json::value> default_value;
    bool nullable = false;
    bool preserve_unknown = false;
    bool int_or_string = false;
    std::vector<std::shared_ptr<const SchemaNode>> any_of, all_of, one_of;
    std::shared_ptr<const SchemaNode> not_;
    std::string list_type;  // "", atomic, set, map
    std::vector<std::string> list_map_keys;
    std::vector<Rule> rules;

    // Linear search by exact name. The returned pointer is owned by this node; null means that the
    // schema does not name the member, and callers then fall back to additional_properties.
    const SchemaNode* property(std::string_view name) const {
        for (const auto& [n, s] : properties)
            if (n == name) return s.get();
        return nullptr;
    }
};

namespace {

using NodePtr = std::shared_ptr<const SchemaNode>;

// Used for the length and count limits. A value held as a double is refused, even a whole one such
// as 3.0.
std::expected<std::int64_t, std::string> integer_of(const json::value& v, std::string_view what) {
    if (v.is_int64() && v.get_int64() >= 0) return v.get_int64();
    if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
    return std::unexpected(std::string(what) + " must be a non-negative integer");
}

std::expected<double, std::string> number_of(const json::value& v, std::string_view what) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double()) return v.get_double();
    return std::unexpected(std::string(what) + " must be a number");
}

// Builds a node and, by recursion, everything below it. `at` is the position in the schema and
// prefixes each error, for example "openAPIV3Schema.properties.spec: type must be a string". The
// first error abandons the whole parse.
std::expected<NodePtr, std::string> parse_node(const json::value& v, const std::string& at) {
    const auto* o = v.if_object();
    if (!o) return std::unexpected(at + ": a schema must be an object");
    auto node = std::make_shared<SchemaNode>();
    auto fail = [&](const std::string& m) { return std::unexpected(at + ": " + m); };
    for (const auto& [key, value] : *o) {
        const std::string k(key);
        // These keywords are accepted but have no effect on admission.
        if (k == "description" || k == "title" || k == "example" || k == "externalDocs" ||
            k == "x-kubernetes-map-type") {
            continue;
        } else if (k == "type") {
            if (!value.is_string()) return fail("type must be a string");
            node->type = value.get_string();
            static const std::set<std::string> types{"object", "array", "string", "integer", "number", "boolean"};
            if (!types.contains(node->type)) return fail("unsupported type " + node->type);
        } else if (k == "properties") {
            if (!value.is_object()) return fail("properties must be an object");
            for (const auto& [name, sub] : value.get_object()) {
                auto child = parse_node(sub, at + ".properties." + std::string(name));
                if (!child) return std::unexpected(child.error());
                node->properties.emplace_back(std::string(name), *child);
            }
        } else if (k == "items") {
            auto child = parse_node(value, at + ".items");
            if (!child) return std::unexpected(child.error());
            node->items = *child;
        } else if (k == "additionalProperties") {
            if (value.is_bool()) {
                // The boolean form only decides whether unknown members are kept. The schema form
                // below also prunes, defaults and validates their values.
                node->additional_properties_allowed = value.get_bool();
            } else {
                auto child = parse_node(value, at + ".additionalProperties");
                if (!child) return std::unexpected(child.error());
                node->additional_properties = *child;
            }
        } else if (k == "required") {
            if (!value.is_array()) return fail("required must be a list");
            for (const auto& r : value.get_array()) {
                if (!r.is_string()) return fail("required must list strings");
                node->required.emplace_back(r.get_string());
            }
        } else if (k == "enum") {
            if (!value.is_array()) return fail("enum must be a list");
            node->enum_values = value.get_array();
        } else if (k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems" || k == "minProperties" ||
                   k == "maxProperties") {
            auto n = integer_of(value, k);
            if (!n) return fail(n.error());
            (k == "minLength"       ? node->min_length
             : k == "maxLength"     ? node->max_length
             : k == "minItems"      ? node->min_items
             : k == "maxItems"      ? node->max_items
             : k == "minProperties" ? node->min_properties
                                    : node->max_properties) = *n;
        } else if (k == "minimum" || k == "maximum" || k == "multipleOf") {
            auto n = number_of(value, k);
            if (!n) return fail(n.error());
            (k == "minimum" ? node->minimum : k == "maximum" ? node->maximum : node->multiple_of) = *n;
        } else if (k == "exclusiveMinimum" || k == "exclusiveMaximum") {
            if (!value.is_bool()) return fail(k + " must be a boolean");
            (k == "exclusiveMinimum" ? node->exclusive_minimum : node->exclusive_maximum) = value.get_bool();
        } else if (k == "pattern") {
            if (!value.is_string()) return fail("pattern must be a string");
            node->pattern_text = std::string(value.get_string());
            try {
                // Compiled here because std::regex throws on a bad pattern; the exception becomes
                // an ordinary parse error, and check_string can reuse the compiled form.
                node->pattern.emplace(*node->pattern_text, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return fail("pattern does not compile: " + std::string(e.what()));
            }
        } else if (k == "format") {
            if (!value.is_string()) return fail("format must be a string");
            node->format = value.get_string();
        } else if (k == "default") {
            node->default_value = value;
        } else if (k == "nullable" || k == "x-kubernetes-preserve-unknown-fields" ||
                   k == "x-kubernetes-int-or-string") {
            if (!value.is_bool()) return fail(k + " must be a boolean");
            (k == "nullable"                     ? node->nullable
             : k == "x-kubernetes-int-or-string" ? node->int_or_string
                                                 : node->preserve_unknown) = value.get_bool();
        } else if (k == "anyOf" || k == "allOf" || k == "oneOf") {
            if (!value.is_array()) return fail(k + " must be a list");
            // All three keywords hold a list of schemas, so they share one loop and differ only in
            // the list being filled.
            auto& list = k == "anyOf" ? node->any_of : k == "allOf" ? node->all_of : node->one_of;
            for (std::size_t i = 0; i < value.get_array().size(); ++i) {
                auto child = parse_node(value.get_array()[i], at + "." + k + "[" + std::to_string(i) + "]");
                if (!child) return std::unexpected(child.error());
                list.push_back(*child);
            }
        } else if (k == "not") {
            auto child = parse_node(value, at + ".not");
            if (!child) return std::unexpected(child.error());
            node->not_ = *child;
        } else if (k == "x-kubernetes-list-type") {
            if (!value.is_string()) return fail("x-kubernetes-list-type must be a string");
            node->list_type = value.get_string();
            if (node->list_type != "atomic" && node->list_type != "set" && node->list_type != "map")
                return fail("unsupported x-kubernetes-list-type " + node->list_type);
        } else if (k == "x-kubernetes-list-map-keys") {
            if (!value.is_array()) return fail("x-kubernetes-list-map-keys must be a list");
            for (const auto& key_name : value.get_array()) {
                if (!key_name.is_string()) return fail("x-kubernetes-list-map-keys must list strings");
                node->list_map_keys.emplace_back(key_name.get_string());
            }
        } else if (k == "x-kubernetes-validations") {
            if (!value.is_array()) return fail("x-kubernetes-validations must be a list");
            for (const auto& r : value.get_array()) {
                const auto* ro = r.if_object();
                const auto* text = ro ? ro->if_contains("rule") : nullptr;
                if (!text || !text->is_string()) return fail("a validation needs a rule");
                // A member that would have no effect here, such as messageExpression, is refused
                // instead of being dropped silently.
                for (const auto& [rk, rv] : *ro)
                    if (rk != "rule" && rk != "message" && rk != "fieldPath" && rk != "reason")
                        return fail("validation member " + std::string(rk) + " is not supported");
                // An expression that the CEL subset cannot handle fails the schema as a whole, not
                // the later write that would have evaluated it.
                auto program = cel::Program::compile(text->get_string());
                if (!program)
                    return fail("rule " + json::serialize(*text) +
                                " is outside the supported CEL subset: " + program.error());
                // The other members start from their defaults: no message, no field path and the
                // reason "invalid".
                Rule rule{std::move(*program)};
                if (const auto* m = ro->if_contains("message"); m && m->is_string()) rule.message = m->get_string();
                if (const auto* f = ro->if_contains("fieldPath"); f && f->is_string())
                    rule.field_path = f->get_string();
                if (const auto* rs = ro->if_contains("reason"); rs && rs->is_string()) {
                    const std::string reason(rs->get_string());
                    if (reason == "FieldValueInvalid")
                        rule.reason = T::invalid;
                    else if (reason == "FieldValueForbidden")
                        rule.reason = T::forbidden;
                    else if (reason == "FieldValueRequired")
                        rule.reason = T::required;
                    else if (reason == "FieldValueDuplicate")
                        rule.reason = T::duplicate;
                    else
                        return fail("unsupported validation reason " + reason);
                }
                node->rules.push_back(std::move(rule));
            }
        } else {
            // Unknown keywords are errors, so a schema cannot state a constraint that is then
            // quietly not enforced. A new keyword needs a branch above, and usually a check in
            // Validator.
            return fail("unsupported schema keyword " + k);
        }
    }
    // Checked after the loop, since the keywords can come in any order. check_array relies on
    // this: for a map list it dereferences `items` without testing it.
    if (node->list_type == "map") {
        if (node->list_map_keys.empty()) return fail("x-kubernetes-list-type map needs x-kubernetes-list-map-keys");
        if (!node->items) return fail("x-kubernetes-list-type map needs items");
    }
    return NodePtr(node);
}

// The root has an empty path, so its members are "spec" rather than ".spec"; one level down gives
// "spec.replicas".
std::string child_path(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string item_path(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Structural pruning: members the schema does not name go, unless it keeps unknown fields.
void prune(const SchemaNode& node, json::value& v, const std::string& path, bool root,
           std::vector<std::string>& removed) {
    // Values that are neither object nor list are left alone, even where the schema expects a
    // container; the type error is raised later by Validator.
    if (auto* o = v.if_object()) {
        for (auto it = o->begin(); it != o->end();) {
            const std::string key(it->key());
            // These three are exempt only at the root. A nested "metadata", such as one inside a
            // template, is pruned like any other member unless its schema names it.
            if (root && (key == "apiVersion" || key == "kind" || key == "metadata")) {
                ++it;
                continue;
            }
            const SchemaNode* child = node.property(key);
            if (!child) child = node.additional_properties.get();
            if (!child) {
                // A kept unknown member is kept whole: there is no schema for it, so nothing below
                // it is pruned.
                if (node.preserve_unknown || node.additional_properties_allowed) {
                    ++it;
                    continue;
                }
                removed.push_back(child_path(path, key));
                // Goes on from the returned iterator without advancing, because another member now
                // sits in the erased position.
                it = o->erase(it);
                continue;
            }
            prune(*child, it->value(), child_path(path, key), false, removed);
            ++it;
        }
    } else if (auto* a = v.if_array()) {
        if (node.items)
            for (std::size_t i = 0; i < a->size(); ++i) prune(*node.items, (*a)[i], item_path(path, i), false, removed);
    }
}

// Fills in missing members from the top down. A default goes in before the descent, so it can be
// completed by defaults of its own: if spec defaults to {} and spec.replicas to 1, an empty object
// becomes {"spec":{"replicas":1}}. Without a default for spec, the inner one would have nothing to
// attach to.
void apply_defaults(const SchemaNode& node, json::value& v) {
    if (auto* o = v.if_object()) {
        for (const auto& [name, child] : node.properties) {
            if (!o->contains(name) && child->default_value) (*o)[name] = *child->default_value;
            if (auto* member = o->if_contains(name)) apply_defaults(*child, *member);
        }
        // Named properties were handled above, so only the remaining members take the
        // additionalProperties schema.
        if (node.additional_properties)
            for (auto& [key, member] : *o)
                if (!node.property(key)) apply_defaults(*node.additional_properties, member);
    } else if (auto* a = v.if_array()) {
        if (node.items)
            for (auto& item : *a) apply_defaults(*node.items, item);
    }
}

// Gives the type name that error messages show. Signed and unsigned integers both read "integer";
// a double reads "number" even when its value is whole.
std::string json_type(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null:
        return "null";
    case json::kind::bool_:
        return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
        return "integer";
    case json::kind::double_:
        return "number";
    case json::kind::string:
        return "string";
    case json::kind::array:
        return "array";
    case json::kind::object:
        return "object";
    }
    return "unknown";
}

// The test for "integer" goes by how the value is stored, so a double such as 2.0 does not match.
// An empty type matches everything.
bool type_matches(const std::string& type, const json::value& v) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_int64() || v.is_uint64();
    if (type == "number") return is_number(v);
    if (type == "boolean") return v.is_bool();
    return true;
}

std::string number_text(double d) {
    // Whole numbers print without a fraction or exponent, so 5.0 reads "5". The bound keeps the
    // cast within the range of long long.
    if (d == std::floor(d) && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return json::serialize(json::value(d));
}

// The regexes are static, so they are built once, on the first call. regex_match must cover the
// whole text. In the IPv4 pattern each part runs from 0 to 255 without a leading zero, so both
// "256" and "01" fail.
bool format_matches(const std::string& format, std::string_view s) {
    static const std::regex date_time(R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
    static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
    static const std::regex uuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
    static const std::regex ipv4(R"(^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)");
    const std::string text(s);
    if (format == "date-time") return std::regex_match(text, date_time);
    if (format == "date") return std::regex_match(text, date);
    if (format == "uuid") return std::regex_match(text, uuid);
    if (format == "ipv4") return std::regex_match(text, ipv4);
    if (format == "byte") return base64_decode(s).has_value();
    return true;  // other formats are not checked, as on a real server
}

// The value a validation error shows for a list or a map: its type, as a real server
// writes "object" for a failing rule on a map.
json::value shown(const json::value& v) {
    if (v.is_object() || v.is_array()) return json::string(json_type(v));
    return v;
}

// Collects the errors of one validation run. The public check() dispatches on the kind of value,
// and the private checks call it again for children, so all levels append to the same list. Use a
// new instance for each run, because the list is not cleared.
class Validator {
public:
    std::vector<FieldError> errors;

    // Returns whether `v` passed everything at and below `node`. `old` is the stored value
    // that corresponds to `v` on an update: errors of a value left as it was are not
    // raised (ratcheting), so that an object stored before its schema grew stricter can
    // still be updated elsewhere.
    // `rules` false leaves the node's own x-kubernetes-validations to the caller.
    bool check(const SchemaNode& node, const json::value& v, const std::string& path, const json::value* old = nullptr,
               bool rules = true) {
        // Skips the whole subtree, its rules included. If only spec.a changed, an invalid but
        // untouched spec.b raises nothing.
        if (old && *old == v) return true;
        // The list already holds errors from siblings and parents, so success at this node means
        // that the count has not grown, not that the list is empty.
        const std::size_t before = errors.size();
        // Null is settled here and reaches no later check. It passes when the node is nullable, or
        // when it names no type and is not int-or-string.
        if (v.is_null()) {
            if (!node.nullable && (!node.type.empty() || node.int_or_string))
                add(T::type_invalid, path, json::string("null"),
                    "in body must be of type " + (node.int_or_string ? std::string("integer-or-string") : node.type) +
                        ": \"null\"");
            return errors.size() == before;
        }
        // Takes precedence over `type`, which is not looked at for such a node.
        if (node.int_or_string) {
            if (!(v.is_int64() || v.is_uint64() || v.is_string())) {
                add(T::type_invalid, path, json::string(json_type(v)),
                    "in body must be of type integer-or-string: " + json::serialize(json::value(json_type(v))));
                return false;
            }
        } else if (!node.type.empty() && !type_matches(node.type, v)) {
            add(T::type_invalid, path, json::string(json_type(v)),
                "in body must be of type " + node.type + ": " + json::serialize(json::value(json_type(v))));
            // Stops at a wrong type, since limits, members and rules written for the expected type
            // would only add misleading errors.
            return false;
        }
        // These checks go by the kind of the actual value, so a node without a type still applies
        // its string limits to strings and its numeric limits to numbers.
        if (v.is_string()) check_string(node, v.get_string(), path);
        if (is_number(v)) check_number(node, number(v), path);
        if (node.enum_values && std::none_of(node.enum_values->begin(), node.enum_values->end(),
                                             [&](const json::value& e) { return e == v; })) {
            // The detail lists the allowed values as JSON, for example: supported values:
            // "Always", "Never".
            std::string supported = "supported values: ";
            for (std::size_t i = 0; i < node.enum_values->size(); ++i)
                supported += (i ? ", " : "") + json::serialize((*node.enum_values)[i]);
            errors.push_back({T::not_supported, path, supported, v});
        }
        // If the stored value was of another kind, if_array gives null and the items are checked
        // as new. The same holds for objects on the next line.
        if (const auto* a = v.if_array()) check_array(node, *a, path, old ? old->if_array() : nullptr);
        if (const auto* o = v.if_object()) check_object(node, *o, path, old ? old->if_object() : nullptr);
        check_combinators(node, v, path);
        // Rules run only when nothing at or below the node failed, so an expression can count on
        // the types the schema declares. Children are checked first, so their rules run before
        // those of the parent.
        if (rules && errors.size() == before) check_rules(node, v, path);
        return errors.size() == before;
    }

    // Evaluates each rule even after one has failed, so several can be reported together. It does
    // no schema checks itself; callers must first have seen the value pass.
    void check_rules(const SchemaNode& node, const json::value& self, const std::string& path) {
        for (const auto& rule : node.rules) {
            auto field = path;
            // A field path starts with a dot. Below "spec", ".host" gives "spec.host"; at the root
            // the dot is cut off so that the result is "host".
            if (!rule.field_path.empty())
                field += path.empty() && rule.field_path.front() == '.' ? rule.field_path.substr(1) : rule.field_path;
            auto result = rule.program.evaluate(self);
            // An evaluation error, such as reading an absent member, counts as a failed validation
            // and not as a pass.
            if (!result) {
                errors.push_back(
                    {T::invalid, field, result.error() + " evaluating rule: " + rule.program.text(), shown(self)});
            } else if (!result->is_bool()) {
                errors.push_back(
                    {T::invalid, field, "rule did not evaluate to a bool: " + rule.program.text(), shown(self)});
            } else if (!result->get_bool()) {
                auto detail = rule.message.empty() ? "failed rule: " + rule.program.text() : rule.message;
                // Errors of these two types carry no offending value.
                if (rule.reason == T::required || rule.reason == T::forbidden)
                    errors.push_back({rule.reason, field, detail, std::nullopt});
                else
                    errors.push_back({rule.reason, field, detail, shown(self)});
            }
        }
    }

private:
    // Builds messages that repeat the path in their text, such as "spec.replicas in body must be
    // of type integer". The root has no path, so "body" stands in for it.
    void add(T type, const std::string& path, json::value bad, const std::string& detail) {
        errors.push_back({type, path, (path.empty() ? std::string("body") : path) + " " + detail, std::move(bad)});
    }

    void check_string(const SchemaNode& node, std::string_view s, const std::string& path) {
        // Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). "é" is
        // C3 A9: C3 counts and A9 does not, so its length is 1.
        std::size_t length = 0;
        for (unsigned char c : s)
            if ((c & 0xC0) != 0x80) ++length;
        if (node.min_length && static_cast<std::int64_t>(length) < *node.min_length)
            add(T::invalid, path, json::string(s),
                "in body should be at least " + std::to_string(*node.min_length) + " chars long");
        if (node.max_length && static_cast<std::int64_t>(length) > *node.max_length)
            errors.push_back(
                {T::too_long, path, "may not be longer than " + std::to_string(*node.max_length), std::nullopt});
        // A search, not a full match: a pattern without ^ and $ may match anywhere in the string.
        if (node.pattern && !std::regex_search(std::string(s), *node.pattern))
            add(T::invalid, path, json::string(s), "in body should match '" + *node.pattern_text + "'");
        if (!node.format.empty() && !format_matches(node.format, s))
            add(T::invalid, path, json::string(s),
                "in body must be of type " + node.format + ": " + json::serialize(json::value(s)));
    }

    void check_number(const SchemaNode& node, double d, const std::string& path) {
        // With minimum 1, the value 1 passes and 0 fails; with exclusiveMinimum set, 1 fails as
        // well and the message drops "or equal to".
        if (node.minimum && (node.exclusive_minimum ? d <= *node.minimum : d < *node.minimum))
            add(T::invalid, path, json::value(d),
                std::string("in body should be greater than ") + (node.exclusive_minimum ? "" : "or equal to ") +
                    number_text(*node.minimum));
        if (node.maximum && (node.exclusive_maximum ? d >= *node.maximum : d > *node.maximum))
            add(T::invalid, path, json::value(d),
                std::string("in body should be less than ") + (node.exclusive_maximum ? "" : "or equal to ") +
                    number_text(*node.maximum));
        // The test for zero matters because fmod by zero gives NaN, which compares unequal to 0
        // and would fail each number.
        if (node.multiple_of && *node.multiple_of != 0 && std::fmod(d, *node.multiple_of) != 0)
            add(T::invalid, path, json::value(d), "in body should be a multiple of " + number_text(*node.multiple_of));
    }

    // Items of a map list correspond to the stored items with the same keys; items of
    // other lists to nothing.
    static const json::value* corresponding(const SchemaNode& node, const json::value& item, const json::array* old) {
        // Positions are not used, because inserting one item would shift the rest and pair them
        // with the wrong stored values. Without a match the item is checked in full, as if it were
        // new.
        if (!old || node.list_type != "map" || !item.is_object()) return nullptr;
        for (const auto& o : *old) {
            if (!o.is_object()) continue;
            bool same = true;
            for (const auto& k : node.list_map_keys) {
                const auto* a = item.get_object().if_contains(k);
                const auto* b = o.get_object().if_contains(k);
                // A key absent on either side counts as different, so two items that both lack it
                // are not paired.
                if (!a || !b || *a != *b) same = false;
            }
            if (same) return &o;
        }
        return nullptr;
    }

    // Checks the size, then each item, then uniqueness as the list type demands. An "atomic" list
    // or one without a list type may hold duplicates.
    void check_array(const SchemaNode& node, const json::array& a, const std::string& path, const json::array* old) {
        const auto n = static_cast<std::int64_t>(a.size());
        if (node.min_items && n < *node.min_items)
            add(T::invalid, path, json::value(n),
                "in body should have at least " + std::to_string(*node.min_items) + " items");
        if (node.max_items && n > *node.max_items)
            errors.push_back(
                {T::too_many, path, "must have at most " + std::to_string(*node.max_items) + " items", json::value(n)});
        if (node.items)
            for (std::size_t i = 0; i < a.size(); ++i)
                check(*node.items, a[i], item_path(path, i), corresponding(node, a[i], old));
        if (node.list_type == "set") {
            for (std::size_t i = 0; i < a.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (a[i] == a[j]) {
                        // Reported at the later position and once per item: ["a","b","a","a"]
                        // gives errors at [2] and [3].
                        errors.push_back({T::duplicate, item_path(path, i), "", a[i]});
                        break;
                    }
        } else if (node.list_type == "map") {
            // The key tuples of the items seen so far. Two items clash only when all their keys
            // agree, so the same port under two protocols is fine when both are keys.
            std::vector<json::object> keys;
            for (std::size_t i = 0; i < a.size(); ++i) {
                const auto* item = a[i].if_object();
                if (!item) continue;
                json::object key;
                bool complete = true;
                for (const auto& k : node.list_map_keys) {
                    const auto* kv = item->if_contains(k);
                    const auto* key_schema = node.items->property(k);
                    // An item that omits a key with a default is compared as if it had written the
                    // default, so it clashes with one that spells it out.
                    if (!kv && key_schema && key_schema->default_value) kv = &*key_schema->default_value;
                    if (!kv) {
                        errors.push_back({T::required, item_path(path, i) + "." + k, "", std::nullopt});
                        complete = false;
                        continue;
                    }
                    key[k] = *kv;
                }
                // An item with a missing key has been reported already; comparing its partial
                // tuple could report a false duplicate.
                if (!complete) continue;
                if (std::find(keys.begin(), keys.end(), key) != keys.end())
                    errors.push_back({T::duplicate, item_path(path, i), "", json::value(key)});
                keys.push_back(std::move(key));
            }
        }
    }

    void check_object(const SchemaNode& node, const json::object& o, const std::string& path, const json::object* old) {
        // Only presence counts here; the value is judged by the check of the member below.
        // Defaults have been filled in by then, so a required member with a default is not
        // missing.
        for (const auto& r : node.required)
            if (!o.contains(r)) errors.push_back({T::required, child_path(path, r), "", std::nullopt});
        const auto n = static_cast<std::int64_t>(o.size());
        if (node.min_properties && n < *node.min_properties)
            add(T::invalid, path, json::value(n),
                "in body should have at least " + std::to_string(*node.min_properties) + " properties");
        if (node.max_properties && n > *node.max_properties)
            errors.push_back({T::too_many, path, "must have at most " + std::to_string(*node.max_properties) + " items",
                              json::value(n)});
        for (const auto& [key, value] : o) {
            // The server's own metadata is checked as ObjectMeta, not by the schema.
            if (path.empty() && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
            // Null when the member is new or there is no stored object; the value is then checked
            // in full.
            const json::value* was = old ? old->if_contains(key) : nullptr;
            if (const auto* child = node.property(key))
                check(*child, value, child_path(path, key), was);
            else if (node.additional_properties)
                check(*node.additional_properties, value, child_path(path, key), was);
        }
    }

    // Applies the combined schemas to the same value. Errors from allOf go straight into the list,
    // while the other three only need a yes or no and report a single summary error.
    void check_combinators(const SchemaNode& node, const json::value& v, const std::string& path) {
        auto passes = [&](const SchemaNode& sub) {
            // A separate validator, so the errors of a branch that fails are thrown away instead
            // of failing the object.
            Validator inner;
            return inner.check(sub, v, path);
        };
        for (const auto& sub : node.all_of) check(*sub, v, path);
        if (!node.any_of.empty() &&
            std::none_of(node.any_of.begin(), node.any_of.end(), [&](const NodePtr& s) { return passes(*s); }))
            add(T::invalid, path, shown(v), "in body must validate at least one schema (anyOf)");
        if (!node.one_of.empty()) {
            auto n =
                std::count_if(node.one_of.begin(), node.one_of.end(), [&](const NodePtr& s) { return passes(*s); });
            // No match and several matches are both errors, which is why the matches are counted.
            if (n != 1) add(T::invalid, path, shown(v), "in body must validate one and only one schema (oneOf)");
        }
        if (node.not_ && passes(*node.not_))
            add(T::invalid, path, shown(v), "in body must not validate the schema (not)");
    }
};

// What root rules see of `metadata`: only the name and generateName, as on a real server.
json::value rule_view(const json::object& object) {
    // Works on a copy, so the admitted object keeps its full metadata. The view always has a
    // metadata object, empty if need be: {"name":"a","labels":{}} is reduced to {"name":"a"}.
    json::object self = object;
    json::object meta;
    if (const auto* m = object.if_contains("metadata"); m && m->is_object())
        for (std::string_view f : {"name", "generateName"})
            if (const auto* v = m->get_object().if_contains(f)) meta[f] = *v;
    self["metadata"] = std::move(meta);
    return self;
}

}  // namespace

// Keeps the source beside the parsed tree, because the tree drops descriptions and other ignored
// keywords that the published OpenAPI document still shows.
std::expected<Schema, std::string> Schema::parse(const json::value& open_api_v3_schema) {
    auto root = parse_node(open_api_v3_schema, "openAPIV3Schema");
    if (!root) return std::unexpected(root.error());
    Schema s;
    s.root_ = std::move(*root);
    s.source_ = open_api_v3_schema;
    return s;
}

// Changes `object` in place and returns both the pruned paths and the validation errors; it
// rejects nothing itself, so the caller decides what each list means. `old` is the stored object
// on an update and null on a create.
Schema::Admission Schema::admit(json::object& object, const json::object* old) const {
    Admission out;
    // Moved into a value because the helpers take json::value, then moved back below. In between,
    // `object` must not be read.
    json::value v(std::move(object));
    // Pruning comes first, so the unknown fields reported are those that were sent and not parts
    // of a default.
    prune(*root_, v, "", true, out.unknown_fields);
    apply_defaults(*root_, v);
    object = std::move(v.get_object());

    // Rules at the root see a reduced metadata; everything below sees the object itself.
    Validator validator;
    // A named local, because validation keeps pointers into it while it walks the tree.
    const json::value old_value = old ? json::value(*old) : json::value();
    // The final false holds back the root's own rules; rules deeper down run as usual.
    const bool passed = validator.check(*root_, json::value(object), "", old ? &old_value : nullptr, false);
    // On an update the root rules run only if something they can see has changed. A change of
    // labels alone leaves both views equal, so a rule that the stored object already breaks does
    // not block it.
    if (passed && !(old && rule_view(*old) == rule_view(object))) validator.check_rules(*root_, rule_view(object), "");
    out.errors = std::move(validator.errors);
    return out;
}

// Admits a single top-level member and leaves the rest of the object untouched and unchecked.
// Nothing happens if the object lacks the member or the schema does not name it. Rules at the root
// are not run.
Schema::Admission Schema::admit_property(json::object& object, std::string_view property,
                                         const json::object* old) const {
    Admission out;
    auto* v = object.if_contains(property);
    const auto* node = root_->property(property);
    if (!v || !node) return out;
    // Starting from the property name gives the same error paths as a full admission. The root
    // flag is false, so nothing below is exempt from pruning.
    prune(*node, *v, std::string(property), false, out.unknown_fields);
    apply_defaults(*node, *v);
    Validator validator;
    // The node's own rules run here, since this is not the root and needs no reduced view of
    // metadata.
    validator.check(*node, *v, std::string(property), old ? old->if_contains(property) : nullptr);
    out.errors = std::move(validator.errors);
    return out;
}

}  // namespace testing_support::kube::detail
