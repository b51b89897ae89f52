#pragma once
// The bot program's settings, read from the environment once at start-up, in this one
// place, and handed down from main: a setting that is missing or malformed stops the
// program before it connects anywhere.
//
// A new setting: a field here (with its default), its reading in settings_from_env,
// its entry in describe() unless it is a secret, and its row in the README.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bot/src/irc/connection.hpp"
#include "bot/src/lua/api/http.hpp"
#include "bot/src/lua/runtime.hpp"
#include "common/src/auth.hpp"
#include "platform/log/log.hpp"
#include "platform/util/env.hpp"
#include "platform/web/session.hpp"

namespace bot {

enum class SessionStoreKind {
    postgres,  // the program's store: sessions outlive restarts and are shared by replicas
    memory,    // for tests and local use: a restart signs everyone out
};

struct Settings {
    common::OidcConfig oidc;
    std::string public_base_url;  // normalised origin, no trailing "/"
    std::optional<std::string> alert_bot_id;
    std::optional<std::string> alert_channel;
    std::string database_url;
    std::string listen_address = "0.0.0.0";  // an IP address
    std::uint16_t listen_port = 8080;
    unsigned worker_threads = 0;  // 0: one per core

    SessionStoreKind session_store = SessionStoreKind::postgres;
    platform::web::SessionLifetimes session_lifetimes;
    std::size_t max_connections = 1000;

    RuntimeOptions runtime;
    HttpApiOptions http;
    irc::PacingOptions irc_pacing;
};

using platform::util::Environment;
using platform::util::process_environment;

// A missing or malformed setting gives one line naming it.
std::expected<Settings, std::string> settings_from_env(const Environment& env);

// The effective settings as log fields; secrets (the client secret, the database URL
// with its password) are left out.
platform::log::Fields describe(const Settings& settings);

}  // namespace bot
