/*
 * Turns environment variables into one checked Settings value and renders that value as log
 * fields. read_settings takes the variables one after another and returns at the first bad one, so
 * a caller gets a single error line even when several are wrong. DATABASE_URL comes first because
 * the tenant host and port fall back to what libpq finds in it. The small helpers keep control
 * characters and the database URL's text out of the error lines.
 */
#include "bouncer-operator/src/settings.hpp"

#include <libpq-fe.h>

#include <array>
#include <memory>

#include "bouncer-operator/src/types.hpp"

namespace bouncer {

namespace {

// Compared letter for letter, so "Require" is not accepted.
constexpr std::array SSL_MODES{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::size_t MAX_POOL_SIZE = 1000;
constexpr std::size_t MAX_CONCURRENT = 1000;
constexpr std::size_t MAX_WORKER_THREADS = 64;
constexpr std::uint64_t MAX_ACQUIRE_TIMEOUT_MS = 600'000;

// A value as shown in an error line: quoted, control characters escaped, so that the
// error stays one line.
std::string in_quotes(std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    // Unsigned, because a signed char would make bytes from 0x80 up negative and so less than a
    // space; as it is, UTF-8 text goes through unchanged.
    for (unsigned char c : value) {
        if (c < ' ' || c == 0x7f) {
            out += "\\x";
            // High four bits first, then the low four: a tab, 0x09, comes out as \x09.
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

using platform::util::whole_number;

// A Kubernetes namespace name is a DNS label: 1 to 63 characters, lower-case letters, digits and
// dashes, with no dash at either end. "team-a" passes, "-a" and "Team" do not.
bool is_label(std::string_view text) {
    if (text.empty() || text.size() > 63) return false;
    // Plain range comparisons do not depend on the C locale, as std::isalnum would.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front()) || !alnum(text.back())) return false;
    for (char c : text)
        if (!alnum(c) && c != '-') return false;
    return true;
}

// A host name or address that can stand in a URI's authority as it is.
bool is_plain_host(std::string_view host) {
    // The slash in the list below also refuses a libpq socket folder such as /var/run/postgresql.
    // A comma passes, so read_settings looks for one separately when it takes the host from
    // DATABASE_URL.
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f ||
            std::string_view("/?#@[]%\\\"").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

bool has_blank_or_control(std::string_view text) {
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f) return true;
    return false;
}

// What DATABASE_URL says about where it connects.
struct ServerOfUrl {
    std::string host;  // libpq's "host", else "hostaddr"; may be a list or a socket folder
    std::string port;
};

// Lets libpq split the text, so the URI and the key=value form both work and escapes are decoded
// by libpq's own rules. nullopt means that libpq refused the text; an empty host or port means
// that the text did not give one.
std::optional<ServerOfUrl> parse_database_url(const std::string& url) {
    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.c_str(), &message),
                                                                         &PQconninfoFree);
    // libpq's message can quote parts of the text, password included: not shown.
    if (message) PQfreemem(message);
    if (!options) return std::nullopt;
    ServerOfUrl out;
    std::string hostaddr;
    // The array ends at an entry with a null keyword. Options the text did not set have a null
    // val, since PQconninfoParse fills in neither defaults nor environment values.
    for (auto* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        std::string_view key(o->keyword);
        if (key == "host") out.host = o->val;
        if (key == "hostaddr") hostaddr = o->val;
        if (key == "port") out.port = o->val;
    }
    // Done after the loop so that host wins over hostaddr whichever of them the array lists first.
    if (out.host.empty()) out.host = std::move(hostaddr);
    return out;
}

}  // namespace

// Checks text only and opens no connection, so a well-formed host name that does not exist still
// passes.
std::expected<Settings, std::string> read_settings(const Environment& env) {
    // Unset and empty are the same: a manifest that writes `value: ""` means the default.
    auto get = [&](std::string_view name) { return platform::util::non_empty(env, name); };
    auto fail = [](std::string_view name, std::string_view problem) {
        return std::unexpected(std::string(name) + ": " + std::string(problem));
    };
    // The fallback is returned without a range check, so a default must itself lie between low and
    // high. The given text is quoted in the error, so this is not for variables that hold secrets.
    auto number = [&](std::string_view name, std::uint64_t fallback, std::uint64_t low,
                      std::uint64_t high) -> std::expected<std::uint64_t, std::string> {
        auto text = get(name);
        if (!text) return fallback;
        auto value = whole_number(*text, low, high);
        if (!value)
            return fail(name, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                                  ", not " + in_quotes(*text));
        return *value;
    };

    Settings s;

    auto url = get("DATABASE_URL");
    if (!url) return fail("DATABASE_URL", "required: the administrator connection to the PostgreSQL server");
    auto server = parse_database_url(*url);
    if (!server) return fail("DATABASE_URL", "not a valid PostgreSQL connection URI or key=value string");
    // url is moved from here on; the code below reads server, which holds its own copies.
    s.database_url = std::move(*url);
    // Built from host and port alone, which keeps the user and password out. Host db with port
    // 5433 gives "db:5433", and without a port just "db".
    s.database_server = (server->host.empty() ? std::string("(local socket)") : server->host) +
                        (server->port.empty() ? "" : ":" + server->port);

    if (auto host = get("TENANT_DB_HOST")) {
        if (!is_plain_host(*host)) return fail("TENANT_DB_HOST", "not a host name or address: " + in_quotes(*host));
        s.tenant_db_host = std::move(*host);
    } else if (is_plain_host(server->host) && server->host.find(',') == std::string::npos) {
        // By default the pods use the host the operator uses. A list such as "a,b" or a socket
        // folder goes to the error below, since neither is one TCP host.
        s.tenant_db_host = server->host;
    } else {
        return fail("TENANT_DB_HOST", "required: DATABASE_URL names no single TCP host to take it from");
    }

    // Order of choice: this variable, then the port in DATABASE_URL, then the default that
    // Settings starts with.
    if (auto port = get("TENANT_DB_PORT")) {
        auto value = whole_number(*port, 1, 65535);
        if (!value) return fail("TENANT_DB_PORT", "must be a port number from 1 to 65535, not " + in_quotes(*port));
        s.tenant_db_port = static_cast<std::uint16_t>(*value);
    } else if (!server->port.empty()) {
        // libpq also takes a port list such as "5432,5433", which is no whole number and ends in
        // the error below.
        auto value = whole_number(server->port, 1, 65535);
        if (!value) return fail("TENANT_DB_PORT", "required: DATABASE_URL names no single port to take it from");
        s.tenant_db_port = static_cast<std::uint16_t>(*value);
    }

    s.tenant_db_sslmode = get("TENANT_DB_SSLMODE").value_or(std::string(DEFAULT_DB_SSLMODE));
    bool known_mode = false;
    // The default goes through the same check as a given value.
    for (std::string_view mode : SSL_MODES) known_mode = known_mode || mode == s.tenant_db_sslmode;
    if (!known_mode)
        return fail("TENANT_DB_SSLMODE",
                    "must be one of disable, allow, prefer, require, verify-ca, verify-full, not " +
                        in_quotes(s.tenant_db_sslmode));

    s.bouncer_image = get("BOUNCER_IMAGE").value_or(std::string(DEFAULT_BOUNCER_IMAGE));
    if (has_blank_or_control(s.bouncer_image))
        return fail("BOUNCER_IMAGE", "a container image reference holds no blank: " + in_quotes(s.bouncer_image));

    auto pool = number("DB_POOL_SIZE", DEFAULT_DB_POOL_SIZE, 1, MAX_POOL_SIZE);
    // The error already names its variable, so it is passed on as it is.
    if (!pool) return std::unexpected(pool.error());
    s.db_pool_size = *pool;

    auto timeout = number("DB_ACQUIRE_TIMEOUT_MS", static_cast<std::uint64_t>(DEFAULT_DB_ACQUIRE_TIMEOUT.count()), 1,
                          MAX_ACQUIRE_TIMEOUT_MS);
    if (!timeout) return std::unexpected(timeout.error());
    s.db_acquire_timeout = std::chrono::milliseconds(*timeout);

    if (auto ns = get("WATCH_NAMESPACE")) {
        // Writing "*" for all namespaces is an error here, though describe prints it for the empty
        // value; leave the variable unset instead.
        if (!is_label(*ns)) return fail("WATCH_NAMESPACE", "not a namespace name: " + in_quotes(*ns));
        s.watch_namespace = std::move(*ns);
    }

    // Checked without regard to DB_POOL_SIZE, so raising one does not raise the other.
    auto concurrent = number("MAX_CONCURRENT_RECONCILES", DEFAULT_MAX_CONCURRENT_RECONCILES, 1, MAX_CONCURRENT);
    if (!concurrent) return std::unexpected(concurrent.error());
    s.max_concurrent_reconciles = *concurrent;

    auto threads = number("WORKER_THREADS", DEFAULT_WORKER_THREADS, 1, MAX_WORKER_THREADS);
    if (!threads) return std::unexpected(threads.error());
    s.worker_threads = *threads;

    return s;
}

// A new member of Settings reaches the log only when it is added here by hand.
platform::log::Fields describe(const Settings& s) {
    return {
        {"database", s.database_server},
        {"tenant_db_host", s.tenant_db_host},
        {"tenant_db_port", std::to_string(s.tenant_db_port)},
        {"tenant_db_sslmode", s.tenant_db_sslmode},
        {"bouncer_image", s.bouncer_image},
        {"db_pool_size", std::to_string(s.db_pool_size)},
        {"db_acquire_timeout_ms", std::to_string(s.db_acquire_timeout.count())},
        // "*" is no namespace name, so it cannot be mistaken for one.
        {"watch_namespace", s.watch_namespace.empty() ? "*" : s.watch_namespace},
        {"max_concurrent_reconciles", std::to_string(s.max_concurrent_reconciles)},
        {"worker_threads", std::to_string(s.worker_threads)},
    };
}

}  // namespace bouncer
