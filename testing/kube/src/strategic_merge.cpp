/*
 * Applies a Kubernetes strategic merge patch to a JSON value and returns the merged result or an
 * error text. `merge_value` picks the treatment by the type of the patch value, and `merge_object`
 * and `merge_list` recurse through it. A shared path records the way down, because the rule for a
 * list (replace, merge as a set, or merge by key) is looked up from its position. Objects and
 * lists are merged into copies, so an error part way leaves the target as it was.
 */
#include "testing/kube/src/strategic_merge.hpp"

#include <algorithm>

#include "testing/kube/src/field_set.hpp"

namespace testing_support::kube::detail {

namespace json = boost::json;

namespace {

using Result = std::expected<json::value, std::string>;

// The merge key of the list at `path` (in field-set steps), or nothing for a list that
// is replaced whole; `set` for a list of values merged as a set.
struct MergeRule {
    bool merge = false;
    bool set = false;
    // Empty unless `merge` is true and `set` is false.
    std::string key;
};

MergeRule merge_rule(const Path& path) {
    auto rule = list_rule(path);
    switch (rule.type) {
    case ListRule::Type::atomic:
        return {};
    case ListRule::Type::set:
        return {true, true, {}};
    case ListRule::Type::map:
        // Only the first key counts, so for a list keyed by several fields, items that agree on
        // the first are treated as the same element. The rule must name at least one key.
        return {true, false, rule.keys.front().first};
    }
    return {};
}

// Declared ahead because the list and object merges call it and it calls them.
Result merge_value(const json::value& target, const json::value& patch, Path& path);

template <class Pred>
void erase_items(json::array& a, Pred pred) {
    a.erase(std::remove_if(a.begin(), a.end(), pred), a.end());
}

Result merge_list(const json::array& target, const json::array& patch, const MergeRule& rule, Path& path) {
    if (!rule.merge) {
        json::array out;
        for (const auto& item : patch) {
            // Directives inside an atomic list mean nothing; drop them as a real server does.
            if (item.is_object() && item.get_object().contains("$patch")) continue;
            out.push_back(item);
        }
        return out;
    }
    json::array out = target;
    // Set merge: target values keep their places and new ones are appended. Target [a, b] with
    // patch [b, c] gives [a, b, c].
    if (rule.set) {
        for (const auto& item : patch) {
            if (item.is_object()) {
                const auto* p = item.get_object().if_contains("$patch");
                if (p && *p == "replace") return json::array{};
                return std::unexpected("unable to find api field in struct for a primitive list item " +
                                       json::serialize(item));
            }
            if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
        }
        return out;
    }
    for (const auto& item : patch) {
        const auto* o = item.if_object();
        if (!o)
            return std::unexpected("a list with merge key " + rule.key + " takes objects, not " +
                                   json::serialize(item));
        if (const auto* p = o->if_contains("$patch")) {
            // One replace directive anywhere in the patch list discards the target and any merging
            // done so far. The result is the patch's own items without those that carry a
            // directive.
            if (*p == "replace") {
                json::array replaced;
                for (const auto& i : patch)
                    if (!(i.is_object() && i.get_object().contains("$patch"))) replaced.push_back(i);
                return replaced;
            }
            if (*p != "delete") return std::unexpected("unknown patch type: " + json::serialize(*p) + " in list");
            const auto* key = o->if_contains(rule.key);
            // Removes each element whose key equals the directive's. A directive without the key
            // matches nothing, and neither does an element that lacks it.
            erase_items(out, [&](const json::value& t) {
                const auto* tk = t.is_object() ? t.get_object().if_contains(rule.key) : nullptr;
                return key && tk && *tk == *key;
            });
            continue;
        }
        const auto* key = o->if_contains(rule.key);
        if (!key)
            return std::unexpected("map: " + json::serialize(item) +
                                   " does not contain declared merge key: " + rule.key);
        auto it = std::find_if(out.begin(), out.end(), [&](const json::value& t) {
            const auto* tk = t.is_object() ? t.get_object().if_contains(rule.key) : nullptr;
            return tk && *tk == *key;
        });
        if (it == out.end()) {
            // A new element is merged into an empty object instead of being copied, so that nulls
            // and directives inside it are acted on. {"name": "a", "x": null} is appended as
            // {"name": "a"}.
            json::value fresh = json::object{};
            path.push_back("k:{}");
            auto merged = merge_value(fresh, item, path);
            path.pop_back();
            if (!merged) return merged;
            out.push_back(std::move(*merged));
        } else {
            // The step is the same whatever the element's key, so nested lists get the same rule
            // in each element. It is popped before the error check to keep the path balanced on
            // both ways out.
            path.push_back("k:{}");
            auto merged = merge_value(*it, item, path);
            path.pop_back();
            if (!merged) return merged;
            *it = std::move(*merged);
        }
    }
    return out;
}

// With list [a, b, c] and order [c, a] the result is [c, a, b]. An order entry that matches no
// item adds nothing. For keyed lists the order holds objects, of which only the merge key is read.
void order_list(json::array& list, const json::array& order, const MergeRule& rule) {
    // Items named in the order come first, in its order; the others keep theirs after them.
    auto key_of = [&](const json::value& v) -> const json::value* {
        if (rule.set) return &v;
        return v.is_object() ? v.get_object().if_contains(rule.key) : nullptr;
    };
    json::array sorted;
    for (const auto& o : order) {
        const json::value* want = rule.set ? &o : (o.is_object() ? o.get_object().if_contains(rule.key) : nullptr);
        if (!want) continue;
        for (const auto& item : list)
            if (const auto* k = key_of(item); k && *k == *want) sorted.push_back(item);
    }
    // An item already placed is recognised by comparing the whole value, not just its key.
    for (const auto& item : list)
        if (std::find(sorted.begin(), sorted.end(), item) == sorted.end()) sorted.push_back(item);
    list = std::move(sorted);
}

// Handles `$patch` first, since delete and replace settle the result without merging. Otherwise it
// trims the target by `$retainKeys`, applies the patch members one by one, and reorders lists
// last.
Result merge_object(const json::object& target, const json::object& patch, Path& path) {
    if (const auto* p = patch.if_contains("$patch")) {
        if (*p == "delete") return json::value(nullptr);  // the caller drops it
        if (*p == "replace") {
            json::object out = patch;
            out.erase("$patch");
            return out;
        }
        if (*p != "merge") return std::unexpected("unknown patch type: " + json::serialize(*p) + " in map");
    }
    json::object out = target;
    // Trims the target only; patch members are applied afterwards. Target {a: 1, b: 2} with
    // retained keys [b, c] and c: 3 in the patch gives {b: 2, c: 3}.
    if (const auto* retain = patch.if_contains("$retainKeys")) {
        if (!retain->is_array()) return std::unexpected("$retainKeys must be a list");
        for (auto it = out.begin(); it != out.end();) {
            const json::value key(json::string(it->key()));
            const auto& keys = retain->get_array();
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                it = out.erase(it);
            else
                ++it;
        }
    }
    // Orders are collected and applied after the loop, because a directive may come before its
    // list in the patch and must also place the items that the list adds. The pointers refer into
    // `patch`, which outlives them.
    std::vector<std::pair<std::string, const json::array*>> orders;
    for (const auto& [k, v] : patch) {
        const std::string key(k);
        if (key == "$patch" || key == "$retainKeys") continue;
        if (key.starts_with("$setElementOrder/")) {
            if (!v.is_array()) return std::unexpected(key + " must be a list");
            // 17 is the length of "$setElementOrder/"; what follows is the field name. The 25
            // below does the same for "$deleteFromPrimitiveList/".
            orders.emplace_back(key.substr(17), &v.get_array());
            continue;
        }
        if (key.starts_with("$deleteFromPrimitiveList/")) {
            const auto field = key.substr(25);
            if (!v.is_array()) return std::unexpected(key + " must be a list");
            if (auto* list = out.if_contains(field); list && list->is_array())
                erase_items(list->get_array(), [&](const json::value& item) {
                    return std::find(v.get_array().begin(), v.get_array().end(), item) != v.get_array().end();
                });
            continue;
        }
        if (key.starts_with("$")) return std::unexpected("unknown directive " + key);
        // A null removes the member; if the target has none, nothing happens.
        if (v.is_null()) {
            out.erase(key);
            continue;
        }
        path.push_back("f:" + key);
        const json::value* current = out.if_contains(key);
        auto merged = merge_value(current ? *current : json::value(nullptr), v, path);
        path.pop_back();
        if (!merged) return merged;
        // An object patch yields null only when it asked for deletion, so testing both tells that
        // marker apart from other results.
        if (merged->is_null() && v.is_object())
            out.erase(key);  // $patch: delete
        else
            out[key] = std::move(*merged);
    }
    for (const auto& [field, order] : orders) {
        auto* list = out.if_contains(field);
        if (!list || !list->is_array()) continue;
        path.push_back("f:" + field);
        const auto rule = merge_rule(path);
        path.pop_back();
        // A list that is replaced whole keeps the order the patch gave it.
        if (rule.merge) order_list(list->get_array(), *order, rule);
    }
    return out;
}

// The patch's type decides, not the target's. A target of another type counts as empty, so
// patching "x" with {a: 1} gives {a: 1}. Anything but an object or list replaces the target
// outright.
Result merge_value(const json::value& target, const json::value& patch, Path& path) {
    if (const auto* p = patch.if_object()) {
        static const json::object empty;
        return merge_object(target.is_object() ? target.get_object() : empty, *p, path);
    }
    if (const auto* p = patch.if_array()) {
        static const json::array empty;
        return merge_list(target.is_array() ? target.get_array() : empty, *p, merge_rule(path), path);
    }
    return patch;
}

}  // namespace

// The path starts empty at the object's root, so `target` must be the whole object for list rules
// to be found. A patch with `$patch: delete` at the top level yields a JSON null, not an error.
std::expected<json::value, std::string> apply_strategic_merge_patch(const json::value& target,
                                                                    const json::value& patch) {
    if (!patch.is_object()) return std::unexpected("a strategic merge patch must be a JSON object");
    Path path;
    return merge_value(target, patch, path);
}

}  // namespace testing_support::kube::detail
