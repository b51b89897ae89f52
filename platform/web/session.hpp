#pragma once
// Server-side sessions.
//
// The browser holds only an opaque session id in a cookie (32 bytes from the CSPRNG,
// base64url); the data stays on the server as a JSON object per session, in a
// SessionStore. Every operation of a Session is one operation of the store, so two
// requests of the same browser never lose each other's writes.
//
// A session comes into being at its first insert; a request that presents an id the
// store does not know gets a fresh id of the store's choosing (a browser cannot pick
// its own id). insert_renewing gives the session a new id together with the write,
// for the moment a user signs in, so an id known before sign-in is worthless after.
//
// Two lifetimes: a session starts out pending (an anonymous visitor's, holding at
// most a sign-in in progress) and lives `pending` from its last write; once renewed it
// is signed in and lives until `idle` has passed without a use. An expired session is
// never read back, whether or not its data has been removed yet.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "platform/async/mutex.hpp"

namespace platform::web {

struct SessionError {
    std::string message;  // display text
    const std::string& text() const { return message; }
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
inline Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

struct SessionLifetimes {
    std::chrono::seconds pending{std::chrono::minutes(10)};
    std::chrono::seconds idle{std::chrono::hours(24)};
};

// Whether a signed-in session in use should have its expiry pushed out now. Only once
// a tenth of the idle window has passed since the last push, so that reading a
// session does not cost a write each time; a session thus ends after between 0.9 and
// 1 times the idle time without use.
inline bool renewal_due(std::chrono::system_clock::time_point expires, std::chrono::system_clock::time_point now,
                        std::chrono::seconds idle) {
    return expires - now < idle - idle / 10;
}

// Where session data lives. Every member is one atomic step.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    // The value under key, or none when the session or the key does not exist.
    virtual boost::asio::awaitable<std::expected<std::optional<boost::json::value>, SessionError>> get(
        std::string id, std::string key) = 0;
    // Writes every member of `values` in session `id`, or in a new pending session when
    // id is absent or unknown; gives the id the data now lives under.
    virtual boost::asio::awaitable<std::expected<std::string, SessionError>> insert(std::optional<std::string> id,
                                                                                    boost::json::object values) = 0;
    virtual boost::asio::awaitable<std::expected<void, SessionError>> remove(std::string id, std::string key) = 0;
    // Drops the whole session.
    virtual boost::asio::awaitable<std::expected<void, SessionError>> erase(std::string id) = 0;
    // Moves the session's data (if any) under a new id, writes key there and makes the
    // session a signed-in one; gives the new id.
    virtual boost::asio::awaitable<std::expected<std::string, SessionError>> insert_renewing(
        std::optional<std::string> id, std::string key, boost::json::value value) = 0;
};

struct MemoryStoreOptions {
    SessionLifetimes lifetimes;
    // Most sessions held at once. A new session beyond it takes the place of the
    // oldest pending one, so anonymous visitors can crowd out only each other; only a
    // store full of signed-in sessions refuses a new one.
    std::size_t max_sessions = 100000;
    Clock clock = system_clock();
};

// Sessions in process memory, behind an asynchronous mutex: for tests and local use.
// They end with the process. Every operation costs O(log n), the store being full
// included.
class MemorySessionStore final : public SessionStore {
public:
    explicit MemorySessionStore(MemoryStoreOptions options = {}) : options_(std::move(options)) {}

    boost::asio::awaitable<std::expected<std::optional<boost::json::value>, SessionError>> get(
        std::string id, std::string key) override;
    boost::asio::awaitable<std::expected<std::string, SessionError>> insert(std::optional<std::string> id,
                                                                            boost::json::object values) override;
    boost::asio::awaitable<std::expected<void, SessionError>> remove(std::string id, std::string key) override;
    boost::asio::awaitable<std::expected<void, SessionError>> erase(std::string id) override;
    boost::asio::awaitable<std::expected<std::string, SessionError>> insert_renewing(std::optional<std::string> id,
                                                                                     std::string key,
                                                                                     boost::json::value value) override;

