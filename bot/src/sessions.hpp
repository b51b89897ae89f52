#pragma once
// The web sign-in's sessions in PostgreSQL (table bot_sessions of the migrations), so
// that they outlive a restart and are shared by every replica of the service.
//
// A row is found by the SHA-256 of the session id; the id itself never reaches the
// database. Each store operation is one statement (a read of a signed-in session
// adds a second one at most once per tenth of the idle time, to push its expiry out).
// Every statement filters on expires_at, so an expired row is never read back; the
// sweep deletes such rows in bounded batches. There is no cap on the number of
// sessions: pending ones are gone within the pending lifetime.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/pool.hpp"
#include "platform/web/session.hpp"

namespace bot {

struct PgSessionStoreOptions {
    platform::web::SessionLifetimes lifetimes;
    platform::web::Clock clock = platform::web::system_clock();
    // Rows one sweep statement deletes at most, so that it never holds many locks.
    std::size_t sweep_batch = 1000;
};

class PgSessionStore final : public platform::web::SessionStore {
public:
    PgSessionStore(platform::pg::Pool pool, PgSessionStoreOptions options = {})
        : pool_(std::move(pool)),
          options_(std::move(options)) {}

    boost::asio::awaitable<std::expected<std::optional<boost::json::value>, platform::web::SessionError>> get(
        std::string id, std::string key) override;
    boost::asio::awaitable<std::expected<std::string, platform::web::SessionError>> insert(
        std::optional<std::string> id, boost::json::object values) override;
    boost::asio::awaitable<std::expected<void, platform::web::SessionError>> remove(std::string id,
                                                                                    std::string key) override;
    boost::asio::awaitable<std::expected<void, platform::web::SessionError>> erase(std::string id) override;
    boost::asio::awaitable<std::expected<std::string, platform::web::SessionError>> insert_renewing(
        std::optional<std::string> id, std::string key, boost::json::value value) override;

    // Deletes every expired row, a batch per statement; gives how many went.
    boost::asio::awaitable<std::expected<std::size_t, platform::web::SessionError>> sweep_expired();
    // Sweeps every `interval` until the task is cancelled.
    boost::asio::awaitable<void> sweep_periodically(std::chrono::steady_clock::duration interval);

private:
    platform::pg::Pool pool_;
    PgSessionStoreOptions options_;
};

// The hex SHA-256 of a session id: the form under which the table knows it.
std::string session_id_hash(std::string_view id);

}  // namespace bot
