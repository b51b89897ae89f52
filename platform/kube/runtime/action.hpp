#pragma once
// What a reconcile pass asks of the controller runtime: run again after a delay,
// or wait until the object changes.

#include <chrono>
#include <optional>

namespace platform::kube::runtime {

class Action {
public:
    static Action requeue(std::chrono::seconds after) { return Action(after); }
    static Action await_change() { return Action(std::nullopt); }

    std::optional<std::chrono::seconds> requeue_after() const { return after_; }
    bool operator==(const Action&) const = default;

private:
    explicit Action(std::optional<std::chrono::seconds> after) : after_(after) {}
    std::optional<std::chrono::seconds> after_;
};

}  // namespace platform::kube::runtime
