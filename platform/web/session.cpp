/*
 * Keeps web sessions in memory and ties one request to one of them. A Session holds at most an id
 * and forwards its work to the store; after a write it compares the id that comes back with its
 * own to decide what the cookie needs. Each store operation takes the lock first, so the private
 * helpers, which get the index by reference, run with it held. An entry lives in a map by id and
 * has rows in one or two ordered sets, which must change together with its expiry.
 */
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

// Expiry takes effect here: an expired entry, one whose expiry equals now included, is dropped on
// the way and reported as absent. The pointer is good until the entry is erased, so callers use it
// only under the lock.
MemorySessionStore::Entry* MemorySessionStore::live(Index& index, const std::string& id, TimePoint now) {
    auto it = index.entries.find(id);
    if (it == index.entries.end()) return nullptr;
    Entry& entry = it->second;
    if (entry.expires <= now) {
        drop(index, id);
        return nullptr;
    }
    // Reads push out only signed-in sessions. With an idle time of 1000 s the push waits until
    // less than 900 s remain, that is until more than 100 s have passed since the last one.
    if (entry.signed_in && renewal_due(entry.expires, now, options_.lifetimes.idle))
        set_expiry(index, id, entry, now + options_.lifetimes.idle);
    return &entry;
}

void MemorySessionStore::set_expiry(Index& index, const std::string& id, Entry& entry, TimePoint expires) {
    // The rows are keyed by the old expiry, so they go before the field is overwritten; afterwards
    // they could not be found. Erasing from pending does nothing for an entry without a row there.
    index.by_expiry.erase({entry.expires, id});
    index.pending.erase({entry.expires, id});
    entry.expires = expires;
    index.by_expiry.emplace(expires, id);
    if (!entry.signed_in) index.pending.emplace(expires, id);
}

// An unknown id is a no-op, so callers need not check first. The map entry goes last because its
// expiry is part of the key of both rows.
void MemorySessionStore::drop(Index& index, const std::string& id) {
    auto it = index.entries.find(id);
    if (it == index.entries.end()) return;
    index.by_expiry.erase({it->second.expires, id});
    index.pending.erase({it->second.expires, id});
    index.entries.erase(it);
}

std::expected<std::string, SessionError> MemorySessionStore::create(Index& index, TimePoint now) {
    // A few expired sessions go with every new one, so they never pile up, yet no
    // insert walks the whole store.
    constexpr int expired_per_insert = 8;
    for (int i = 0; i < expired_per_insert && !index.by_expiry.empty() && index.by_expiry.begin()->first <= now; ++i) {
        // A copy, because drop erases the set row this string sits in and goes on using the id.
        std::string id = index.by_expiry.begin()->second;
        drop(index, id);
    }
    // The store never holds more than max_sessions, so there is room already if the loop above
    // dropped anything. Otherwise the pending session with the nearest expiry gives way.
    if (index.entries.size() >= options_.max_sessions) {
        if (index.pending.empty()) return std::unexpected(SessionError{"session store is full"});
        std::string oldest = index.pending.begin()->second;
        drop(index, oldest);
    }
    std::string id = new_session_id();
    auto [it, inserted] = index.entries.emplace(id, Entry{});
    (void)inserted;
    it->second.expires = now + options_.lifetimes.pending;
    index.by_expiry.emplace(it->second.expires, id);
    index.pending.emplace(it->second.expires, id);
    return id;
}

awaitable<std::expected<std::optional<json::value>, SessionError>> MemorySessionStore::get(std::string id,
                                                                                           std::string key) {
    auto guard = co_await sessions_.lock();
    Entry* entry = live(*guard, id, options_.clock());
    if (!entry) co_return std::optional<json::value>();
    auto it = entry->data.find(key);
    if (it == entry->data.end()) co_return std::optional<json::value>();
    co_return std::optional<json::value>(it->value());
}

