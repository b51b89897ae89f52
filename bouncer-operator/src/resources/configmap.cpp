/*
 * Turns a bouncer's spec into soju configuration text and the Secret that carries it, and checks
 * the spec beforehand. validate_bouncer refuses a bad spec, config_text writes the directives
 * through ConfigWriter, and build_configmap packs the text into a Secret, from which
 * config_text_of reads it back. config_hash gives the fingerprint that goes into the Deployment's
 * pod template. The listener helpers work out ports and port names, so that validation, the
 * container's ports and the Route's target follow the same rules.
 */
#include <charconv>
#include <cstdio>

#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "platform/util/base64.hpp"
#include "platform/util/siphash.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

// ---------------------------------------------------------------------------------------
// Listeners

std::string listener_uri(const Listener& listener) {
    std::string_view scheme =
        listener.tls ? (listener.websocket ? "wss" : "ircs") : (listener.websocket ? "ws+insecure" : "irc+insecure");
    return std::string(scheme) + "://" + listener.address;
}

// There are three outcomes: "[::1]:6697" gives 6697, "[::1]", "host" and "host:" give nullopt, and
// "host:abc" gives an error. The range is not checked here, so "host:0" and "host:-5" come back as
// numbers and validate_bouncer refuses them.
std::expected<std::optional<std::int32_t>, std::string> address_port(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // "[::1]": the last colon belongs to the bracketed host.
    auto bracket = address.rfind(']');
    if (bracket != std::string_view::npos && bracket > colon) return std::nullopt;
    auto digits = address.substr(colon + 1);
    if (digits.empty()) return std::nullopt;
    std::int32_t port = 0;
    // from_chars stops at the first character that does not fit, so "6697x" parses as 6697 with
    // end short of the text. Comparing end catches that, and ec catches text without a leading
    // number and values too large for 32 bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::unexpected("port \"" + std::string(digits) + "\" is not a number");
    return port;
}

std::int32_t listener_port(const Listener& listener) {
    // A port that does not parse falls back to the default just like an absent one, so this result
    // cannot show a bad address. validate_bouncer calls address_port first for that reason.
    if (auto port = address_port(listener.address); port && *port) return **port;
    if (listener.tls) return listener.websocket ? 443 : 6697;
    return listener.websocket ? 80 : 6667;
}

std::string listener_port_name(std::size_t index) { return "listener-" + std::to_string(index); }

std::vector<ListenerPort> listener_ports(const SojuBouncerSpec& spec) {
    std::vector<ListenerPort> ports;
    for (std::size_t i = 0; i < spec.listeners.size(); ++i) {
        const auto& listener = spec.listeners[i];
        auto port = listener_port(listener);
        bool seen = false;
        // The name keeps the listener's own index, not the entry's, so names can skip numbers:
        // listeners on 6697, 6697 and 6667 give listener-0 and listener-2.
        for (const auto& p : ports) seen = seen || p.port == port;
        if (!seen) ports.push_back(ListenerPort{listener_port_name(i), port, listener.tls});
    }
    return ports;
}

// ---------------------------------------------------------------------------------------
// Validation

namespace {

constexpr std::size_t MAX_LABEL = 63;

// The empty check has to come first, because front() and back() need at least one character.
// "chat-1" passes; "1chat", "chat-" and "Chat" do not.
bool is_dns1035_label(std::string_view name) {
    if (name.empty() || name.size() > MAX_LABEL) return false;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!lower(name.front()) || !(lower(name.back()) || digit(name.back()))) return false;
    for (char c : name)
        if (!lower(c) && !digit(c) && c != '-') return false;
    return true;
}

}  // namespace

// Checks run in a fixed order and stop at the first failure, so the user sees one error at a time,
// naming the field and, for listeners, the index.
std::expected<void, Error> validate_bouncer(const SojuBouncer& bouncer) {
    const auto& name = name_of(bouncer);
    if (!is_dns1035_label(name))
        return std::unexpected(
            Error::missing_field("metadata.name: \"" + name +
                                 "\" cannot name a Service: it must be at most 63 lower-case letters, "
                                 "digits and '-', starting with a letter and ending with a letter or digit"));
    const auto& spec = bouncer.spec;
    // Absent listeners take the default list, so an empty one was written so.
    if (spec.listeners.empty()) return std::unexpected(Error::missing_field("spec.listeners: must name a listener"));
    for (std::size_t i = 0; i < spec.listeners.size(); ++i) {
        const auto& listener = spec.listeners[i];
        auto what = "spec.listeners[" + std::to_string(i) + "].address";
        auto port = address_port(listener.address);
        if (!port) return std::unexpected(Error::missing_field(what + ": " + port.error()));
        // An address without a port skips this check, since its scheme's default is in range.
        if (*port && (**port < 1 || **port > 65535))
            return std::unexpected(
                Error::missing_field(what + ": port " + std::to_string(**port) + " is outside 1-65535"));
        // Compares effective ports, so a tls listener on "host" clashes with a plain one on
        // "host:6697". Two listeners with equal flags on one port pass, and listener_ports merges
        // them. Every address compared here has already passed the port checks above, so
        // listener_port is not hiding a bad number.
        for (std::size_t j = 0; j < i; ++j) {
            const auto& earlier = spec.listeners[j];
            if (listener_port(earlier) != listener_port(listener)) continue;
            if (earlier.tls != listener.tls || earlier.websocket != listener.websocket)
                return std::unexpected(Error::missing_field(what + ": port " + std::to_string(listener_port(listener)) +
                                                            " is already spec.listeners[" + std::to_string(j) +
                                                            "]'s, with other tls or websocket flags"));
        }
    }
    if (spec.tls && spec.tls->dns_names.empty())
        return std::unexpected(Error::missing_field("spec.tls.dns_names: must name at least one DNS name"));
    return {};
}

