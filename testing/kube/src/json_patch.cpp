/*
 * Changes JSON documents in two patch formats and compares JSON values. A JSON patch runs one
 * operation at a time on a private copy: each pointer is split into tokens, the tokens are walked
 * to a place in the tree, and the value there is added, removed, replaced or tested. Later
 * operations see the results of earlier ones, and the first error ends the run. Errors carry a
 * flag that separates a malformed patch from one that does not fit the document. The merge patch
 * is a plain recursion and cannot fail.
 */
#include "testing/kube/src/json_patch.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace testing_support::kube::detail {

namespace {

// Splits a pointer into unescaped tokens. "" gives no tokens and means the whole document, while
// "/" gives one empty token and "/a/" gives "a" and "", because an empty member name is legal.
// "/a~1b/0" gives "a/b" and "0".
std::expected<std::vector<std::string>, PatchError> parse_pointer(std::string_view p) {
    std::vector<std::string> tokens;
    if (p.empty()) return tokens;
    if (p.front() != '/')
        return std::unexpected(PatchError{true, "JSON pointer must start with '/': " + std::string(p)});
    std::size_t i = 1;
    while (true) {
        std::string token;
        while (i < p.size() && p[i] != '/') {
            if (p[i] == '~') {
                if (i + 1 >= p.size() || (p[i + 1] != '0' && p[i + 1] != '1'))
                    return std::unexpected(PatchError{true, "invalid escape in JSON pointer: " + std::string(p)});
                // Both characters of an escape are consumed in one step, so decoded text is not
                // decoded again: "~01" becomes "~1", not "/".
                token += p[i + 1] == '0' ? '~' : '/';
                i += 2;
            } else {
                token += p[i++];
            }
        }
        tokens.push_back(std::move(token));
        if (i >= p.size()) break;
        ++i;  // the '/'
    }
    return tokens;
}

// An array index token: digits without a leading zero.
std::optional<std::size_t> parse_index(const std::string& t) {
    // "0" is an index but "01" is not. The "-" token also yields nothing here, so add_at has to
    // handle it before calling this.
    if (t.empty() || (t.size() > 1 && t.front() == '0')) return std::nullopt;
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Fails on a number too large for size_t and on trailing text such as "1x", where from_chars
    // stops early without an error of its own.
    if (ec != std::errc{} || ptr != t.data() + t.size()) return std::nullopt;
    return n;
}

// For a well-formed operation that does not fit the document. Malformed operations build
// PatchError with true instead.
PatchError failed(std::string message) { return PatchError{false, std::move(message)}; }

// Walks the first `count` tokens from the root and returns a pointer into `doc`. Callers pass
// size() - 1 to reach the parent of the target, or size() for the target itself; a count of 0
// gives the root. The pointer is good only until the tree around it changes.
std::expected<json::value*, PatchError> resolve(json::value& doc, const std::vector<std::string>& tokens,
                                                std::size_t count, std::string_view pointer) {
    json::value* v = &doc;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& t = tokens[i];
        if (auto* o = v->if_object()) {
            v = o->if_contains(t);
        } else if (auto* a = v->if_array()) {
            auto idx = parse_index(t);
            v = (idx && *idx < a->size()) ? &(*a)[*idx] : nullptr;
        } else {
            v = nullptr;
        }
        if (!v) return std::unexpected(failed("doc is missing path: \"" + std::string(pointer) + "\""));
    }
    return v;
}

// Only the last token may name something new; its parent must already exist, as no intermediate
// objects are created. An existing object member is overwritten, whereas an array element is
// inserted and shifts the later ones.
std::expected<void, PatchError> add_at(json::value& doc, const std::vector<std::string>& tokens, json::value value,
                                       std::string_view pointer) {
    if (tokens.empty()) {
        doc = std::move(value);
        return {};
    }
    auto parent = resolve(doc, tokens, tokens.size() - 1, pointer);
    if (!parent) return std::unexpected(parent.error());
    const auto& last = tokens.back();
    if (auto* o = (*parent)->if_object()) {
        (*o)[last] = std::move(value);
        return {};
    }
    if (auto* a = (*parent)->if_array()) {
        if (last == "-") {
            a->push_back(std::move(value));
            return {};
        }
        auto idx = parse_index(last);
        // An index equal to the size is allowed and appends. For a list of two items, 1 inserts
        // before the second, 2 appends, and 3 is an error.
        if (!idx || *idx > a->size())
            return std::unexpected(
                failed("add operation does not apply: index out of range: \"" + std::string(pointer) + "\""));
        a->insert(a->begin() + static_cast<std::ptrdiff_t>(*idx), std::move(value));
        return {};
    }
    return std::unexpected(
        failed("add operation does not apply: doc is missing path: \"" + std::string(pointer) + "\""));
}

