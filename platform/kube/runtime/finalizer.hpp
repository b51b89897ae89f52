#pragma once
// The finalizer step: decides whether a pass over an object applies it, cleans it up
// before it goes, or only puts the finalizer on it.
//
//   live,  finalizer absent  -> add the finalizer; the pass ends (the edit is itself
//                               a change, and the pass it brings applies)
//   live,  finalizer present -> handler(apply)
//   being deleted, present   -> handler(cleanup); on success remove the finalizer
//   being deleted, absent    -> nothing
//
// Each edit of the finalizer list is a JSON patch guarded by a `test` of what it
// changes, so a concurrent writer makes it fail instead of being overwritten.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json.hpp>

#include "platform/kube/client.hpp"
#include "platform/kube/runtime/action.hpp"

namespace platform::kube::runtime {

using ObjectPtr = std::shared_ptr<const boost::json::object>;

enum class FinalizerEventKind { apply, cleanup };

struct FinalizerEvent {
    FinalizerEventKind kind;
    ObjectPtr object;
};

// What failed in the step. The handler's own error is kept whole; E must offer
// `std::string text() const`.
template <class E>
class FinalizerError {
public:
    struct ApplyFailed {
        E error;
    };
    struct CleanupFailed {
        E error;
    };
    struct AddFinalizerFailed {
        kube::Error error;
    };
    struct RemoveFinalizerFailed {
        kube::Error error;
    };
    struct UnnamedObject {};
    struct InvalidFinalizers {
        std::string reason;
    };
    using Cause = std::variant<ApplyFailed, CleanupFailed, AddFinalizerFailed, RemoveFinalizerFailed, UnnamedObject,
                               InvalidFinalizers>;

    explicit FinalizerError(Cause cause) : cause_(std::move(cause)) {}
    const Cause& cause() const { return cause_; }

    // The handler's error, for a failed apply or cleanup.
    const E* handler_error() const {
        if (auto* a = std::get_if<ApplyFailed>(&cause_)) return &a->error;
        if (auto* c = std::get_if<CleanupFailed>(&cause_)) return &c->error;
        return nullptr;
    }

    std::string text() const {
        struct Describe {
            std::string operator()(const ApplyFailed& f) const { return "failed to apply object: " + f.error.text(); }
            std::string operator()(const CleanupFailed& f) const {
                return "failed to clean up object: " + f.error.text();
            }
            std::string operator()(const AddFinalizerFailed& f) const {
                return "failed to add finalizer: " + f.error.text();
            }
            std::string operator()(const RemoveFinalizerFailed& f) const {
                return "failed to remove finalizer: " + f.error.text();
            }
            std::string operator()(const UnnamedObject&) const { return "object has no name"; }
            std::string operator()(const InvalidFinalizers& f) const { return "cannot edit finalizers: " + f.reason; }
        };
        return std::visit(Describe{}, cause_);
    }

private:
    Cause cause_;
};

namespace detail {

inline const boost::json::object* metadata_of(const boost::json::object& object) {
    auto it = object.find("metadata");
    return it != object.end() ? it->value().if_object() : nullptr;
}

inline std::optional<std::string> text_member(const boost::json::object* object, std::string_view key) {
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

}  // namespace detail

// Runs the step for `object` in `ns` of `kind`. `handler` is called at most once:
// asio::awaitable<std::expected<Action, E>> handler(FinalizerEvent).
template <class E, class Handler>
asio::awaitable<std::expected<Action, FinalizerError<E>>> finalizer(const Client& client, const ResourceKind& kind,
                                                                    std::string ns, std::string finalizer_name,
                                                                    ObjectPtr object, Handler handler) {
    using Failure = FinalizerError<E>;
    auto fail = [](typename Failure::Cause cause) { return std::unexpected(Failure(std::move(cause))); };

    const boost::json::object* metadata = detail::metadata_of(*object);
    std::optional<std::string> name = detail::text_member(metadata, "name");
    if (!name || name->empty()) co_return fail(typename Failure::UnnamedObject{});

    const boost::json::array* finalizers = nullptr;
    if (metadata) {
        auto it = metadata->find("finalizers");
        if (it != metadata->end() && !it->value().is_null()) {
            finalizers = it->value().if_array();
            if (!finalizers) co_return fail(typename Failure::InvalidFinalizers{"metadata.finalizers is not a list"});
        }
    }
    std::optional<std::size_t> position;
    if (finalizers) {
        for (std::size_t i = 0; i < finalizers->size(); ++i) {
            const auto& entry = (*finalizers)[i];
            if (entry.is_string() && entry.get_string() == finalizer_name) {
                position = i;
                break;
            }
        }
    }
    const bool deleting =
        metadata && metadata->contains("deletionTimestamp") && !metadata->at("deletionTimestamp").is_null();

    enum class State { live_without, live_with, deleting_with, deleting_without };
    const State state = deleting ? (position ? State::deleting_with : State::deleting_without)
                                 : (position ? State::live_with : State::live_without);

    switch (state) {
    case State::live_without: {
        boost::json::array ops;
        if (finalizers) {
            ops.push_back({{"op", "test"}, {"path", "/metadata/finalizers"}, {"value", *finalizers}});
            ops.push_back({{"op", "add"}, {"path", "/metadata/finalizers/-"}, {"value", finalizer_name}});
        } else {
            // No list to test: guard on the object's version instead.
            std::optional<std::string> version = detail::text_member(metadata, "resourceVersion");
            if (!version) co_return fail(typename Failure::InvalidFinalizers{"object has no metadata.resourceVersion"});
            ops.push_back({{"op", "test"}, {"path", "/metadata/resourceVersion"}, {"value", *version}});
            ops.push_back({{"op", "add"},
                           {"path", "/metadata/finalizers"},
                           {"value", boost::json::array{boost::json::value(finalizer_name)}}});
        }
        auto patched = co_await client.json_patch(kind, ns, *name, ops);
        if (!patched) co_return fail(typename Failure::AddFinalizerFailed{std::move(patched.error())});
        co_return Action::await_change();
    }
    case State::live_with: {
        // Named first: see CONTRIBUTING.md, "g++ 12 and coroutines".
        FinalizerEvent event{FinalizerEventKind::apply, object};
        auto outcome = co_await handler(std::move(event));
        if (!outcome) co_return fail(typename Failure::ApplyFailed{std::move(outcome.error())});
        co_return *outcome;
    }
    case State::deleting_with: {
        FinalizerEvent event{FinalizerEventKind::cleanup, object};
        auto outcome = co_await handler(std::move(event));
        if (!outcome) co_return fail(typename Failure::CleanupFailed{std::move(outcome.error())});
        const std::string path = "/metadata/finalizers/" + std::to_string(*position);
        boost::json::array ops;
        ops.push_back({{"op", "test"}, {"path", path}, {"value", finalizer_name}});
        ops.push_back({{"op", "remove"}, {"path", path}});
        auto patched = co_await client.json_patch(kind, ns, *name, ops);
        if (!patched) co_return fail(typename Failure::RemoveFinalizerFailed{std::move(patched.error())});
        co_return *outcome;
    }
    case State::deleting_without:
        co_return Action::await_change();
    }
    co_return Action::await_change();  // unreachable: every state is handled above
}

}  // namespace platform::kube::runtime
