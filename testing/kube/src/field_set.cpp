/*
 * Breaks JSON objects into leaves keyed by path, and merges or removes fields by those same paths.
 * list_rule decides from a list's path how its items are identified, and item_step writes that
 * identity as text. The leaf walker, the merge and the removal all match items through these two,
 * so a change to either changes which existing paths still find their item. merge_into adds and
 * overwrites but does not drop list items or members that the configuration leaves out; that takes
 * remove_path. The recursive helpers push a step before descending and pop it afterwards, so the
 * path names the value at hand.
 */
#include "testing/kube/src/field_set.hpp"

#include <algorithm>

namespace testing_support::kube::detail {

namespace {

// All three step prefixes, "f:", "k:" and "v:", are two characters long, which is why substr(2)
// recovers the payload everywhere below.
std::string field_step(std::string_view name) { return "f:" + std::string(name); }

bool is_field_step(const std::string& s) { return s.starts_with("f:"); }

// The steps of the list's items, or nothing when the list cannot be keyed.
std::optional<std::vector<std::string>> item_steps(const ListRule& rule, const json::array& items) {
    std::vector<std::string> steps;
    std::set<std::string> seen;
    for (const auto& item : items) {
        auto step = item_step(rule, item);
        // One item without a key, or two with the same one, makes the whole list unkeyable: two
        // env items both named A would share a single path.
        if (!step || !seen.insert(*step).second) return std::nullopt;
        steps.push_back(std::move(*step));
    }
    return steps;
}

// Collects the leaves below one value. With strict set, a keyed list that cannot be keyed sets
// error, and the check at the top of walk then stops all further descent; without it, the list
// becomes one leaf.
struct LeafWalker {
    bool strict;
    Leaves out;
    std::optional<ShapeError> error;