// Returns the removed value so that "move" can add it elsewhere; "remove" drops it.
std::expected<json::value, PatchError> remove_at(json::value& doc, const std::vector<std::string>& tokens,
                                                 std::string_view pointer) {
    if (tokens.empty()) return std::unexpected(failed("cannot remove the whole document"));
    auto parent = resolve(doc, tokens, tokens.size() - 1, pointer);
    if (!parent) return std::unexpected(parent.error());
    const auto& last = tokens.back();
    if (auto* o = (*parent)->if_object()) {
        auto it = o->find(last);
        if (it == o->end())
            return std::unexpected(
                failed("remove operation does not apply: doc is missing path: \"" + std::string(pointer) + "\""));
        // Copied out before the erase, which destroys the element and invalidates the iterator.
        json::value out = it->value();
        o->erase(it);
        return out;
    }
    if (auto* a = (*parent)->if_array()) {
        auto idx = parse_index(last);
        if (!idx || *idx >= a->size())
            return std::unexpected(
                failed("remove operation does not apply: doc is missing path: \"" + std::string(pointer) + "\""));
        json::value out = (*a)[*idx];
        a->erase(a->begin() + static_cast<std::ptrdiff_t>(*idx));
        return out;
    }
    return std::unexpected(
        failed("remove operation does not apply: doc is missing path: \"" + std::string(pointer) + "\""));
}

std::expected<std::string, PatchError> string_member(const json::object& op, std::string_view name) {
    const auto* v = op.if_contains(name);
    if (!v || !v->is_string())
        return std::unexpected(PatchError{true, "patch operation is missing a string \"" + std::string(name) + "\""});
    return std::string(v->get_string());
}

// Checks the shape of the operation before it changes `doc`. A "move" can still fail after its
// removal has been made, so the caller must discard `doc` on error.
std::expected<void, PatchError> apply_one(json::value& doc, const json::object& op) {
    auto name = string_member(op, "op");
    if (!name) return std::unexpected(name.error());
    auto path = string_member(op, "path");
    if (!path) return std::unexpected(path.error());
    auto tokens = parse_pointer(*path);
    if (!tokens) return std::unexpected(tokens.error());
    // Null only when the member is absent. An explicit "value": null gives a pointer to a JSON
    // null, which is a valid operand.
    const auto* value = op.if_contains("value");
    auto need_value = [&]() -> std::expected<void, PatchError> {
        if (!value) return std::unexpected(PatchError{true, "patch operation \"" + *name + "\" is missing \"value\""});
        return {};
    };

    if (*name == "add") {
        if (auto r = need_value(); !r) return r;
        return add_at(doc, *tokens, *value, *path);
    }
    if (*name == "remove") {
        auto r = remove_at(doc, *tokens, *path);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    if (*name == "replace") {
        if (auto r = need_value(); !r) return r;
        // Resolves the full path, so unlike "add" the target must exist already. With an empty
        // path the target is the root and the whole document is replaced.
        auto target = resolve(doc, *tokens, tokens->size(), *path);
        if (!target) return std::unexpected(failed("replace operation does not apply: doc is missing key: " + *path));
        **target = *value;
        return {};
    }
    if (*name == "test") {
        if (auto r = need_value(); !r) return r;
        auto target = resolve(doc, *tokens, tokens->size(), *path);
        // As the API server's patch library has it, null tests true for a member that is
        // absent from an existing object: "no finalizers yet" is written that way.
        if (!target && value->is_null() && !tokens->empty()) {
            // The parent must exist and be an object; a missing parent or an index past the end of
            // an array still fails the test.
            auto parent = resolve(doc, *tokens, tokens->size() - 1, *path);
            if (parent && (*parent)->is_object()) return {};
        }
        if (!target || !json_equal(**target, *value))
            return std::unexpected(failed("testing value " + *path + " failed: test failed"));
        return {};
    }
    if (*name == "move" || *name == "copy") {
        auto from = string_member(op, "from");
        if (!from) return std::unexpected(from.error());
        auto from_tokens = parse_pointer(*from);
        if (!from_tokens) return std::unexpected(from_tokens.error());
        // The destination is looked up after the removal, so array indexes in `path` count the
        // list without the moved item. Moving /0 to /1 in [a, b, c] goes through [b, c] and ends
        // as [b, a, c].
        if (*name == "move") {
            if (from_tokens->size() < tokens->size() &&
                std::equal(from_tokens->begin(), from_tokens->end(), tokens->begin()))
                return std::unexpected(failed("move operation cannot move a value into one of its children"));
            auto moved = remove_at(doc, *from_tokens, *from);
            if (!moved) return std::unexpected(moved.error());
            return add_at(doc, *tokens, std::move(*moved), *path);
        }
        auto source = resolve(doc, *from_tokens, from_tokens->size(), *from);
        if (!source) return std::unexpected(source.error());
        // Copied before add_at runs, because `source` points into the tree that add_at is about to
        // change.
        json::value copy = **source;
        return add_at(doc, *tokens, std::move(copy), *path);
    }
    return std::unexpected(PatchError{true, "Unexpected kind: " + *name});
}

}  // namespace

