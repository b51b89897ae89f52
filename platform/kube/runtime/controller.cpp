#include "platform/kube/runtime/controller.hpp"

#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "platform/kube/runtime/work_queue.hpp"
#include "platform/log/log.hpp"

namespace platform::kube::runtime {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using Key = std::pair<std::string, std::string>;  // namespace, name

namespace {

struct Listed {
    std::vector<json::object> items;
};
struct Upserted {
    json::object object;
};
struct Removed {
    Key key;
};
struct PassDone {
    Key key;
    Action action;
};
struct Tick {};  // a requested requeue may be due
using Message = std::variant<Listed, Upserted, Removed, PassDone, Tick>;

std::string member_text(const json::object& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

Key key_of(const json::object& object) {
    auto it = object.find("metadata");
    if (it == object.end() || !it->value().is_object()) return {};
    const auto& metadata = it->value().get_object();
    return {member_text(metadata, "namespace"), member_text(metadata, "name")};
}

json::object without_status(const json::object& object) {
    json::object copy = object;
    copy.erase("status");
    if (auto it = copy.find("metadata"); it != copy.end() && it->value().is_object()) {
        auto& metadata = it->value().get_object();
        metadata.erase("resourceVersion");
        metadata.erase("managedFields");
    }
    return copy;
}

// --- watching: list, watch, and on 410 list again -------------------------------

struct Listing {};
struct Watching {
    std::string resource_version;
};
struct BackingOff {
    std::chrono::seconds delay;
};
using WatchState = std::variant<Listing, Watching, BackingOff>;

struct Watcher {
    Client client;
    ResourceKind kind;
    ControllerOptions options;
    async::Sender<Message> tx;
    std::chrono::seconds backoff{1};

    BackingOff back_off() {
        BackingOff next{backoff};
        backoff = std::min(backoff * 2, options.max_backoff);
        return next;
    }

    // A request that failed because the controller is stopping is no watch failure.
    static asio::awaitable<bool> stopping() {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    }

    // One step of the state machine; nullopt when the controller has gone.
    asio::awaitable<std::optional<WatchState>> step(const WatchState& state) {
        if (std::holds_alternative<Listing>(state)) {
            auto listed = co_await client.list(kind, options.ns);
            if (!listed) {
                if (co_await stopping()) co_return std::nullopt;
                log::warn("list failed", {{"kind", kind.kind}, {"error", listed.error().text()}});
                co_return back_off();
            }
            backoff = std::chrono::seconds(1);
            std::string version = listed->resource_version;
            Message message = Listed{std::move(listed->items)};
            // Awaited into a local: see CONTRIBUTING.md, "g++ 12 and coroutines".
            auto sent = co_await tx.send(std::move(message));
            if (!sent) co_return std::nullopt;
            co_return Watching{std::move(version)};
        }
        if (auto* off = std::get_if<BackingOff>(&state)) {
            co_await async::sleep(off->delay);
            co_return Listing{};
        }
        const auto& watching = std::get<Watching>(state);
        auto stream = co_await client.watch(kind, options.ns, watching.resource_version);
        if (!stream) {
            if (stream.error().is_gone()) co_return Listing{};
            if (co_await stopping()) co_return std::nullopt;
            log::warn("watch failed", {{"kind", kind.kind}, {"error", stream.error().text()}});
            co_return back_off();
        }
        for (;;) {
            auto event = co_await stream->next();
            if (!event) {
                if (event.error().is_gone()) co_return Listing{};
                if (co_await stopping()) co_return std::nullopt;
                log::warn("watch failed", {{"kind", kind.kind}, {"error", event.error().text()}});
                co_return back_off();
            }
            if (!*event) co_return Watching{stream->resource_version()};  // the server ended it; go on
            WatchEvent& e = **event;
            std::optional<Message> message;
            switch (e.type) {
            case WatchEventType::added:
            case WatchEventType::modified:
                message.emplace(Upserted{std::move(e.object)});
                break;
            case WatchEventType::deleted:
                message.emplace(Removed{key_of(e.object)});
                break;
            case WatchEventType::bookmark:
                break;
            }
            if (message) {
                auto sent = co_await tx.send(std::move(*message));
                if (!sent) co_return std::nullopt;
            }
            backoff = std::chrono::seconds(1);
        }
    }

    asio::awaitable<void> run() {
        WatchState state = Listing{};
        for (;;) {
            auto next = co_await step(state);
            if (!next) co_return;
            state = std::move(*next);
        }
    }
};

asio::awaitable<void> run_watcher(Watcher watcher) { co_await watcher.run(); }

asio::awaitable<void> run_pass(Pass pass, ObjectPtr object, Key key, async::Sender<Message> tx) {
    Action action = Action::requeue(std::chrono::seconds(30));
    try {
        action = co_await pass(std::move(object));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        log::error("reconcile pass threw", {{"name", key.second}, {"error", e.what()}});
    } catch (const std::exception& e) {
        log::error("reconcile pass threw", {{"name", key.second}, {"error", e.what()}});
    }
    Message done = PassDone{std::move(key), action};
    co_await tx.send(std::move(done));
}

// Waits for `task` to end, but not past `until`.
asio::awaitable<void> join_until(const async::Task& task, Clock::time_point until) {
    while (!task.is_finished() && Clock::now() < until) {
        co_await async::sleep(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool differs_beyond_status(const json::object& before, const json::object& after) {
    return without_status(before) != without_status(after);
}

asio::awaitable<void> run_controller(Client client, ResourceKind kind, ControllerOptions options, Pass pass) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::bounded_channel<Message>(256);
    std::map<Key, ObjectPtr> store;
    std::map<Key, async::Task> running;
    WorkQueue<Key, Clock::time_point> queue(options.max_concurrent);

    async::Task watcher = async::spawn(ex, run_watcher(Watcher{client, kind, options, tx}));

    // However this coroutine ends, nothing it started is left running.
    struct StopAll {
        async::Task& watcher;
        std::map<Key, async::Task>& running;
        ~StopAll() {
            watcher.abort();
            for (auto& [key, task] : running) task.abort();
        }
    } stop_all{watcher, running};

    // The next requeue deadline wakes the loop through the channel it already waits on.
    asio::steady_timer wake(ex);
    std::optional<Clock::time_point> armed;
    auto arm = [&](std::optional<Clock::time_point> deadline) {
        if (deadline == armed) return;
        armed = deadline;
        if (!deadline) {
            wake.cancel();
            return;
        }
        wake.expires_at(*deadline);
        wake.async_wait([tick = tx](boost::system::error_code ec) mutable {
            if (!ec) (void)tick.try_send(Message(Tick{}));
        });
    };

    auto upsert = [&](json::object object, Clock::time_point now) {
        Key key = key_of(object);
        auto it = store.find(key);
        const bool changed = it == store.end() || differs_beyond_status(*it->second, object);
        store[key] = std::make_shared<const json::object>(std::move(object));
        if (changed) queue.schedule(key, now);
    };

    try {
        for (;;) {
            const auto now = Clock::now();
            while (auto key = queue.take_ready(now)) {
                auto found = store.find(*key);
                if (found == store.end()) {
                    queue.finish(*key);
                    continue;
                }
                running.insert_or_assign(*key, async::spawn(ex, run_pass(pass, found->second, *key, tx)));
            }
            arm(queue.next_deadline());

            std::optional<Message> message = co_await rx.recv();
            if (!message) break;
            const auto at = Clock::now();
            if (auto* listed = std::get_if<Listed>(&*message)) {
                std::map<Key, ObjectPtr> previous = std::move(store);
                store.clear();
                for (auto& object : listed->items) {
                    Key key = key_of(object);
                    if (auto old = previous.find(key); old != previous.end()) store.emplace(key, old->second);
                    upsert(std::move(object), at);
                }
                for (const auto& [key, object] : previous)
                    if (!store.contains(key)) queue.forget(key);
                queue.open();
            } else if (auto* upserted = std::get_if<Upserted>(&*message)) {
                upsert(std::move(upserted->object), at);
            } else if (auto* removed = std::get_if<Removed>(&*message)) {
                store.erase(removed->key);
                queue.forget(removed->key);
            } else if (auto* done = std::get_if<PassDone>(&*message)) {
                running.erase(done->key);
                queue.finish(done->key);
                if (auto after = done->action.requeue_after()) queue.schedule(done->key, at + *after);
            } else {
                armed.reset();  // the tick fired; the top of the loop starts what is due
            }
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }

    // Shutdown: cancel, wait a while, then let go.
    co_await asio::this_coro::reset_cancellation_state();
    wake.cancel();
    watcher.abort();
    for (auto& [key, task] : running) task.abort();
    const auto give_up = Clock::now() + options.shutdown_grace;
    for (auto& [key, task] : running) co_await join_until(task, give_up);
    co_await join_until(watcher, give_up);
}

}  // namespace platform::kube::runtime
