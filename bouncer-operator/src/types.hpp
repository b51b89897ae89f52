#pragma once

// The SojuBouncer custom resource and the operator's shared types: its error, its
// context, and the fixed names it writes under.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "platform/kube/client.hpp"
#include "platform/kube/runtime/action.hpp"
#include "platform/kube/runtime/finalizer.hpp"
#include "platform/pg/pool.hpp"

namespace bouncer {

// ---------------------------------------------------------------------------------------
// Fixed names

inline constexpr std::string_view API_GROUP = "chat.velmora";
inline constexpr std::string_view API_VERSION = "chat.velmora/v1alpha1";
inline constexpr std::string_view KIND = "SojuBouncer";

// The finalizer that keeps a bouncer until its tenant database is dropped.
inline constexpr std::string_view FINALIZER_NAME = "chat.velmora/bouncer-cleanup";
// The one field manager of every object and status write the operator makes.
inline constexpr std::string_view FIELD_MANAGER = "bouncer-operator";

// What a pass asks of the controller runtime: requeue after a delay, or wait for the
// object's next change.
using Action = platform::kube::runtime::Action;

// ---------------------------------------------------------------------------------------
// Object metadata, the part of it the operator reads or writes.

struct OwnerReference {
    std::string api_version;
    std::string kind;
    std::string name;
    std::string uid;
    bool controller = false;
    bool block_owner_deletion = false;
};

struct ObjectMeta {
    std::optional<std::string> name;
    std::optional<std::string> namespace_;
    std::optional<std::string> uid;
    std::optional<std::string> resource_version;
    std::optional<std::int64_t> generation;
    std::optional<std::string> deletion_timestamp;
    std::vector<std::string> finalizers;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> annotations;
    std::vector<OwnerReference> owner_references;
};

// ---------------------------------------------------------------------------------------
// The resource

struct Listener {
    std::string address;
    bool tls = false;
    bool websocket = false;
};

struct IssuerRef {
    std::string name;
    std::string kind;
};

struct TlsSpec {
    IssuerRef issuer_ref;
    std::vector<std::string> dns_names;
};

struct RouteSpec {
    std::string host;
};

struct AuthSpec {
    std::string oauth2_url;
    std::optional<std::string> secret_ref;
};

struct ResourceList {
    std::optional<std::string> memory;
    std::optional<std::string> cpu;
};

struct ResourceRequirements {
    std::optional<ResourceList> requests;
    std::optional<ResourceList> limits;
};

// The listener list of a resource that names none: one plain IRC listener, which needs
// no certificate (the web front end creates bouncers without `tls`).
std::vector<Listener> default_listeners();

struct SojuBouncerSpec {
    std::string hostname;
    std::optional<std::string> hostname_cloak;
    std::optional<std::string> title;
    std::vector<Listener> listeners = default_listeners();
    std::optional<TlsSpec> tls;
    std::optional<RouteSpec> route;
    std::optional<ResourceRequirements> resources;
    std::optional<AuthSpec> auth;
    // Written by the web front end (the user who owns the bouncer); kept as it came and
    // never read by the operator.
    std::optional<boost::json::value> owner;
};

struct Condition {
    std::string type_;
    std::string status;
    std::string reason;
    std::string message;
    std::string last_transition_time;
};

struct SojuBouncerStatus {
    std::vector<Condition> conditions;
    std::optional<std::int64_t> observed_generation;
};

struct SojuBouncer {
    ObjectMeta metadata;
    SojuBouncerSpec spec;
    std::optional<SojuBouncerStatus> status;
};

// ---------------------------------------------------------------------------------------
// OpenShift Route, the operator's own model of it; sent as an untyped object.

struct RouteTargetReference {
    std::string kind;
    std::string name;
    std::optional<std::int32_t> weight;
};

struct RoutePort {
    // A port name or number of the target Service; the operator always names it.
    std::string target_port;
};

struct TlsConfig {
    std::string termination;
    std::optional<std::string> insecure_edge_termination_policy;
};

struct OcpRouteSpec {
    std::string host;
    RouteTargetReference to;
    std::optional<RoutePort> port;
    std::optional<TlsConfig> tls;
    std::optional<std::string> wildcard_policy;
};

struct OcpRoute {
    ObjectMeta metadata;
    OcpRouteSpec spec;
};

// ---------------------------------------------------------------------------------------
// Error

struct Error;

// A failure of the controller runtime's finalizer step: which part of it failed, with
// the handler's own Error (apply, cleanup) or the Kubernetes client's error (adding,
// removing the finalizer) kept whole.
using FinalizerFailure = platform::kube::runtime::FinalizerError<Error>;

// The operator's one error type. Its display text (`text()`) is what users read as the
// message of a "Ready" = "False" condition, so each case reads as a short sentence.
struct Error {
    // The Kubernetes API refused a request or could not be reached.
    struct Kube {
        platform::kube::Error error;
    };
    // The finalizer step failed; its failure is held on the heap (it can hold an Error
    // itself) and never changes once made, so copies of the Error share it.
    struct Finalizer {
        std::shared_ptr<const FinalizerFailure> failure;
    };
    // The database server refused or failed.
    struct Db {
        std::string message;
    };
    // Missing or invalid input, named in a short text.
    struct MissingField {
        std::string what;
    };
    // A JSON value of the wrong shape.
    struct Serialization {
        std::string message;
    };

    std::variant<Kube, Finalizer, Db, MissingField, Serialization> cause;

    static Error kube(platform::kube::Error error);
    static Error finalizer(FinalizerFailure failure);
    static Error db(std::string message);
    static Error missing_field(std::string what);
    static Error serialization(std::string message);

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(cause);
    }

    // The finalizer step's failure, for a Finalizer error; null otherwise.
    const FinalizerFailure* finalizer_failure() const;

    std::string text() const;
};

// ---------------------------------------------------------------------------------------
// Context

inline constexpr std::string_view DEFAULT_BOUNCER_IMAGE = "soju:0.10";
inline constexpr std::string_view DEFAULT_DB_SSLMODE = "require";

// Shared by every pass, read-only after start-up.
struct Context {
    platform::kube::Client client;
    // The tenant database server as the bouncer pods reach it.
    std::string db_host;
    std::uint16_t db_port = 5432;
    // Administrator connections for provisioning.
    platform::pg::Pool db_pool;
    // The sslmode the tenant connection URI names (soju's driver defaults to "require").
    std::string db_sslmode = std::string(DEFAULT_DB_SSLMODE);
    // The container image that runs soju.
    std::string bouncer_image = std::string(DEFAULT_BOUNCER_IMAGE);
};

// ---------------------------------------------------------------------------------------
// JSON forms

// Reads a SojuBouncer from its Kubernetes JSON object. Wrong shapes give Serialization
// naming the field; a missing spec.hostname gives MissingField.
std::expected<SojuBouncer, Error> parse_bouncer(const boost::json::value& object);

// Reads only the metadata of an object (absent metadata reads as empty): enough to
// clean up after, or report on, a bouncer whose spec cannot be read.
std::expected<ObjectMeta, Error> parse_metadata(const boost::json::value& object);

boost::json::object to_json(const ObjectMeta& meta);
boost::json::object to_json(const SojuBouncerSpec& spec);
boost::json::object to_json(const SojuBouncerStatus& status);
boost::json::object to_json(const SojuBouncer& bouncer);

}  // namespace bouncer