std::expected<json::value, PatchError> apply_json_patch(const json::value& doc, const json::value& patch) {
    const auto* ops = patch.if_array();
    if (!ops)
        return std::unexpected(PatchError{true, "json: cannot unmarshal object into Go value of type jsonpatch.Patch"});
    // Operations work on this copy, so returning early on an error simply drops the half-patched
    // state.
    json::value work = doc;
    for (const auto& op : *ops) {
        const auto* o = op.if_object();
        if (!o) return std::unexpected(PatchError{true, "a patch operation must be an object"});
        if (auto r = apply_one(work, *o); !r) return std::unexpected(r.error());
    }
    return work;
}

// A patch that is not an object replaces the target outright, lists included. Otherwise members
// merge one by one: {"x":1,"y":2} patched with {"x":null,"z":3} gives {"y":2,"z":3}.
json::value apply_merge_patch(const json::value& target, const json::value& patch) {
    const auto* p = patch.if_object();
    if (!p) return patch;
    // A target that is not an object counts as empty. Recursing even for new members therefore
    // strips nulls inside them: {"c":null} merged onto nothing gives {}.
    json::object result = target.is_object() ? target.get_object() : json::object{};
    for (const auto& [k, v] : *p) {
        if (v.is_null()) {
            result.erase(k);
            continue;
        }
        const auto* existing = result.if_contains(k);
        // The right side is evaluated before result[k], so `existing` is read before an insertion
        // can move the members.
        result[k] = apply_merge_patch(existing ? *existing : json::value(nullptr), v);
    }
    return result;
}

bool json_equal(const json::value& a, const json::value& b) {
    auto number = [](const json::value& v) -> std::optional<long double> {
        if (v.is_int64()) return static_cast<long double>(v.get_int64());
        if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
        if (v.is_double()) return static_cast<long double>(v.get_double());
        return std::nullopt;
    };
    auto na = number(a), nb = number(b);
    // Numbers are compared before kinds, so the integer 1 equals the double 1.0. A number against
    // anything else is unequal.
    if (na || nb) return na && nb && *na == *nb;
    if (a.kind() != b.kind()) return false;
    if (a.is_object()) {
        const auto& oa = a.get_object();
        const auto& ob = b.get_object();
        // With equal sizes and unique keys, finding each member of `a` in `b` proves that both
        // have the same keys, whatever their order.
        if (oa.size() != ob.size()) return false;
        for (const auto& [k, v] : oa) {
            const auto* w = ob.if_contains(k);
            if (!w || !json_equal(v, *w)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        const auto& aa = a.get_array();
        const auto& ab = b.get_array();
        if (aa.size() != ab.size()) return false;
        for (std::size_t i = 0; i < aa.size(); ++i)
            if (!json_equal(aa[i], ab[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace testing_support::kube::detail
