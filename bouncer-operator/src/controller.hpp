#pragma once

// The bouncer reconciler: `reconcile` is the entry that the controller runtime calls for
// every pass over one SojuBouncer; the runtime's finalizer step then picks the pass's
// kind (add the finalizer, apply, or clean up). One apply pass turns a live SojuBouncer into its tenant
// database and the objects of a running soju bouncer, and records the outcome in the
// bouncer's "Ready" condition.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "bouncer-operator/src/types.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/runtime/finalizer.hpp"

namespace bouncer {

inline constexpr std::string_view CONDITION_READY = "Ready";
inline constexpr std::string_view REASON_RECONCILED = "Reconciled";
inline constexpr std::string_view REASON_ERROR = "Error";
inline constexpr std::string_view MESSAGE_APPLIED = "all resources applied";
inline constexpr std::chrono::seconds REAPPLY_AFTER{300};
// How long a bouncer whose pass failed waits before it is tried again. One fixed delay:
// the entry keeps nothing between passes, and most failures (the database server or the
// API server away for a while, a missing OAuth2 Secret) mend on their own time.
inline constexpr std::chrono::seconds RETRY_AFTER{30};

// The password kept in a database Secret as read back: its "password" entry, from
// stringData if there, else from data decoded as UTF-8 lossily; returned unaltered.
std::expected<std::string, Error> password_from_secret(const boost::json::object& secret);

// The bouncer's tenant password: the one kept in its database Secret ("<name>-db",
// stringData before data), or a new one when there is no such Secret yet. Stores nothing.
boost::asio::awaitable<std::expected<std::string, Error>> get_or_create_password(const platform::kube::Client& client,
                                                                                 std::string_view ns,
                                                                                 std::string_view bouncer_name);

// The OAuth2 URL for the bouncer's configuration: nothing without `auth`; `oauth2_url`
// as written without `secret_ref`; else the URL with the client id and secret of the
// referenced Secret as its user name and password. The result can hold a secret: it is
// for the configuration Secret alone.
boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> resolve_auth_url(
    const platform::kube::Client& client, std::string_view ns, const SojuBouncer& bouncer);

// `text` on one line: line breaks and tabs (libpq's messages put "\n\t" before a
// hint) become one blank.
std::string one_line(std::string_view text);

// The status of one write: a single "Ready" condition, as `update_status` sends it;
// the message on one line.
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
boost::asio::awaitable<std::expected<Action, Error>> reconcile_apply(const SojuBouncer& bouncer, const Context& ctx);

// The cleanup before a bouncer goes: drops its tenant database and role (what is already
// gone is no error; what belongs to a bouncer of the same name in another namespace is
// left in place) and asks for no further pass. Reads and writes no Kubernetes object.
boost::asio::awaitable<std::expected<Action, Error>> reconcile_cleanup(const SojuBouncer& bouncer, const Context& ctx);

// One pass over `object`, the SojuBouncer as the runtime delivered it: an object without
// a namespace is refused with MissingField "metadata.namespace" before any request; else
// the finalizer step (FINALIZER_NAME) adds the finalizer, applies (a failed apply is
// recorded as "Ready" = "False" with the apply error's own text) or cleans up, and any
// failure of the step comes back as Error::Finalizer holding it whole.
//
// The object is handed on as JSON and read as a SojuBouncer only by the apply and
// cleanup paths, so that a bouncer whose spec cannot be read still reports why in its
// status, and can still be deleted.
boost::asio::awaitable<std::expected<Action, Error>> reconcile(platform::kube::runtime::ObjectPtr object,
                                                               std::shared_ptr<const Context> ctx);

// After a failed pass: one WARN event naming the bouncer and the error, and a requeue
// after RETRY_AFTER.
Action error_policy(const platform::kube::runtime::ObjectPtr& object, const Error& error, const Context& ctx);

}  // namespace bouncer
