#pragma once
// The script's key-value store: text keys to text values kept in the bot key-value
// table, always under the object's own bot id. Every method suspends the script
// until the database has answered; a database failure is raised with the database
// error's own text.

#include <string>

#include "bot/src/lua/runtime.hpp"
#include "platform/pg/pool.hpp"

namespace bot {

struct KvApi {
    platform::pg::Pool db;
    std::string bot_id;
};

// Installs a KvApi as the script's global "kv".
HostInstaller kv_api_installer(platform::pg::Pool db, std::string bot_id);

}  // namespace bot
