#pragma once

// Field ownership for server-side apply.
//
// A path names one field of an object by steps in the text form of managedFields:
// "f:<field>" for a map member, "k:<key object>" for an item of a keyed list and
// "v:<value>" for an item of a set. A field set holds the leaves a manager applied plus
// the items of keyed lists and sets (so an item goes when its last owner drops it).
//
// Which lists are keyed is decided by a fixed table rather than a schema:
//   metadata.finalizers                 set of values
//   metadata.ownerReferences            keyed by uid
//   *.conditions                        keyed by type
//   containers, initContainers,
//   ephemeralContainers, env, volumes,
//   imagePullSecrets                    keyed by name
//   volumeMounts                        keyed by mountPath
//   ports inside a container            keyed by containerPort + protocol (default TCP)
//   other ports (Service spec.ports)    keyed by port + protocol (default TCP)
// Every other list is atomic: one field, owned and replaced whole. A keyed list whose
// items lack their key or repeat one is refused in an apply and treated as atomic in a
// stored object, so nothing is merged by a key that does not identify its item.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

namespace json = boost::json;

using Path = std::vector<std::string>;
using FieldSet = std::set<Path>;
using Leaves = std::map<Path, json::value>;

struct ListRule {
    enum class Type { atomic, set, map };
    Type type = Type::atomic;
    // Key fields of a keyed list, each with the value assumed when an item leaves it out
    // (none: the item must carry it).
    std::vector<std::pair<std::string, std::optional<json::value>>> keys;
};

ListRule list_rule(const Path& list_path);

// The step naming `item` in a list governed by `rule`, or nothing when it has no key.
std::optional<std::string> item_step(const ListRule& rule, const json::value& item);

struct ShapeError {
    std::string field;
    std::string message;
};

// Leaves of an applied configuration; refuses keyed lists that cannot be keyed.
std::expected<Leaves, ShapeError> strict_leaves(const json::object& config);
// Leaves of a stored object; ill-shaped keyed lists count as one atomic field.
Leaves leaves(const json::object& object);

FieldSet keys_of(const Leaves& leaves);
bool has_descendant(const FieldSet& set, const Path& prefix);

// ".spec.containers[name=\"x\"].image", as conflict messages show a field.
std::string display(const Path& path);

// The FieldsV1 form: {"f:metadata":{"f:labels":{"f:app":{}}}, ...}; "." marks an item
// that is owned itself and has owned fields below it.
json::object encode_fields_v1(const FieldSet& set);

// Removes the field at `path` from `root`. It stays while `kept` holds a field below it;
// maps and lists emptied by the removal go too unless `kept` holds them.
void remove_path(json::object& root, const Path& path, const FieldSet& kept);

// Merges an applied configuration into a stored object: maps member by member, keyed
// lists and sets item by item (new items appended), everything else replaced.
void merge_into(json::object& target, const json::object& config);

}  // namespace testing_support::kube::detail
