#include "platform/web/session.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include "platform/util/base64.hpp"

namespace platform::web {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {
constexpr std::size_t id_bytes = 32;
constexpr std::size_t id_length = 43;  // base64url of 32 bytes, unpadded
constexpr auto sweep_interval = std::chrono::minutes(1);
}  // namespace

std::string new_session_id() {
    unsigned char bytes[id_bytes];
    // As for every secret of this service: no randomness, no id.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool looks_like_session_id(std::string_view text) {
    return text.size() == id_length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

MemorySessionStore::Entry* MemorySessionStore::live(Map& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    if (it->second.expires <= now) {
        map.erase(it);
        return nullptr;
    }
    it->second.expires = now + options_.idle_timeout;
    return &it->second;
}

std::expected<std::string, SessionError> MemorySessionStore::make_room(Map& map) {
    auto now = std::chrono::steady_clock::now();
    if (map.size() >= options_.max_sessions || now - last_sweep_ >= sweep_interval) {
        last_sweep_ = now;
        std::erase_if(map, [now](const auto& kv) { return kv.second.expires <= now; });
    }
    if (map.size() >= options_.max_sessions) return std::unexpected(SessionError{"session store is full"});
    std::string id = new_session_id();
    map.emplace(id, Entry{json::object(), now + options_.idle_timeout});
    return id;
}

awaitable<std::expected<std::optional<json::value>, SessionError>> MemorySessionStore::get(std::string id,
                                                                                          std::string key) {
    auto guard = co_await sessions_.lock();
    Entry* entry = live(*guard, id);
    if (!entry) co_return std::optional<json::value>();
    auto it = entry->data.find(key);
    if (it == entry->data.end()) co_return std::optional<json::value>();
    co_return std::optional<json::value>(it->value());
}

awaitable<std::expected<std::string, SessionError>> MemorySessionStore::insert(std::optional<std::string> id,
                                                                               std::string key, json::value value) {
    auto guard = co_await sessions_.lock();
    Entry* entry = id ? live(*guard, *id) : nullptr;
    std::string effective;
    if (entry) {
        effective = *id;
    } else {
        auto made = make_room(*guard);
        if (!made) co_return std::unexpected(made.error());
        effective = std::move(*made);
        entry = &guard->find(effective)->second;
    }
    entry->data[key] = std::move(value);
    co_return effective;
}

awaitable<std::expected<void, SessionError>> MemorySessionStore::remove(std::string id, std::string key) {
    auto guard = co_await sessions_.lock();
    if (Entry* entry = live(*guard, id)) entry->data.erase(key);
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<void, SessionError>> MemorySessionStore::erase(std::string id) {
    auto guard = co_await sessions_.lock();
    guard->erase(id);
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<std::string, SessionError>> MemorySessionStore::insert_renewing(
    std::optional<std::string> id, std::string key, json::value value) {
    auto guard = co_await sessions_.lock();
    json::object data;
    if (id) {
        if (Entry* entry = live(*guard, *id)) data = std::move(entry->data);
        guard->erase(*id);
    }
    auto made = make_room(*guard);
    if (!made) co_return std::unexpected(made.error());
    Entry& entry = guard->find(*made)->second;
    entry.data = std::move(data);
    entry.data[key] = std::move(value);
    co_return std::move(*made);
}

awaitable<std::optional<json::object>> MemorySessionStore::snapshot(std::string id) {
    auto guard = co_await sessions_.lock();
    Entry* entry = live(*guard, id);
    if (!entry) co_return std::nullopt;
    co_return entry->data;
}

awaitable<std::size_t> MemorySessionStore::size() {
    auto guard = co_await sessions_.lock();
    co_return guard->size();
}

void Session::adopt(std::string id) {
    if (id_ != id) change_ = CookieChange::set;
    id_ = std::move(id);
}

awaitable<std::expected<std::optional<json::value>, SessionError>> Session::get_json(std::string key) {
    if (!id_) co_return std::optional<json::value>();
    co_return co_await store_->get(*id_, std::move(key));
}

awaitable<std::expected<void, SessionError>> Session::insert_json(std::string key, json::value value) {
    auto id = co_await store_->insert(id_, std::move(key), std::move(value));
    if (!id) co_return std::unexpected(id.error());
    adopt(std::move(*id));
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<void, SessionError>> Session::insert_renewing_json(std::string key, json::value value) {
    auto id = co_await store_->insert_renewing(id_, std::move(key), std::move(value));
    if (!id) co_return std::unexpected(id.error());
    adopt(std::move(*id));
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<void, SessionError>> Session::remove(std::string key) {
    if (!id_) co_return std::expected<void, SessionError>{};
    co_return co_await store_->remove(*id_, std::move(key));
}

awaitable<std::expected<void, SessionError>> Session::flush() {
    if (!id_) co_return std::expected<void, SessionError>{};
    std::string id = std::move(*id_);
    id_.reset();
    // The browser forgets the id whatever the store says: the session is over for it.
    change_ = CookieChange::clear;
    co_return co_await store_->erase(std::move(id));
}

}  // namespace platform::web
