#pragma once
// The web side's shared state, built once at start-up and then only read.

#include <memory>
#include <optional>
#include <string>

#include "bot/src/manager.hpp"
#include "common/src/auth.hpp"
#include "platform/oidc/client.hpp"
#include "platform/pg/pool.hpp"
#include "platform/web/session.hpp"

namespace bot {

struct AppState {
    platform::pg::Pool db;
    common::OidcConfig oidc;
    platform::oidc::Client oidc_client;
    std::shared_ptr<BotManager> bot_manager;
    std::optional<std::string> alert_bot_id;
    std::optional<std::string> alert_channel;
    // The service's public origin ("https://bots.example"); sign-out falls back to it
    // when the redirect URL gives no origin.
    std::string public_base_url;
};

}  // namespace bot

// Signed-in users travel in the session in the shared JSON form of UserClaims.
template <>
struct platform::web::SessionCodec<common::UserClaims> {
    static boost::json::value encode(const common::UserClaims& claims) { return common::to_json(claims); }
    static std::expected<common::UserClaims, std::string> decode(const boost::json::value& json) {
        auto claims = common::user_claims_from_json(json);
        if (!claims) return std::unexpected(claims.error().message);
        return std::move(*claims);
    }
};
