#include "bot/src/settings.hpp"

#include "bot/src/routes/auth.hpp"
#include "platform/url/url.hpp"

namespace bot {

namespace {

using platform::util::non_empty;

std::expected<std::string, std::string> required(const Environment& env, std::string_view name) {
    auto value = non_empty(env, name);
    if (!value) return std::unexpected(std::string(name) + " is not set");
    return std::move(*value);
}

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

bool is_web_url(std::string_view text) {
    auto url = platform::url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https") && url->username().empty() &&
           url->password().empty();
}

}  // namespace

std::expected<Settings, std::string> settings_from_env(const Environment& env) {
    Settings s;
    auto take = [&](std::string& field, std::string_view name) -> std::expected<void, std::string> {
        auto value = required(env, name);
        if (!value) return std::unexpected(value.error());
        field = std::move(*value);
        return {};
    };
    for (auto [field, name] : {std::pair{&s.oidc.issuer_url, "OIDC_ISSUER_URL"},
                               std::pair{&s.oidc.client_id, "OIDC_CLIENT_ID"},
                               std::pair{&s.oidc.client_secret, "OIDC_CLIENT_SECRET"},
                               std::pair{&s.oidc.redirect_url, "OIDC_REDIRECT_URL"},
                               std::pair{&s.database_url, "DATABASE_URL"}}) {
        if (auto ok = take(*field, name); !ok) return std::unexpected(ok.error());
    }
    if (!is_web_url(s.oidc.issuer_url)) return std::unexpected("OIDC_ISSUER_URL must be an http or https URL");
    if (!is_web_url(s.oidc.redirect_url)) return std::unexpected("OIDC_REDIRECT_URL must be an http or https URL");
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
    if (auto address = non_empty(env, "BOT_LISTEN_ADDRESS")) s.listen_address = *address;
    auto port = number<unsigned>(env, "BOT_LISTEN_PORT", 8080, 0, 65535);
    if (!port) return std::unexpected(port.error());
    s.listen_port = static_cast<std::uint16_t>(*port);
    auto threads = number<unsigned>(env, "BOT_WORKER_THREADS", 0, 0, 256);
    if (!threads) return std::unexpected(threads.error());
    s.worker_threads = *threads;
    return s;
}

}  // namespace bot