// ---------------------------------------------------------------------------------------
// Configuration text

std::string scfg_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        // The backslash goes in front of the character it escapes: a"b becomes "a\"b" with its
        // surrounding quotes. Control characters are not handled here; ConfigWriter refuses them
        // before quoting.
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

namespace {

bool has_control_character(std::string_view value) {
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
    // count as below 0x20 and get non-ASCII titles refused.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Appends one directive, refusing a value the format cannot carry. `what` names the
// value for the user; it never repeats the value, which may hold a secret.
class ConfigWriter {
public:
    // Keywords are written bare and unchecked, so they must be fixed words such as "postgres";
    // anything from the spec or a URI belongs in values, which are checked and quoted. The views
    // are read only during the call, so temporaries may be passed.
    std::expected<void, Error> directive(std::string_view name, std::initializer_list<std::string_view> keywords,
                                         std::initializer_list<std::string_view> values, std::string_view what) {
        std::string line(name);
        for (auto k : keywords) {
            line.push_back(' ');
            line.append(k);
        }
        for (auto v : values) {
            if (has_control_character(v))
                return std::unexpected(Error::missing_field(std::string(what) + " holds a control character"));
            line.push_back(' ');
            line += scfg_quote(v);
        }
        // The line is appended only once all its values have passed, so a refused directive leaves
        // no partial line behind.
        text_ += line;
        text_.push_back('\n');
        return {};
    }

    // Moves the text out, so call it once, after the last directive.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Returns the error from the enclosing function when expr fails. The do/while form makes it a
// single statement, so it can follow an if without braces, as the optional directives in
// config_text do.
#define BOUNCER_CHECK(expr)                                                                                           \
    do {                                                                                                              \
        if (auto bouncer_check_ = (expr); !bouncer_check_) return std::unexpected(std::move(bouncer_check_).error()); \
    } while (false)

}  // namespace

// Directives for unset optional fields are left out altogether. The same input gives the same
// text, in the same order, which matters because the text is hashed: reordering directives here
// changes the hash of every bouncer and so restarts its pods.
std::expected<std::string, Error> config_text(const SojuBouncer& bouncer, std::string_view tenant_uri,
                                              const std::optional<std::string>& auth_url) {
    const auto& spec = bouncer.spec;
    ConfigWriter w;
    for (std::size_t i = 0; i < spec.listeners.size(); ++i) {
        const auto& listener = spec.listeners[i];
        auto what = "spec.listeners[" + std::to_string(i) + "].address";
        BOUNCER_CHECK(w.directive("listen", {}, {listener_uri(listener)}, what));
        if (auto port = address_port(listener.address); !port)
            return std::unexpected(Error::missing_field(what + ": " + port.error()));
    }
    BOUNCER_CHECK(w.directive("hostname", {}, {spec.hostname}, "spec.hostname"));
    if (spec.title) BOUNCER_CHECK(w.directive("title", {}, {*spec.title}, "spec.title"));
    if (spec.hostname_cloak)
        BOUNCER_CHECK(w.directive("hostname-cloak", {}, {*spec.hostname_cloak}, "spec.hostname_cloak"));
    if (spec.tls) {
        // These paths lie in the directory where the Deployment mounts the TLS Secret, and tls.crt
        // and tls.key are the entry names of a Kubernetes TLS Secret.
        auto cert = std::string(TLS_DIR) + "/tls.crt";
        auto key = std::string(TLS_DIR) + "/tls.key";
        BOUNCER_CHECK(w.directive("tls", {}, {cert, key}, "tls paths"));
    }
    BOUNCER_CHECK(w.directive("db", {"postgres"}, {tenant_uri}, "the tenant database uri"));
    BOUNCER_CHECK(w.directive("message-store", {"db"}, {}, ""));
    if (auth_url) BOUNCER_CHECK(w.directive("auth", {"oauth2"}, {*auth_url}, "the oauth2 url"));
    return w.take();
}

// A missing entry, one that is not a string and one that is not valid base64 all give the empty
// text, so a caller cannot tell them apart.
std::string config_text_of(const json::object& config_secret) {
    auto* data = config_secret.if_contains("data");
    if (!data || !data->is_object()) return {};
    auto* entry = data->get_object().if_contains(CONFIG_KEY);
    if (!entry || !entry->is_string()) return {};
    return platform::util::base64_decode(entry->get_string()).value_or("");
}

std::string config_hash(std::string_view text) {
    // Changing the keys, the extra byte or the format below gives unchanged text a new hash, which
    // restarts the pods once for nothing.
    platform::util::SipHasher13 hasher(0, 0);
    hasher.write(text);
    hasher.write_u8(0xff);
    // Sixteen digits and the terminating NUL; %016llx pads with zeros, so the length stays fixed
    // for small hashes too.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hasher.finish()));
    return std::string(out, 16);
}

std::expected<json::object, Error> build_configmap(const SojuBouncer& bouncer, std::string_view tenant_uri,
                                                   const std::optional<std::string>& auth_url) {
    // The text is built first, so a value it refuses yields the error and no Secret. Values under
    // a Secret's "data" must be base64, which config_text_of undoes.
    auto text = config_text(bouncer, tenant_uri, auth_url);
    if (!text) return std::unexpected(std::move(text).error());
    // A Secret, not a ConfigMap: the text carries the tenant password and the OAuth2
    // client secret.
    return json::object{
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", to_json(owned_meta(bouncer, config_secret_name(name_of(bouncer))))},
        {"type", "Opaque"},
        {"data", json::object{{CONFIG_KEY, platform::util::base64_encode(*text)}}},
    };
}

}  // namespace bouncer
