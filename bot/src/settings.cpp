/*
 * Turns environment variables into one checked Settings value, or into a one-line error that names
 * the variable at fault. The small readers at the top look up one name, hand back the given
 * fallback when it has no value, and check the text when it has one. settings_from_env calls them
 * in a fixed order and returns at the first error, so a caller never receives a half-filled
 * Settings. Many fallbacks are the defaults already held by the Settings fields. describe() turns
 * the finished value into log fields.
 */
#include "bot/src/settings.hpp"

#include <limits>

#include <boost/asio/ip/address.hpp>

#include "bot/src/routes/auth.hpp"
#include "platform/url/url.hpp"

namespace bot {

namespace {

using platform::util::non_empty;

constexpr std::string_view memory_limit_setting = "BOT_LUA_MEMORY_LIMIT_BYTES";
constexpr std::string_view instruction_budget_setting = "BOT_LUA_INSTRUCTION_BUDGET";
constexpr std::string_view http_timeout_setting = "BOT_HTTP_TIMEOUT_MS";
constexpr std::string_view http_allow_private_setting = "BOT_HTTP_ALLOW_PRIVATE_ADDRESSES";
constexpr std::string_view irc_burst_setting = "BOT_IRC_BURST_LINES";
constexpr std::string_view irc_interval_setting = "BOT_IRC_LINE_INTERVAL_MS";

// There is no fallback here: a name without a value becomes the error "X is not set", which
// settings_from_env passes on unchanged.
std::expected<std::string, std::string> required(const Environment& env, std::string_view name) {
    auto value = non_empty(env, name);
    if (!value) return std::unexpected(std::string(name) + " is not set");
    return std::move(*value);
}

// The fallback is returned without a range check; only a given text has to parse and lie between
// min and max. Both bounds are values of T, so the final cast loses nothing.
template <class T>
std::expected<T, std::string> number(const Environment& env, std::string_view name, T fallback, T min, T max) {
    auto text = non_empty(env, name);
    if (!text) return fallback;
    auto value = platform::util::whole_number(*text, min, max);
    if (!value)
        return std::unexpected(std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max));
    return static_cast<T>(*value);
}

// Seconds, or a whole number followed by s, m or h ("600", "10m", "24h").
std::expected<std::chrono::seconds, std::string> duration(const Environment& env, std::string_view name,
                                                          std::chrono::seconds fallback) {
    auto text = non_empty(env, name);
    if (!text) return fallback;
    std::string_view digits = *text;
    std::uint64_t unit = 1;
    // back() needs at least one character, so this relies on non_empty giving no empty text. "10m"
    // becomes the digits "10" with unit 60, and "600" keeps unit 1. "1d" reaches the default with
    // its letter still attached, and whole_number then refuses it.
    switch (digits.back()) {
    case 's':
        unit = 1;
        digits.remove_suffix(1);
        break;
    case 'm':
        unit = 60;
        digits.remove_suffix(1);
        break;
    case 'h':
        unit = 3600;
        digits.remove_suffix(1);
        break;
    default:
        break;
    }
    // A year at most: beyond that a session is not idle any more, it is forgotten.
    constexpr std::uint64_t max_seconds = 366ULL * 24 * 3600;
    // The limit is divided by the unit before parsing, so the product below can neither overflow
    // nor exceed 366 days: of 31622400 seconds, 527040 remain as the limit for m and 8784 for h. A
    // lone "m" has no digits left and is refused here.
    auto value = platform::util::whole_number(digits, 1, max_seconds / unit);
    if (!value)
        return std::unexpected(
            std::string(name) +
            " must be a whole number of seconds, or of minutes or hours with m or h, from 1s to 366 days");
    return std::chrono::seconds(*value * unit);
}

// Only these exact lower-case spellings count. "TRUE" or "maybe" is an error, not a silent false
// or the fallback.
std::expected<bool, std::string> flag(const Environment& env, std::string_view name, bool fallback) {
    auto text = non_empty(env, name);
    if (!text) return fallback;
    if (*text == "1" || *text == "true" || *text == "yes") return true;
    if (*text == "0" || *text == "false" || *text == "no") return false;
    return std::unexpected(std::string(name) + " must be true or false");
}

bool is_web_url(std::string_view text) {
    auto url = platform::url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https") && url->username().empty() &&
           url->password().empty();
}

// Writes a form that duration() can read back: 24 hours come out as "86400s".
std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

std::expected<Settings, std::string> settings_from_env(const Environment& env) {
    Settings s;
    // Assigns the field only on success; otherwise the field stays as it was and the error from
    // required() goes to the caller.
    auto take = [&](std::string& field, std::string_view name) -> std::expected<void, std::string> {
        auto value = required(env, name);
        if (!value) return std::unexpected(value.error());
        field = std::move(*value);
        return {};
    };
    // The pairs hold pointers, so the loop writes straight into s. Their order decides which name
    // is reported when several are missing.
    for (auto [field, name] :
         {std::pair{&s.oidc.issuer_url, "OIDC_ISSUER_URL"}, std::pair{&s.oidc.client_id, "OIDC_CLIENT_ID"},
          std::pair{&s.oidc.client_secret, "OIDC_CLIENT_SECRET"}, std::pair{&s.oidc.redirect_url, "OIDC_REDIRECT_URL"},
          std::pair{&s.database_url, "DATABASE_URL"}}) {
        if (auto ok = take(*field, name); !ok) return std::unexpected(ok.error());
    }
    if (!is_web_url(s.oidc.issuer_url)) return std::unexpected("OIDC_ISSUER_URL must be an http or https URL");
    if (!is_web_url(s.oidc.redirect_url)) return std::unexpected("OIDC_REDIRECT_URL must be an http or https URL");
    // Only the error matters here; the path itself is not kept. A path that the program's own
    // routes already use, such as /auth/login or /my, is refused.
    if (auto path = routes::callback_path(s.oidc.redirect_url); !path)
        return std::unexpected("OIDC_REDIRECT_URL: " + path.error());

    auto base = required(env, "PUBLIC_BASE_URL");
    if (!base) return std::unexpected(base.error());
    auto parsed = platform::url::parse(*base);
    if (!parsed || !is_web_url(*base) || parsed->pathname() != "/" || !parsed->search().empty() ||
        !parsed->hash().empty() || base->find('?') != std::string::npos || base->find('#') != std::string::npos)
        return std::unexpected("PUBLIC_BASE_URL must be an origin such as https://bots.example");
    s.public_base_url = parsed->origin();

    s.alert_bot_id = non_empty(env, "ALERT_BOT_ID");
    s.alert_channel = non_empty(env, "ALERT_CHANNEL");
    if (auto address = non_empty(env, "BOT_LISTEN_ADDRESS")) {
        // With an error_code, make_address reports a bad text instead of throwing. The parsed
        // address is discarded and the field keeps the text as given.
        boost::system::error_code ec;
        boost::asio::ip::make_address(*address, ec);
        if (ec) return std::unexpected("BOT_LISTEN_ADDRESS must be an IP address such as 0.0.0.0 or ::1");
        s.listen_address = *address;
    }
    // The upper bound of 65535 is what makes the narrowing to 16 bits below lossless.
    auto port = number<unsigned>(env, "BOT_LISTEN_PORT", 8080, 0, 65535);
    if (!port) return std::unexpected(port.error());
    s.listen_port = static_cast<std::uint16_t>(*port);
    // 0 is the fallback and also a legal input; it stays 0 in the settings, and describe() shows
    // it as "per core".
    auto threads = number<unsigned>(env, "BOT_WORKER_THREADS", 0, 0, 256);
    if (!threads) return std::unexpected(threads.error());
    s.worker_threads = *threads;

    // Without a value the field keeps its default, postgres. The match is exact, so "Postgres" is
    // an error.
    if (auto store = non_empty(env, "BOT_SESSION_STORE")) {
        if (*store == "postgres")
            s.session_store = SessionStoreKind::postgres;
        else if (*store == "memory")
            s.session_store = SessionStoreKind::memory;
        else
            return std::unexpected("BOT_SESSION_STORE must be postgres or memory");
    }
    // The current field value is the fallback, so the default lives only in SessionLifetimes and
    // an unset variable writes it back unchanged.
    auto idle = duration(env, "BOT_SESSION_IDLE_TIMEOUT", s.session_lifetimes.idle);
    if (!idle) return std::unexpected(idle.error());
    s.session_lifetimes.idle = *idle;
    auto pending = duration(env, "BOT_PENDING_SESSION_TIMEOUT", s.session_lifetimes.pending);
    if (!pending) return std::unexpected(pending.error());
    s.session_lifetimes.pending = *pending;
    auto connections = number<std::size_t>(env, "BOT_MAX_CONNECTIONS", s.max_connections, 1, 1'000'000);
    if (!connections) return std::unexpected(connections.error());
    s.max_connections = *connections;

    // The full range of the type: for the two Lua limits only text that is not a whole number, or
    // does not fit 64 bits, is refused. 0 is accepted for both.
    constexpr auto any = std::numeric_limits<std::uint64_t>::max();
    auto memory = number<std::uint64_t>(env, memory_limit_setting, s.runtime.memory_limit_bytes, 0, any);
    if (!memory) return std::unexpected(memory.error());
    s.runtime.memory_limit_bytes = static_cast<std::size_t>(*memory);
    auto budget = number<std::uint64_t>(env, instruction_budget_setting, s.runtime.instruction_budget, 0, any);
    if (!budget) return std::unexpected(budget.error());
    s.runtime.instruction_budget = *budget;
    // A day at most: a fetch that takes longer has failed.
    auto timeout = number<std::int64_t>(env, http_timeout_setting, s.http.timeout.count(), 1, 86'400'000);
    if (!timeout) return std::unexpected(timeout.error());
    s.http.timeout = std::chrono::milliseconds(*timeout);
    auto allow_private = flag(env, http_allow_private_setting, s.http.allow_private_addresses);
    if (!allow_private) return std::unexpected(allow_private.error());
    s.http.allow_private_addresses = *allow_private;

    // At least one line is required, while the interval below may be 0.
    auto burst = number<std::size_t>(env, irc_burst_setting, s.irc_pacing.burst_lines, 1, 1000);
    if (!burst) return std::unexpected(burst.error());
    s.irc_pacing.burst_lines = *burst;
    // An hour at most: slower than that a bot cannot hold a conversation.
    auto interval = number<std::int64_t>(env, irc_interval_setting, s.irc_pacing.line_interval.count(), 0, 3'600'000);
    if (!interval) return std::unexpected(interval.error());
    s.irc_pacing.line_interval = std::chrono::milliseconds(*interval);
    return s;
}

platform::log::Fields describe(const Settings& s) {
    platform::log::Fields out = {
        {"oidc_issuer_url", s.oidc.issuer_url},
        {"oidc_client_id", s.oidc.client_id},
        {"oidc_redirect_url", s.oidc.redirect_url},
        {"public_base_url", s.public_base_url},
        {"listen_address", s.listen_address},
        {"listen_port", std::to_string(s.listen_port)},
        {"worker_threads", s.worker_threads == 0 ? "per core" : std::to_string(s.worker_threads)},
        {"session_store", s.session_store == SessionStoreKind::postgres ? "postgres" : "memory"},
        {"session_idle_timeout", seconds_text(s.session_lifetimes.idle)},
        {"pending_session_timeout", seconds_text(s.session_lifetimes.pending)},
        {"max_connections", std::to_string(s.max_connections)},
        {"lua_memory_limit_bytes", std::to_string(s.runtime.memory_limit_bytes)},
        {"lua_instruction_budget", std::to_string(s.runtime.instruction_budget)},
        {"http_timeout_ms", std::to_string(s.http.timeout.count())},
        {"http_allow_private_addresses", s.http.allow_private_addresses ? "true" : "false"},
        {"irc_burst_lines", std::to_string(s.irc_pacing.burst_lines)},
        {"irc_line_interval_ms", std::to_string(s.irc_pacing.line_interval.count())},
    };
    // These two appear only when set, so a log without them means they were not configured.
    if (s.alert_bot_id) out.emplace_back("alert_bot_id", *s.alert_bot_id);
    if (s.alert_channel) out.emplace_back("alert_channel", *s.alert_channel);
    return out;
}

}  // namespace bot
