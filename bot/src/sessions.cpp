/*
 * Keeps web sessions in the PostgreSQL table bot_sessions, one row per session with a JSON object,
 * a signed-in flag and an expiry. Rows are found by the SHA-256 of the session id, so the table
 * does not hold the id itself. A session begins as pending in insert and becomes signed in through
 * insert_renewing, which moves its data to a new id; reads and writes then push its expiry
 * forward. Expired rows count as absent at once, and the sweep deletes them later. Expiry is
 * judged by options_.clock(), not by the database's clock.
 */
#include "bot/src/sessions.hpp"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/async/task.hpp"
#include "platform/log/log.hpp"

namespace bot {

namespace {

namespace pg = platform::pg;
namespace web = platform::web;
namespace json = boost::json;
using boost::asio::awaitable;
using pg::params;
using TimePoint = std::chrono::system_clock::time_point;

// Times travel as seconds since the epoch with six decimals, exact to the microsecond.

constexpr std::string_view get_sql =
    "SELECT data -> $2, signed_in AND expires_at < to_timestamp($4::double precision) FROM bot_sessions"
    " WHERE id_hash = decode($1, 'hex') AND expires_at > to_timestamp($3::double precision)";
// Repeats the signed-in and expiry conditions because the row may have changed since it was read;
// a session that has run out is not revived.
constexpr std::string_view renew_sql =
    "UPDATE bot_sessions SET expires_at = to_timestamp($2::double precision)"
    " WHERE id_hash = decode($1, 'hex') AND signed_in AND expires_at > to_timestamp($3::double precision)";
// A write is a use: a signed-in session's idle time starts again, a pending one
// lives on from its latest sign-in start.
constexpr std::string_view update_sql =
    "UPDATE bot_sessions SET data = data || $2::jsonb, expires_at = CASE WHEN signed_in"
    " THEN to_timestamp($4::double precision) ELSE to_timestamp($5::double precision) END"
    " WHERE id_hash = decode($1, 'hex') AND expires_at > to_timestamp($3::double precision)";
// New rows start unsigned; of the statements here, only renewing_sql sets signed_in to true.
constexpr std::string_view create_sql =
    "INSERT INTO bot_sessions (id_hash, data, signed_in, expires_at)"
    " VALUES (decode($1, 'hex'), $2::jsonb, false, to_timestamp($3::double precision))";
// Leaves expires_at alone, so taking a key out does not prolong the session.
constexpr std::string_view remove_sql =
    "UPDATE bot_sessions SET data = data - $2::text"
    " WHERE id_hash = decode($1, 'hex') AND expires_at > to_timestamp($3::double precision)";
constexpr std::string_view erase_sql = "DELETE FROM bot_sessions WHERE id_hash = decode($1, 'hex')";
// One statement: the old row goes and the new one comes, or neither.
constexpr std::string_view renewing_sql =
    "WITH old AS (DELETE FROM bot_sessions WHERE id_hash = decode($1, 'hex') RETURNING data, expires_at)"
    " INSERT INTO bot_sessions (id_hash, data, signed_in, expires_at)"
    " SELECT decode($2, 'hex'),"
    " COALESCE((SELECT data FROM old WHERE expires_at > to_timestamp($5::double precision)), '{}'::jsonb)"
    " || jsonb_build_object($3::text, $4::jsonb), true, to_timestamp($6::double precision)";
// SKIP LOCKED: replicas sweeping at once share the work instead of queueing on it.
constexpr std::string_view sweep_sql =
    "DELETE FROM bot_sessions WHERE id_hash IN (SELECT id_hash FROM bot_sessions"
    " WHERE expires_at <= to_timestamp($1::double precision) ORDER BY expires_at LIMIT $2::bigint"
    " FOR UPDATE SKIP LOCKED)";

// For example, 1'000'042 microseconds become "1.000042" and -500'000 become "-0.500000". The sign
// is kept apart because the whole part of the second is 0 and could not carry it.
std::string epoch_text(TimePoint t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    bool negative = us < 0;
    // Negating in unsigned arithmetic is defined even for the smallest 64-bit value, whose
    // positive counterpart does not fit a signed one.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
    std::string fraction = std::to_string(magnitude % 1'000'000);
    // Restores leading zeros: a remainder of 42 must read "000042", or it would mean 0.42 seconds.
    fraction.insert(0, 6 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 1'000'000) + "." + fraction;
}

web::SessionError store_error(const pg::Error& error) { return web::SessionError{error.message}; }

}  // namespace

// Gives 64 lowercase hex digits, which the statements turn back into 32 bytes with decode. Every
// lookup must go through this function, or it would not find the row. A failed digest aborts the
// process, so no session is ever stored under a wrong key.
std::string session_id_hash(std::string_view id) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(id.data(), id.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

awaitable<std::expected<std::optional<json::value>, web::SessionError>> PgSessionStore::get(std::string id,
                                                                                            std::string key) {
    const auto now = options_.clock();
    const auto idle = options_.lifetimes.idle;
    std::string hash = session_id_hash(id);
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(store_error(conn.error()));
    // The last parameter sets when a renewal is due: once more than a tenth of the idle time has
    // been used. With an idle time of 100 minutes, a session is renewed when fewer than 90 remain,
    // so frequent reads do not each cost a write.
    auto row = co_await (*conn)->query_opt(
        get_sql, params(hash, std::move(key), epoch_text(now), epoch_text(now + idle - idle / 10)));
    if (!row) co_return std::unexpected(store_error(row.error()));
    // An unknown or expired session reads as an absent value, not as an error.
    if (!*row) co_return std::optional<json::value>();
    // The second column is the renewal flag, a boolean in PostgreSQL's text form. Renewal comes
    // before the value is examined, so asking for a key that is not there also counts as use.
    if ((*row)->get(std::size_t{1}) == "t") {
        // Best effort: the value was read; a failed push only shortens the session.
        auto renewed = co_await (*conn)->execute(renew_sql, params(hash, epoch_text(now + idle), epoch_text(now)));
        (void)renewed;
    }
    // SQL null means that the session exists but its object lacks this key.
    auto text = (*row)->get(std::size_t{0});
    if (!text) co_return std::optional<json::value>();
    boost::system::error_code ec;
    auto value = json::parse(*text, ec);
    if (ec) co_return std::unexpected(web::SessionError{"stored session value is not JSON"});
    co_return std::optional<json::value>(std::move(value));
}

// Merges the values into the session's top-level object, replacing keys of the same name. Returns
// the id the caller must use from then on, which may differ from the one passed in.
awaitable<std::expected<std::string, web::SessionError>> PgSessionStore::insert(std::optional<std::string> id,
                                                                                json::object values) {
    const auto now = options_.clock();
    const std::string data = json::serialize(values);
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(store_error(conn.error()));
    if (id) {
        auto updated = co_await (*conn)->execute(
            update_sql, params(session_id_hash(*id), data, epoch_text(now), epoch_text(now + options_.lifetimes.idle),
                               epoch_text(now + options_.lifetimes.pending)));
        if (!updated) co_return std::unexpected(store_error(updated.error()));
        // No updated row means the id is unknown or expired. It is then dropped for a fresh one,
        // so an id that the store did not issue is never adopted.
        if (*updated == 1) co_return std::move(*id);
    }
    std::string fresh = web::new_session_id();
    auto created = co_await (*conn)->execute(
        create_sql, params(session_id_hash(fresh), data, epoch_text(now + options_.lifetimes.pending)));
    if (!created) co_return std::unexpected(store_error(created.error()));
    co_return fresh;
}

// Succeeds as well when the session or the key does not exist, because the number of changed rows
// is not looked at.
awaitable<std::expected<void, web::SessionError>> PgSessionStore::remove(std::string id, std::string key) {
    const auto now = options_.clock();
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(store_error(conn.error()));
    auto done = co_await (*conn)->execute(remove_sql, params(session_id_hash(id), std::move(key), epoch_text(now)));
    if (!done) co_return std::unexpected(store_error(done.error()));
    co_return std::expected<void, web::SessionError>{};
}

// Deletes the row whether or not it has expired; finding none is also a success.
awaitable<std::expected<void, web::SessionError>> PgSessionStore::erase(std::string id) {
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(store_error(conn.error()));
    auto done = co_await (*conn)->execute(erase_sql, params(session_id_hash(id)));
    if (!done) co_return std::unexpected(store_error(done.error()));
    co_return std::expected<void, web::SessionError>{};
}

// Carries the old session's data over and adds the key: {"a":1} with key "user" becomes an object
// holding both. Without an id, or with an unknown one, the new session starts from an empty
// object. An expired old row is deleted too, but its data is left behind.
awaitable<std::expected<std::string, web::SessionError>> PgSessionStore::insert_renewing(std::optional<std::string> id,
                                                                                         std::string key,
                                                                                         json::value value) {
    const auto now = options_.clock();
    std::optional<std::string> old_hash;
    if (id) old_hash = session_id_hash(*id);
    std::string fresh = web::new_session_id();
    auto conn = co_await pool_.acquire();
    if (!conn) co_return std::unexpected(store_error(conn.error()));
    auto done = co_await (*conn)->execute(
        renewing_sql, params(old_hash, session_id_hash(fresh), std::move(key), json::serialize(value), epoch_text(now),
                             epoch_text(now + options_.lifetimes.idle)));
    if (!done) co_return std::unexpected(store_error(done.error()));
    co_return fresh;
}

// Deletes in batches, so no single statement locks a large backlog. Each batch acquires its
// connection anew. An error ends the sweep, but batches already deleted stay deleted.
awaitable<std::expected<std::size_t, web::SessionError>> PgSessionStore::sweep_expired() {
    std::size_t total = 0;
    for (;;) {
        auto conn = co_await pool_.acquire();
        if (!conn) co_return std::unexpected(store_error(conn.error()));
        auto deleted = co_await (*conn)->execute(sweep_sql, params(epoch_text(options_.clock()), options_.sweep_batch));
        if (!deleted) co_return std::unexpected(store_error(deleted.error()));
        total += *deleted;
        // A short batch means nothing more was available. With a batch of 100 and 230 expired
        // rows, the rounds delete 100, 100 and 30. The batch size must be above zero, or this test
        // could never end the loop.
        if (*deleted < options_.sweep_batch) co_return total;
    }
}

// Sleeps first, so the first sweep comes one interval after the start. A failed sweep is logged
// and tried again after the next interval; only an interrupted sleep ends the loop.
awaitable<void> PgSessionStore::sweep_periodically(std::chrono::steady_clock::duration interval) {
    for (;;) {
        const bool slept = co_await platform::async::sleep(interval);
        if (!slept) co_return;
        auto swept = co_await sweep_expired();
        if (!swept)
            platform::log::warn("session sweep failed", {{"error", swept.error().message}});
        else if (*swept > 0)
            platform::log::debug("expired sessions removed", {{"count", std::to_string(*swept)}});
    }
}

}  // namespace bot
