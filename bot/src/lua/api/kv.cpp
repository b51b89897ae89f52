#include "bot/src/lua/api/kv.hpp"

#include <utility>
#include <vector>

#include "bot/src/db.hpp"
#include "platform/lua/host.hpp"

namespace bot {

namespace {

namespace lua = platform::lua;
using boost::asio::awaitable;

constexpr const char* kv_global = "kv";

void push_text(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

awaitable<lua::AsyncResult> get_op(std::shared_ptr<KvApi> self, std::string key) {
    auto row = co_await kv_get(self->db, self->bot_id, std::move(key));
    if (!row) co_return std::unexpected(std::move(row.error().message));
    std::optional<std::string> value;
    if (*row) value = std::move((*row)->value);
    co_return lua::Push([value = std::move(value)](lua_State* L) {
        if (value)
            push_text(L, *value);
        else
            lua_pushnil(L);
        return 1;
    });
}

awaitable<lua::AsyncResult> set_op(std::shared_ptr<KvApi> self, std::string key, std::string value) {
    auto done = co_await kv_set(self->db, self->bot_id, std::move(key), std::move(value));
    if (!done) co_return std::unexpected(std::move(done.error().message));
    co_return lua::Push{};
}

awaitable<lua::AsyncResult> delete_op(std::shared_ptr<KvApi> self, std::string key) {
    auto done = co_await kv_delete(self->db, self->bot_id, std::move(key));
    if (!done) co_return std::unexpected(std::move(done.error().message));
    co_return lua::Push{};
}

awaitable<lua::AsyncResult> list_op(std::shared_ptr<KvApi> self) {
    auto rows = co_await kv_list(self->db, self->bot_id);
    if (!rows) co_return std::unexpected(std::move(rows.error().message));
    // The table is built only once every row is in, so the script never sees part of it.
    // A Lua error here (memory) reaches the script as the runtime raises it.
    co_return lua::Push([rows = std::move(*rows)](lua_State* L) {
        lua_createtable(L, 0, static_cast<int>(rows.size()));
        for (const BotKv& row : rows) {
            push_text(L, row.key);
            push_text(L, row.value);
            lua_rawset(L, -3);  // a later equal key replaces the earlier value
        }
        return 1;
    });
}

lua::Operation get(const std::shared_ptr<KvApi>& self, lua::Args& args) { return get_op(self, args.string(1)); }

lua::Operation set(const std::shared_ptr<KvApi>& self, lua::Args& args) {
    std::string key = args.string(1);
    std::string value = args.string(2);
    return set_op(self, std::move(key), std::move(value));
}

lua::Operation del(const std::shared_ptr<KvApi>& self, lua::Args& args) { return delete_op(self, args.string(1)); }

lua::Operation list(const std::shared_ptr<KvApi>& self, lua::Args&) { return list_op(self); }

const lua::Class<KvApi>& kv_class() {
    static const lua::Class<KvApi> cls = [] {
        lua::Class<KvApi> c("KvApi");
        c.async_method("get", &get).async_method("set", &set).async_method("delete", &del).async_method("list", &list);
        return c;
    }();
    return cls;
}

}  // namespace

HostInstaller kv_api_installer(platform::pg::Pool db, std::string bot_id) {
    return [db = std::move(db), bot_id = std::move(bot_id)](lua::State& state) {
        return lua::set_global(state, kv_class(), std::make_shared<KvApi>(KvApi{db, bot_id}), kv_global);
    };
}

}  // namespace bot
