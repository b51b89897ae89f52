#pragma once
// The bot program's settings, read from the environment once at start-up.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/auth.hpp"
#include "platform/util/env.hpp"

namespace bot {

struct Settings {
    common::OidcConfig oidc;
    std::string public_base_url;  // normalised origin, no trailing "/"
    std::optional<std::string> alert_bot_id;
    std::optional<std::string> alert_channel;
    std::string database_url;
    std::string listen_address = "0.0.0.0";
    std::uint16_t listen_port = 8080;
    unsigned worker_threads = 0;  // 0: one per core
};

// Looks a variable up; unset gives nullopt. Tests pass their own.
using platform::util::Environment;
using platform::util::process_environment;

// A missing or malformed setting gives one line naming it.
std::expected<Settings, std::string> settings_from_env(const Environment& env);

}  // namespace bot