awaitable<std::expected<std::string, SessionError>> MemorySessionStore::insert(std::optional<std::string> id,
                                                                               json::object values) {
    auto guard = co_await sessions_.lock();
    const auto now = options_.clock();
    // An unknown id and an expired one both give null here, and both lead to a new session under a
    // new id.
    Entry* entry = id ? live(*guard, *id, now) : nullptr;
    std::string effective;
    if (entry) {
        effective = *id;
        // A write is a use: a pending session lives on from its latest sign-in start.
        set_expiry(*guard, effective, *entry,
                   now + (entry->signed_in ? options_.lifetimes.idle : options_.lifetimes.pending));
    } else {
        auto made = create(*guard, now);
        if (!made) co_return std::unexpected(made.error());
        effective = std::move(*made);
        entry = &guard->entries.find(effective)->second;
    }
    for (auto& member : values) entry->data[member.key()] = std::move(member.value());
    co_return effective;
}

awaitable<std::expected<void, SessionError>> MemorySessionStore::remove(std::string id, std::string key) {
    auto guard = co_await sessions_.lock();
    if (Entry* entry = live(*guard, id, options_.clock())) entry->data.erase(key);
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<void, SessionError>> MemorySessionStore::erase(std::string id) {
    auto guard = co_await sessions_.lock();
    drop(*guard, id);
    co_return std::expected<void, SessionError>{};
}

awaitable<std::expected<std::string, SessionError>> MemorySessionStore::insert_renewing(std::optional<std::string> id,
                                                                                        std::string key,
                                                                                        json::value value) {
    auto guard = co_await sessions_.lock();
    const auto now = options_.clock();
    json::object data;
    if (id) {
        // The data is moved out before drop destroys the entry. Dropping before create also frees
        // a place, so a full store cannot refuse to renew a live session. If live found nothing,
        // the drop does nothing and data stays empty.
        if (Entry* entry = live(*guard, *id, now)) data = std::move(entry->data);
        drop(*guard, *id);
    }
    auto made = create(*guard, now);
    if (!made) co_return std::unexpected(made.error());
    auto it = guard->entries.find(*made);
    Entry& entry = it->second;
    entry.data = std::move(data);
    entry.data[key] = std::move(value);
    // Set before set_expiry, which then removes the pending row made by create and adds none, so
    // new visitors can no longer push this session out.
    entry.signed_in = true;
    set_expiry(*guard, *made, entry, now + options_.lifetimes.idle);
    co_return std::move(*made);
}

awaitable<std::optional<json::object>> MemorySessionStore::snapshot(std::string id) {
    auto guard = co_await sessions_.lock();
    Entry* entry = live(*guard, id, options_.clock());
    if (!entry) co_return std::nullopt;
    co_return entry->data;
}

awaitable<std::size_t> MemorySessionStore::size() {
    auto guard = co_await sessions_.lock();
    // Expired entries that nothing has dropped yet are counted too.
    co_return guard->entries.size();
}

void Session::adopt(std::string id) {
    // An absent id differs from every id, so the first insert sets the cookie, and so does an
    // insert after flush in the same request, replacing clear. An unchanged id leaves an earlier
    // change standing.
    if (id_ != id) change_ = CookieChange::set;
    id_ = std::move(id);
}

awaitable<std::expected<std::optional<json::value>, SessionError>> Session::get_json(std::string key) {
    if (!id_) co_return std::optional<json::value>();
    co_return co_await store_->get(*id_, std::move(key));
}

awaitable<std::expected<void, SessionError>> Session::insert_json(std::string key, json::value value) {
    json::object values;
    values[key] = std::move(value);
    co_return co_await insert_object(std::move(values));
}

awaitable<std::expected<void, SessionError>> Session::insert_object(json::object values) {
    // The store gets a copy of id_, so a failed write leaves this session's id and cookie change
    // as they were.
    auto id = co_await store_->insert(id_, std::move(values));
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
    // Moving the string out leaves the optional engaged, so it has to be reset as well.
    id_.reset();
    // The browser forgets the id whatever the store says: the session is over for it.
    change_ = CookieChange::clear;
    co_return co_await store_->erase(std::move(id));
}

}  // namespace platform::web