    // For tests and diagnostics: a copy of a session's data.
    boost::asio::awaitable<std::optional<boost::json::object>> snapshot(std::string id);
    boost::asio::awaitable<std::size_t> size();

private:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Entry {
        boost::json::object data;
        TimePoint expires;
        bool signed_in = false;
    };
    // Every session by id, and two orders over them: all by expiry (to drop expired
    // ones a few at a time) and the pending ones by expiry (the oldest goes first when
    // the store is full).
    struct Index {
        std::unordered_map<std::string, Entry> entries;
        std::set<std::pair<TimePoint, std::string>> by_expiry;
        std::set<std::pair<TimePoint, std::string>> pending;
    };
    Entry* live(Index& index, const std::string& id, TimePoint now);
    void set_expiry(Index& index, const std::string& id, Entry& entry, TimePoint expires);
    void drop(Index& index, const std::string& id);
    std::expected<std::string, SessionError> create(Index& index, TimePoint now);

    MemoryStoreOptions options_;
    async::Mutex<Index> sessions_;
};

// A fresh session id: 256 bits from the CSPRNG, base64url without padding.
std::string new_session_id();
// Whether a text has the form of a session id (so junk cookies never reach a store).
bool looks_like_session_id(std::string_view text);

// How a value travels as JSON in a session. The default uses Boost.JSON's
// conversions; specialise it for a type with conversions of its own.
template <class T>
struct SessionCodec {
    static boost::json::value encode(const T& value) { return boost::json::value_from(value); }
    static std::expected<T, std::string> decode(const boost::json::value& json) {
        auto result = boost::json::try_value_to<T>(json);
        if (!result) return std::unexpected(result.error().message());
        return std::move(*result);
    }
};

// The session of one request.
class Session {
public:
    Session(std::shared_ptr<SessionStore> store, std::optional<std::string> id)
        : store_(std::move(store)),
          id_(std::move(id)) {}

    boost::asio::awaitable<std::expected<std::optional<boost::json::value>, SessionError>> get_json(std::string key);
    boost::asio::awaitable<std::expected<void, SessionError>> insert_json(std::string key, boost::json::value value);

    template <class T>
    boost::asio::awaitable<std::expected<std::optional<T>, SessionError>> get(std::string key) {
        auto json = co_await get_json(std::move(key));
        if (!json) co_return std::unexpected(json.error());
        if (!*json) co_return std::optional<T>();
        auto value = SessionCodec<T>::decode(**json);
        if (!value) co_return std::unexpected(SessionError{"session value cannot be read: " + value.error()});
        co_return std::optional<T>(std::move(*value));
    }

    template <class T>
    boost::asio::awaitable<std::expected<void, SessionError>> insert(std::string key, const T& value) {
        auto json = encode<T>(value);
        if (!json) co_return std::unexpected(json.error());
        co_return co_await insert_json(std::move(key), std::move(*json));
    }

    // Writes several keys in one step of the store: all of them or none.
    template <class T>
    boost::asio::awaitable<std::expected<void, SessionError>> insert_all(
        std::vector<std::pair<std::string, T>> values) {
        boost::json::object object;
        for (auto& [key, value] : values) {
            auto json = encode<T>(value);
            if (!json) co_return std::unexpected(json.error());
            object[key] = std::move(*json);
        }
        co_return co_await insert_object(std::move(object));
    }
    boost::asio::awaitable<std::expected<void, SessionError>> insert_object(boost::json::object values);

    // Writes key and gives the session a new id in the same step.
    template <class T>
    boost::asio::awaitable<std::expected<void, SessionError>> insert_renewing(std::string key, const T& value) {
        auto json = encode<T>(value);
        if (!json) co_return std::unexpected(json.error());
        co_return co_await insert_renewing_json(std::move(key), std::move(*json));
    }
    boost::asio::awaitable<std::expected<void, SessionError>> insert_renewing_json(std::string key,
                                                                                   boost::json::value value);

    boost::asio::awaitable<std::expected<void, SessionError>> remove(std::string key);
    // Drops all of the session's data and ends it; the browser is told to forget the id.
    boost::asio::awaitable<std::expected<void, SessionError>> flush();

    const std::optional<std::string>& id() const { return id_; }
    // What the response must tell the browser about the cookie.
    enum class CookieChange { none, set, clear };
    CookieChange cookie_change() const { return change_; }

private:
    template <class T>
    static std::expected<boost::json::value, SessionError> encode(const T& value) {
        try {
            return SessionCodec<T>::encode(value);
        } catch (const std::exception& e) {
            return std::unexpected(SessionError{std::string("session value cannot be encoded: ") + e.what()});
        }
    }
    void adopt(std::string id);

    std::shared_ptr<SessionStore> store_;
    std::optional<std::string> id_;
    CookieChange change_ = CookieChange::none;
};

}  // namespace platform::web
