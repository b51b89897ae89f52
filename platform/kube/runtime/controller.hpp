#pragma once
// The controller runtime: watches one kind of object and runs a reconcile pass for
// every object that changed, or whose requested requeue is due.
//
// A pass starts for an object when it is first seen, when anything but its status
// (and the bookkeeping that comes with a status write: resourceVersion and
// managedFields) changes, and when the delay it asked for has passed. The operator's
// own status writes therefore start no pass. Passes of one object never overlap;
// at most `max_concurrent` run at once; none starts before the first full list.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/kube/client.hpp"
#include "platform/kube/runtime/action.hpp"
#include "platform/kube/runtime/finalizer.hpp"

namespace platform::kube::runtime {

// A whole pass, failure already turned into an action by the error policy.
using Pass = std::function<asio::awaitable<Action>(ObjectPtr)>;

struct ControllerOptions {
    std::string ns;  // empty: every namespace
    std::size_t max_concurrent = 16;
    std::chrono::seconds max_backoff{30};  // between failed list/watch attempts
    // How long shutdown waits for running passes before it abandons them.
    std::chrono::seconds shutdown_grace{10};
};

// True when the two versions of an object differ in more than their status.
bool differs_beyond_status(const boost::json::object& before, const boost::json::object& after);

// Runs until cancelled (abort the task that awaits it). On cancellation it cancels
// the watch and the running passes and waits up to `shutdown_grace` for them.
asio::awaitable<void> run_controller(Client client, ResourceKind kind, ControllerOptions options, Pass pass);

namespace detail {
template <class E, class Reconcile, class ErrorPolicy>
asio::awaitable<Action> reconcile_then_policy(Reconcile reconcile, ErrorPolicy error_policy, ObjectPtr object) {
    std::expected<Action, E> outcome = co_await reconcile(object);
    if (outcome) co_return *outcome;
    co_return error_policy(object, outcome.error());
}
}  // namespace detail

// Joins a reconcile function, asio::awaitable<std::expected<Action, E>>(ObjectPtr),
// and its error policy, Action(ObjectPtr, const E&), into one Pass.
template <class E, class Reconcile, class ErrorPolicy>
Pass make_pass(Reconcile reconcile, ErrorPolicy error_policy) {
    return [reconcile = std::move(reconcile), error_policy = std::move(error_policy)](ObjectPtr object) {
        return detail::reconcile_then_policy<E>(reconcile, error_policy, std::move(object));
    };
}

}  // namespace platform::kube::runtime
