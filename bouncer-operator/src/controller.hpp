#pragma once

// The bouncer reconciler: one apply pass turns a live SojuBouncer into its tenant
// database and the objects of a running soju bouncer, and records the outcome in the
// bouncer's "Ready" condition.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "platform/kube/client.hpp"
#include "types.hpp"

namespace bouncer {

inline constexpr std::string_view CONDITION_READY = "Ready";
inline constexpr std::string_view REASON_RECONCILED = "Reconciled";
inline constexpr std::string_view REASON_ERROR = "Error";
inline constexpr std::string_view MESSAGE_APPLIED = "all resources applied";
inline constexpr std::chrono::seconds REAPPLY_AFTER{300};

// What the controller runtime does next with an object: call again after a delay, or
// wait for its next change.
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

// The password kept in a database Secret as read back: its "password" entry, from
// stringData if there, else from data decoded as UTF-8 lossily; returned unaltered.
std::expected<std::string, Error> password_from_secret(const boost::json::object& secret);

// The bouncer's tenant password: the one kept in its database Secret ("<name>-db",
// stringData before data), or a new one when there is no such Secret yet. Stores nothing.
boost::asio::awaitable<std::expected<std::string, Error>> get_or_create_password(
    const platform::kube::Client& client, std::string_view ns, std::string_view bouncer_name);

// The OAuth2 URL for the bouncer's configuration: nothing without `auth`; `oauth2_url`
// as written without `secret_ref`; else the URL with the client id and secret of the
// referenced Secret as its user name and password. The result can hold a secret: it is
// for the configuration Secret alone.
boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> resolve_auth_url(
    const platform::kube::Client& client, std::string_view ns, const SojuBouncer& bouncer);

// The status of one write: a single "Ready" condition, as `update_status` sends it.
SojuBouncerStatus ready_status(const SojuBouncer& bouncer, bool ready, std::string_view message,
                               std::chrono::system_clock::time_point now);

// Writes the bouncer's status as one "Ready" condition (a forced server-side apply of
// apiVersion, kind, metadata.name and status to the status subresource under
// FIELD_MANAGER). An object
// without a namespace is written in "default"; one without a name cannot be written and
// gives MissingField "metadata.name" without a request.
boost::asio::awaitable<std::expected<void, Error>> update_status(const platform::kube::Client& client,
                                                                 const SojuBouncer& bouncer, bool ready,
                                                                 std::string_view message);

// One apply pass: password, tenant database, database Secret, Certificate (with `tls`),
// OAuth2 URL, configuration Secret, Deployment with the configuration hash, Service,
// Route (with `route`), then "Ready" = "True". The first failing step ends the pass with
// its error; nothing applied before it is undone. A successful pass asks to be called
// again after REAPPLY_AFTER. `bouncer` and `ctx` must outlive the awaited call.
boost::asio::awaitable<std::expected<Action, Error>> reconcile_apply(const SojuBouncer& bouncer,
                                                                     const Context& ctx);

}  // namespace bouncer