    void walk(const json::value& v, Path& path) {
        if (error) return;
        if (v.is_object()) {
            const auto& obj = v.get_object();
            // An empty map has no members to stand for it, so it is a leaf itself; otherwise
            // labels: {} would leave no trace in the field set.
            if (obj.empty() && !path.empty()) {
                out[path] = v;
                return;
            }
            for (const auto& [k, child] : obj) {
                path.push_back(field_step(k));
                walk(child, path);
                path.pop_back();
            }
            return;
        }
        if (v.is_array() && !v.get_array().empty() && !path.empty()) {
            auto rule = list_rule(path);
            if (rule.type != ListRule::Type::atomic) {
                const auto& arr = v.get_array();
                auto steps = item_steps(rule, arr);
                if (!steps) {
                    if (strict) {
                        // The path starts with a field step, so display begins with a dot, which
                        // substr drops: ".spec.containers" becomes "spec.containers".
                        error = ShapeError{display(path).substr(1), "items of this list must carry distinct keys"};
                        return;
                    }
                    out[path] = v;
                    return;
                }
                for (std::size_t i = 0; i < arr.size(); ++i) {
                    path.push_back((*steps)[i]);
                    // Each item gets an entry of its own besides those of its members. A container
                    // {name: x, image: y} yields three: the item with an empty object as value,
                    // its f:name and its f:image.
                    out[path] = rule.type == ListRule::Type::set ? arr[i] : json::value(json::object{});
                    if (rule.type == ListRule::Type::map) {
                        for (const auto& [k, child] : arr[i].get_object()) {
                            path.push_back(field_step(k));
                            walk(child, path);
                            path.pop_back();
                        }
                    }
                    path.pop_back();
                }
                return;
            }
        }
        out[path] = v;
    }
};

// The container holding the item or member that `step` names, found in `parent`.
json::value* child_of(json::value& parent, const Path& path_to_parent, const std::string& step) {
    if (is_field_step(step)) {
        auto* obj = parent.if_object();
        if (!obj) return nullptr;
        return obj->if_contains(step.substr(2));
    }
    auto* arr = parent.if_array();
    if (!arr) return nullptr;
    auto rule = list_rule(path_to_parent);
    for (auto& item : *arr) {
        // Recomputing the step applies the key defaults, so a port stored without a protocol is
        // still found by a step that says TCP.
        auto s = item_step(rule, item);
        if (s && *s == step) return &item;
    }
    return nullptr;
}

void erase_child(json::value& parent, const Path& path_to_parent, const std::string& step) {
    if (is_field_step(step)) {
        if (auto* obj = parent.if_object()) obj->erase(step.substr(2));
        return;
    }
    auto* arr = parent.if_array();
    if (!arr) return;
    auto rule = list_rule(path_to_parent);
    for (auto it = arr->begin(); it != arr->end(); ++it) {
        auto s = item_step(rule, *it);
        if (s && *s == step) {
            arr->erase(it);
            return;
        }
    }
}

bool is_empty_container(const json::value& v) {
    if (auto* o = v.if_object()) return o->empty();
    if (auto* a = v.if_array()) return a->empty();
    return false;
}

// Merges src into dst in place, with path naming dst for the list rules. Maps merge by member;
// when the types differ, or a list is atomic, src replaces dst whole, and a null in src is stored
// as null.
void merge_value(json::value& dst, const json::value& src, Path& path) {
    if (dst.is_object() && src.is_object()) {
        auto& d = dst.get_object();
        for (const auto& [k, sv] : src.get_object()) {
            auto* existing = d.if_contains(k);
            if (!existing) {
                d[k] = sv;
                continue;
            }
            path.push_back(field_step(k));
            merge_value(*existing, sv, path);
            path.pop_back();
        }
        return;
    }
    if (dst.is_array() && src.is_array() && !path.empty()) {
        auto rule = list_rule(path);
        if (rule.type != ListRule::Type::atomic) {
            auto& d = dst.get_array();
            const auto& s = src.get_array();
            auto dst_steps = item_steps(rule, d);
            auto src_steps = item_steps(rule, s);
            // Both lists must be keyable, or src replaces dst below. An empty list counts as
            // keyable, so merging an empty keyed list leaves the items of dst in place.
            if (dst_steps && src_steps) {
                for (std::size_t i = 0; i < s.size(); ++i) {
                    auto at = std::find(dst_steps->begin(), dst_steps->end(), (*src_steps)[i]);
                    if (at == dst_steps->end()) {
                        d.push_back(s[i]);
                        // Keeps dst_steps parallel to d, since the position found in one is used
                        // as the index into the other.
                        dst_steps->push_back((*src_steps)[i]);
                    } else if (rule.type == ListRule::Type::map) {
                        path.push_back((*src_steps)[i]);
                        merge_value(d[static_cast<std::size_t>(at - dst_steps->begin())], s[i], path);
                        path.pop_back();
                    }
                }
                return;
            }
        }
    }
    dst = src;
}

}  // namespace

// Only a list that is directly a map member can be keyed; a list inside a list ends in another
// kind of step and stays atomic.
ListRule list_rule(const Path& list_path) {
    ListRule r;
    if (list_path.empty() || !is_field_step(list_path.back())) return r;
    const std::string name = list_path.back().substr(2);
    // Matches the object's own metadata only. Finalizers under spec.template.metadata have a path
    // of four steps, so they stay atomic.
    const bool under_metadata = list_path.size() == 2 && list_path.front() == "f:metadata";
    using T = ListRule::Type;
    auto keyed = [&](std::vector<std::pair<std::string, std::optional<json::value>>> keys) {
        r.type = T::map;
        r.keys = std::move(keys);
    };
    if (under_metadata && name == "finalizers") {
        r.type = T::set;
    } else if (under_metadata && name == "ownerReferences") {
        keyed({{"uid", std::nullopt}});
    } else if (name == "conditions") {
        keyed({{"type", std::nullopt}});
    } else if (name == "containers" || name == "initContainers" || name == "ephemeralContainers" || name == "env" ||
               name == "volumes" || name == "imagePullSecrets") {
        keyed({{"name", std::nullopt}});
    } else if (name == "volumeMounts") {
        keyed({{"mountPath", std::nullopt}});
    } else if (name == "ports") {
        // In f:spec, f:containers, k:{"name":"x"}, f:ports the step before the last names a list
        // item, so containerPort is the key. In f:spec, f:ports it is a field, so port is.
        const bool in_container = list_path.size() >= 2 && list_path[list_path.size() - 2].starts_with("k:");
        keyed({{in_container ? "containerPort" : "port", std::nullopt}, {"protocol", json::value("TCP")}});
    }
    return r;
}

std::optional<std::string> item_step(const ListRule& rule, const json::value& item) {
    switch (rule.type) {
    case ListRule::Type::atomic:
        return std::nullopt;
    case ListRule::Type::set:
        if (item.is_object() || item.is_array()) return std::nullopt;
        return "v:" + json::serialize(item);
    case ListRule::Type::map: {
        const auto* obj = item.if_object();
        if (!obj) return std::nullopt;
        auto keys = rule.keys;
        // Sorting fixes the order of the serialized key, because steps are compared as text. A
        // container port {"containerPort":80} gives k:{"containerPort":80,"protocol":"TCP"},
        // whatever order the item or the rule lists its fields in.
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        json::object key;
        for (const auto& [name, fallback] : keys) {
            const auto* v = obj->if_contains(name);
            // An explicit null does not fall back to the default; it makes the item unkeyable, as
            // a nested object or list does.
            if (v && (v->is_object() || v->is_array() || v->is_null())) return std::nullopt;
            if (v)
                key[name] = *v;
            else if (fallback)
                key[name] = *fallback;
            else
                return std::nullopt;
        }
        return "k:" + json::serialize(key);
    }
    }
    return std::nullopt;
}

// Walking starts at the members, so the path is never empty inside walk and an empty configuration
// yields no leaves. Only the first shape error is reported.
std::expected<Leaves, ShapeError> strict_leaves(const json::object& config) {
    LeafWalker w{true, {}, std::nullopt};
    Path p;
    for (const auto& [k, v] : config) {
        p.push_back(field_step(k));
        w.walk(v, p);
        p.pop_back();
    }
    if (w.error) return std::unexpected(*w.error);
    return std::move(w.out);
}

Leaves leaves(const json::object& object) {
    LeafWalker w{false, {}, std::nullopt};
    Path p;
    for (const auto& [k, v] : object) {
        p.push_back(field_step(k));
        w.walk(v, p);
        p.pop_back();
    }
    return std::move(w.out);
}

FieldSet keys_of(const Leaves& leaves) {
    FieldSet s;
    for (const auto& [p, v] : leaves) s.insert(p);
    return s;
}

// Paths sort element by element, so everything below prefix follows directly after it and looking
// at one element is enough. upper_bound skips prefix itself, which therefore does not count as its
// own descendant.
bool has_descendant(const FieldSet& set, const Path& prefix) {
    auto it = set.upper_bound(prefix);
    return it != set.end() && it->size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), it->begin());
}

