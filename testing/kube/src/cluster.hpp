#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube/src/field_set.hpp"
#include "testing/kube/src/kinds.hpp"
#include "testing/kube/src/status.hpp"

namespace testing_support::kube::detail {

using Params = std::multimap<std::string, std::string>;

// The resource a request path names.
struct Target {
    const KindInfo* kind = nullptr;
    std::optional<std::string> ns;    // none: every namespace (list and watch only)
    std::optional<std::string> name;  // none: the collection
    bool status = false;              // the /status subresource
};

struct ApiCall {
    std::string method;
    Target target;
    Params params;
    std::string media_type;  // lower case, without parameters
    std::string body;
    std::string user_agent;
};

struct LabelRequirement {
    enum class Op { equals, not_equals, exists, not_exists, in, not_in };
    std::string key;
    Op op;
    std::vector<std::string> values;
};

struct WatchFilter {
    const KindInfo* kind = nullptr;
    std::optional<std::string> ns;
    std::vector<LabelRequirement> labels;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> fields;  // path, (equal?, value)
    bool bookmarks = false;
};

struct WatchEvent {
    std::uint64_t resource_version;
    std::string type;  // ADDED, MODIFIED, DELETED
    const KindInfo* kind;
    std::string ns;
    std::optional<json::object> before;  // MODIFIED only
    json::object object;
};

struct ManagerEntry {
    std::string manager;
    std::string operation;    // "Apply" | "Update"
    std::string subresource;  // "" | "status"
    std::string api_version;
    std::string time;
    FieldSet fields;
};

// The state of the cluster and every API operation on it. Not thread-safe: the server
// calls it under one lock.
class Cluster {
public:
    Cluster(std::size_t history_limit, bool garbage_collection);

    Reply handle(const ApiCall& call);

    // A watch request: its filter and the lines to send first (the initial ADDED events
    // or the replay, or a 410 ERROR after which the stream ends).
    struct WatchStart {
        WatchFilter filter;
        std::vector<std::string> lines;
        bool expired = false;
    };
    std::expected<WatchStart, Reply> start_watch(const ApiCall& call) const;
    std::optional<std::string> event_line(const WatchFilter& filter, const WatchEvent& event) const;
    std::string bookmark_line(const WatchFilter& filter) const;

    // Called for each stored change, under the caller's lock.
    std::function<void(const WatchEvent&)> on_event;

    std::expected<json::object, std::string> put(const KindInfo& kind, std::string_view ns, json::object object);
    std::optional<json::object> get(const KindInfo& kind, std::string_view ns, std::string_view name) const;
    std::vector<json::object> list(const KindInfo& kind, std::optional<std::string_view> ns) const;
    bool remove(const KindInfo& kind, std::string_view ns, std::string_view name);
    std::string resource_version() const { return std::to_string(resource_version_); }
    void compact_history();

private:
    struct Key {
        std::string plural, ns, name;
        auto operator<=>(const Key&) const = default;
    };
    struct Stored {
        json::object object;
        std::vector<ManagerEntry> managers;
    };
    enum class Scope { main, status, all };  // all: direct seeding, status included
    using Ownership = std::function<void(const json::object& final_object, std::vector<ManagerEntry>& managers)>;

    Reply dispatch(const ApiCall& call);
    Reply get_object(const ApiCall& call) const;
    Reply list_objects(const ApiCall& call) const;
    Reply create(const ApiCall& call);
    Reply replace(const ApiCall& call);
    Reply patch(const ApiCall& call);
    Reply apply(const ApiCall& call, const std::string& manager, bool force, bool dry_run);
    Reply delete_object(const ApiCall& call);

    Reply commit(const KindInfo& kind, const Key& key, const Stored* old, Stored next, Scope scope, bool dry_run,
                 const Ownership& ownership);
    void record(const KindInfo& kind, const Key& key, std::string type, std::optional<json::object> before,
                const json::object& object);

    // Deletes the object at `key`: marks it while finalizers remain, removes it otherwise.
    // Answers its last state and whether it is gone.
    std::pair<json::object, bool> start_deletion(const KindInfo& kind, const Key& key, bool dry_run);
    // Deletes every object whose owners are all gone, as the garbage collector would.
    void collect_garbage();

    const Stored* find(const Key& key) const;
    static Key key_of(const ApiCall& call);

    std::map<Key, Stored> objects_;
    std::uint64_t resource_version_ = 100;
    std::deque<WatchEvent> history_;
    std::size_t history_limit_;
    // Every event after this resourceVersion is still in `history_`.
    std::uint64_t history_floor_ = 0;
    bool garbage_collection_;
    // Of the call being handled.
    std::string field_validation_ = "Warn";
    std::vector<std::string> warnings_;
};

// Parses "a=b,c!=d,e in (f,g),!h"; nothing on a malformed selector.
std::optional<std::vector<LabelRequirement>> parse_label_selector(std::string_view text);
bool labels_match(const std::vector<LabelRequirement>& selector, const json::object& object);

std::string now_rfc3339();
std::string new_uid();

}  // namespace testing_support::kube::detail
