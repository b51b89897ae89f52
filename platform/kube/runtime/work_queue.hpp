#pragma once
// The controller's work queue: which object is due for a pass, and when.
//
// - One entry per key; scheduling a key that already waits keeps the earlier deadline.
// - A key never has two passes at once: while it runs, a new schedule is held back
//   and becomes due when the pass finishes.
// - At most `max_concurrent` passes run at once.
// - Nothing is handed out before open() (the first full list of objects has arrived).
// It knows nothing of Kubernetes or clocks: time is whatever the caller passes in,
// which keeps it testable with a fake clock.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace platform::kube::runtime {

template <class Key, class TimePoint>
class WorkQueue {
public:
    explicit WorkQueue(std::size_t max_concurrent) : max_concurrent_(max_concurrent == 0 ? 1 : max_concurrent) {}

    void open() { open_ = true; }

    void schedule(const Key& key, TimePoint at) {
        if (running_.contains(key)) {
            auto [it, inserted] = held_.try_emplace(key, at);
            if (!inserted && at < it->second) it->second = at;
            return;
        }
        auto it = deadline_of_.find(key);
        if (it != deadline_of_.end()) {
            if (!(at < it->second)) return;
            by_deadline_.erase({it->second, key});
            it->second = at;
        } else {
            deadline_of_.emplace(key, at);
        }
        by_deadline_.emplace(at, key);
    }

    // The key with the earliest deadline at or before `now`, marked as running;
    // nothing when none is due, the queue is not open, or the cap is reached.
    std::optional<Key> take_ready(TimePoint now) {
        if (!open_ || running_.size() >= max_concurrent_ || by_deadline_.empty()) return std::nullopt;
        auto first = by_deadline_.begin();
        if (now < first->first) return std::nullopt;
        Key key = first->second;
        by_deadline_.erase(first);
        deadline_of_.erase(key);
        running_.insert(key);
        return key;
    }

    // The pass of `key` has ended; a schedule made meanwhile takes effect now.
    void finish(const Key& key) {
        running_.erase(key);
        auto held = held_.find(key);
        if (held != held_.end()) {
            TimePoint at = held->second;
            held_.erase(held);
            schedule(key, at);
        }
    }

    // Drops the key's waiting entry (its object is gone). A running pass goes on.
    void forget(const Key& key) {
        held_.erase(key);
        auto it = deadline_of_.find(key);
        if (it == deadline_of_.end()) return;
        by_deadline_.erase({it->second, key});
        deadline_of_.erase(it);
    }

    // When the next pass could start, if one waits and could start at all.
    std::optional<TimePoint> next_deadline() const {
        if (!open_ || running_.size() >= max_concurrent_ || by_deadline_.empty()) return std::nullopt;
        return by_deadline_.begin()->first;
    }

    std::size_t running() const { return running_.size(); }
    bool is_scheduled(const Key& key) const { return deadline_of_.contains(key) || held_.contains(key); }

private:
    std::size_t max_concurrent_;
    bool open_ = false;
    std::map<Key, TimePoint> deadline_of_;
    std::set<std::pair<TimePoint, Key>> by_deadline_;
    std::set<Key> running_;
    std::map<Key, TimePoint> held_;
};

}  // namespace platform::kube::runtime