std::string display(const Path& path) {
    std::string s;
    for (const auto& step : path) {
        if (is_field_step(step)) {
            s += "." + step.substr(2);
        } else if (step.starts_with("k:")) {
            json::error_code ec;
            auto key = json::parse(step.substr(2), ec);
            s += "[";
            bool first = true;
            if (!ec && key.is_object())
                for (const auto& [k, v] : key.get_object()) {
                    if (!first) s += ",";
                    first = false;
                    s += std::string(k) + "=" + json::serialize(v);
                }
            s += "]";
        } else {
            s += "[" + step.substr(2) + "]";
        }
    }
    return s;
}

namespace {

// A tree that gathers paths with common beginnings. member marks a node where some path ends, as
// opposed to one that is merely passed through.
struct Node {
    bool member = false;
    std::map<std::string, Node> children;

    json::object encode() const {
        json::object o;
        if (member && !children.empty()) o["."] = json::object{};
        for (const auto& [k, c] : children) o[k] = c.encode();
        return o;
    }
};

}  // namespace

json::object encode_fields_v1(const FieldSet& set) {
    Node root;
    for (const auto& path : set) {
        Node* n = &root;
        // operator[] creates missing nodes on the way, so paths can arrive in any order and share
        // their prefixes.
        for (const auto& step : path) n = &n->children[step];
        n->member = true;
    }
    return root.encode();
}

void remove_path(json::object& root, const Path& path, const FieldSet& kept) {
    if (path.empty()) return;
    // Someone still owns a field below: the item or map stays (with what else is in it).
    if (has_descendant(kept, path)) return;

    // Containers along the path; stop quietly where the object no longer has it.
    json::value root_value(std::move(root));
    // chain[i] is the container reached after i steps, so chain[0] is the root and the last entry
    // is the direct parent of the field. The pointers stay usable because erasing starts at the
    // deepest container and does not move those above it.
    std::vector<json::value*> chain{&root_value};
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Path prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i));
        auto* next = child_of(*chain.back(), prefix, path[i]);
        if (!next) {
            // The object was moved into root_value, so every exit from here on must move it back.
            root = std::move(root_value.get_object());
            return;
        }
        chain.push_back(next);
    }
    erase_child(*chain.back(), Path(path.begin(), path.end() - 1), path.back());

    // Drop containers the removal left empty, deepest first, unless someone owns them.
    for (std::size_t depth = path.size() - 1; depth >= 1; --depth) {
        Path prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
        // Removing the only label empties metadata.labels, which goes too; metadata still holds a
        // name, so the loop stops there. Depth ends at 1, so the root itself is never erased, and
        // a path of one step skips the loop.
        if (!is_empty_container(*chain[depth]) || kept.contains(prefix) || has_descendant(kept, prefix)) break;
        erase_child(*chain[depth - 1], Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth - 1)),
                    path[depth - 1]);
    }
    root = std::move(root_value.get_object());
}

// The merge works on json::value, so target is moved into one and back. Both sides are objects, so
// the result still is one and get_object holds.
void merge_into(json::object& target, const json::object& config) {
    json::value t(std::move(target));
    Path p;
    merge_value(t, json::value(config), p);
    target = std::move(t.get_object());
}

}  // namespace testing_support::kube::detail
