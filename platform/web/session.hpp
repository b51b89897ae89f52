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

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "platform/async/mutex.hpp"

namespace platform::web {

struct SessionError {
    std::string message;  // display text
    const std::string& text() const { return message; }
};

// Where session data lives. Every member is one atomic step.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    // The value under key, or none when the session or the key does not exist.
    virtual boost::asio::awaitable<std::expected<std::optional<boost::json::value>, SessionError>> get(
        std::string id, std::string key) = 0;
    // Writes key in session `id`, or in a new session when id is absent or unknown;
    // gives the id the data now lives under.
    virtual boost::asio::awaitable<std::expected<std::string, SessionError>> insert(
        std::optional<std::string> id, std::string key, boost::json::value value) = 0;
    virtual boost::asio::awaitable<std::expected<void, SessionError>> remove(std::string id, std::string key) = 0;
    // Drops the whole session.
    virtual boost::asio::awaitable<std::expected<void, SessionError>> erase(std::string id) = 0;
    // Moves the session's data (if any) under a new id and writes key there; gives the new id.
    virtual boost::asio::awaitable<std::expected<std::string, SessionError>> insert_renewing(
        std::optional<std::string> id, std::string key, boost::json::value value) = 0;
};

struct MemoryStoreOptions {
    // A session not touched for this long is gone.
    std::chrono::seconds idle_timeout{std::chrono::hours(24)};
    // Most sessions held at once; a new session beyond it is refused.
    std::size_t max_sessions = 100000;
};

// Sessions in process memory, behind an asynchronous mutex. They end with the
// process: a restart signs everyone out, which the service accepts.
class MemorySessionStore final : public SessionStore {
public:
    explicit MemorySessionStore(MemoryStoreOptions options = {}) : options_(options) {}

    boost::asio::awaitable<std::expected<std::optional<boost::json::value>, SessionError>> get(
        std::string id, std::string key) override;
    boost::asio::awaitable<std::expected<std::string, SessionError>> insert(std::optional<std::string> id,
                                                                            std::string key,
                                                                            boost::json::value value) override;
    boost::asio::awaitable<std::expected<void, SessionError>> remove(std::string id, std::string key) override;
    boost::asio::awaitable<std::expected<void, SessionError>> erase(std::string id) override;
    boost::asio::awaitable<std::expected<std::string, SessionError>> insert_renewing(
        std::optional<std::string> id, std::string key, boost::json::value value) override;

    // For tests and diagnostics: a copy of a session's data.
    boost::asio::awaitable<std::optional<boost::json::object>> snapshot(std::string id);
    boost::asio::awaitable<std::size_t> size();

private:
    struct Entry {
        boost::json::object data;
        std::chrono::steady_clock::time_point expires;
    };
    using Map = std::map<std::string, Entry, std::less<>>;
    Entry* live(Map& map, const std::string& id);
    std::expected<std::string, SessionError> make_room(Map& map);

    MemoryStoreOptions options_;
    async::Mutex<Map> sessions_;
    std::chrono::steady_clock::time_point last_sweep_{};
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
        : store_(std::move(store)), id_(std::move(id)) {}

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
