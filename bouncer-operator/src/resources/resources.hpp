#pragma once

// The objects that run one soju bouncer, built whole from its SojuBouncer on every pass.
// Builders are pure: they send nothing and read nothing but their arguments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "bouncer-operator/src/types.hpp"

namespace bouncer {

// ---------------------------------------------------------------------------------------
// Names and keys

inline constexpr std::string_view DB_SECRET_SUFFIX = "-db";
inline constexpr std::string_view CONFIG_SECRET_SUFFIX = "-config";
// The Certificate and the Secret it is issued into share this name.
inline constexpr std::string_view TLS_SUFFIX = "-tls";

inline constexpr std::string_view DB_SECRET_PASSWORD_KEY = "password";
inline constexpr std::string_view DB_SECRET_URI_KEY = "uri";
inline constexpr std::string_view CONFIG_KEY = "config";

inline constexpr std::string_view CONFIG_HASH_ANNOTATION = "chat.velmora/config-hash";

inline constexpr std::string_view LABEL_NAME = "app.kubernetes.io/name";
inline constexpr std::string_view LABEL_INSTANCE = "app.kubernetes.io/instance";
inline constexpr std::string_view LABEL_COMPONENT = "app.kubernetes.io/component";
inline constexpr std::string_view LABEL_MANAGED_BY = "app.kubernetes.io/managed-by";

// Where the bouncer's container finds what the Deployment mounts.
inline constexpr std::string_view CONFIG_DIR = "/etc/soju/config";
inline constexpr std::string_view CONFIG_FILE = "soju.conf";
inline constexpr std::string_view DB_DIR = "/etc/soju/db";
inline constexpr std::string_view TLS_DIR = "/etc/soju/tls";

std::string db_secret_name(std::string_view bouncer_name);
std::string config_secret_name(std::string_view bouncer_name);
std::string tls_name(std::string_view bouncer_name);

// ---------------------------------------------------------------------------------------
// Listeners

// The soju listen URI of a listener: irc+insecure, ircs (tls), ws+insecure (websocket) or
// wss (both). The plain irc:// and ws:// schemes would listen on localhost only.
std::string listener_uri(const Listener& listener);

// The port of `address` ("host:port", "[v6]:port", ":port"): what follows the last colon
// outside brackets, as a signed 32-bit number. nullopt when the address has no port;
// an error text when the port is not such a number.
std::expected<std::optional<std::int32_t>, std::string> address_port(std::string_view address);

// The port a listener listens on: its address's port, else its scheme's default (6667,
// 6697, 80, 443), which is where soju listens when the URI names none.
std::int32_t listener_port(const Listener& listener);

// The Deployment's and Service's name of the port of the listener at `index`.
std::string listener_port_name(std::size_t index);

// One port of the Deployment's container and of the Service.
struct ListenerPort {
    std::string name;
    std::int32_t port = 0;
    bool tls = false;
};

// One entry per distinct port number, in the order the listeners first name them, each
// named after the first listener on it: listeners on one port and different addresses
// ("0.0.0.0:6697", "[::]:6697") share it, as a Service cannot repeat a port.
std::vector<ListenerPort> listener_ports(const SojuBouncerSpec& spec);

// ---------------------------------------------------------------------------------------
// Validation

// What the cluster would refuse later, refused before anything is provisioned, as
// MissingField naming the field: a name that cannot name a Service (a DNS-1035 label of
// at most 63 characters), no listener, a listener port outside 1-65535 or not a number,
// two listeners on one port that differ in `tls` or `websocket`, a `tls` without DNS
// names.
std::expected<void, Error> validate_bouncer(const SojuBouncer& bouncer);

// ---------------------------------------------------------------------------------------
// Configuration text

// A soju configuration value: double-quoted, `\` and `"` escaped.
std::string scfg_quote(std::string_view value);

// The bouncer's soju configuration. Fails (MissingField) when a value holds a control
// character, which the format cannot carry and which would otherwise start a new
// directive, or when a listener's port is not a number.
std::expected<std::string, Error> config_text(const SojuBouncer& bouncer, std::string_view tenant_uri,
                                              const std::optional<std::string>& auth_url);

// The configuration text inside a configuration Secret as built (its "config" entry),
// or the empty text when it has none.
std::string config_text_of(const boost::json::object& config_secret);

// SipHash-1-3, both keys zero, over the text's bytes and one more 0xFF byte; 16 lowercase
// hexadecimal digits. The Deployment carries it, so a changed configuration rolls the pods.
std::string config_hash(std::string_view config_text);

// ---------------------------------------------------------------------------------------
// Builders

boost::json::object build_db_secret(const SojuBouncer& bouncer, std::string_view tenant_uri, std::string_view password);

boost::json::object build_certificate(const SojuBouncer& bouncer);

// The configuration Secret; fails as config_text does.
std::expected<boost::json::object, Error> build_configmap(const SojuBouncer& bouncer, std::string_view tenant_uri,
                                                          const std::optional<std::string>& auth_url);

boost::json::object build_deployment(const SojuBouncer& bouncer, std::string_view config_hash,
                                     std::string_view image = DEFAULT_BOUNCER_IMAGE);

boost::json::object build_service(const SojuBouncer& bouncer);

OcpRoute build_route(const SojuBouncer& bouncer);

// The request body of a Route: apiVersion, kind, metadata, spec, in this order.
boost::json::object route_body(const OcpRoute& route);

}  // namespace bouncer
