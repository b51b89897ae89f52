/*
 * Keeps the bots' key-value data and log lines in PostgreSQL and brings the schema up to date
 * through coroutines over a connection pool. Each public call acquires one connection, and a
 * failure to acquire it or to run a statement comes back as a pg::Error in the result. Writes
 * share one helper, while reads build their SQL from a common column list and turn rows into
 * values through one converter. Migrations run on a single connection inside one transaction, and
 * have to be applied before the other calls can rely on the tables they create.
 */
#include "bot/src/db.hpp"

#include <charconv>
#include <cstdint>

namespace bot {

namespace {

namespace pg = platform::pg;
using boost::asio::awaitable;
using pg::params;

// Any fixed number serves; it only has to be the same for every instance of the service.
constexpr std::string_view migration_lock_key = "7302114513305583617";

constexpr std::string_view create_migrations_table =
    "CREATE TABLE IF NOT EXISTS bot_schema_migrations ("
    " name text PRIMARY KEY,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

constexpr std::string_view kv_columns =
    "SELECT bot_id, key, value, (extract(epoch FROM updated_at) * 1000000)::bigint FROM bot_kv ";

constexpr std::string_view kv_get_sql = "WHERE bot_id = $1 AND key = $2";
constexpr std::string_view kv_list_sql = "WHERE bot_id = $1";
// One statement covers both insert and overwrite, so two writers of the same new key do not fail
// on the conflict. EXCLUDED is the row that was proposed for insertion, so an overwrite also
// renews updated_at.
constexpr std::string_view kv_set_sql =
    "INSERT INTO bot_kv (bot_id, key, value, updated_at) VALUES ($1, $2, $3, now()) "
    "ON CONFLICT (bot_id, key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";
constexpr std::string_view kv_delete_sql = "DELETE FROM bot_kv WHERE bot_id = $1 AND key = $2";
constexpr std::string_view insert_log_sql = "INSERT INTO bot_logs (bot_id, level, message) VALUES ($1, $2, $3)";

constexpr std::string_view malformed_row = "malformed bot_kv row";

// A NULL in one of the four columns makes the row malformed.
std::expected<BotKv, pg::Error> to_kv(const pg::Row& row) {
    auto bot_id = row.get(std::size_t{0});
    auto key = row.get(std::size_t{1});
    auto value = row.get(std::size_t{2});
    auto micros_text = row.get(std::size_t{3});
    std::int64_t micros = 0;
    if (!bot_id || !key || !value || !micros_text) return std::unexpected(pg::Error{std::string(malformed_row)});
    const char* end = micros_text->data() + micros_text->size();
    auto parsed = std::from_chars(micros_text->data(), end, micros);
    // The number must take up the whole text: "1500000" passes, while "15x" stops early and is
    // refused, as is a value too large for 64 bits.
    if (parsed.ec != std::errc{} || parsed.ptr != end) return std::unexpected(pg::Error{std::string(malformed_row)});
    return BotKv{std::move(*bot_id), std::move(*key), std::move(*value),
                 std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(micros))};
}

// sql is only a view, so its text must outlive the suspensions here; the callers pass constants.
awaitable<std::expected<void, pg::Error>> execute(pg::Pool pool, std::string_view sql, pg::Params values) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto done = co_await (*conn)->execute(sql, std::move(values));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, pg::Error>{};
}

// An early return leaves the transaction open on conn, so after an error the caller must not use
// that connection for more work.
awaitable<std::expected<void, pg::Error>> migrate(pg::Connection& conn) {
    auto begun = co_await conn.execute("BEGIN");
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    // Held until the transaction ends: a second instance waits here, then finds the
    // steps recorded.
    auto locked = co_await conn.execute("SELECT pg_advisory_xact_lock($1::bigint)", params(migration_lock_key));
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    // Created only under the lock, since concurrent CREATE TABLE IF NOT EXISTS statements can
    // still collide in PostgreSQL.
    auto table = co_await conn.batch(create_migrations_table);
    if (!table) co_return std::unexpected(std::move(table.error()));
    for (const Migration& m : migrations()) {
        auto seen = co_await conn.query_opt("SELECT 1 FROM bot_schema_migrations WHERE name = $1", params(m.name));
        if (!seen) co_return std::unexpected(std::move(seen.error()));
        if (*seen) continue;
        auto applied = co_await conn.batch(m.sql);
        if (!applied) {
            pg::Error error = std::move(applied.error());
            error.message = "migration " + std::string(m.name) + ": " + error.message;
            co_return std::unexpected(std::move(error));
        }
        // Recorded in the transaction that ran the step, so the name and its effects are committed
        // together.
        auto recorded = co_await conn.execute("INSERT INTO bot_schema_migrations (name) VALUES ($1)", params(m.name));
        if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    }
    auto committed = co_await conn.execute("COMMIT");
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    co_return std::expected<void, pg::Error>{};
}

}  // namespace

awaitable<std::expected<void, pg::Error>> apply_migrations(pg::Pool pool) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto done = co_await migrate(**conn);
    // A connection left inside the failed transaction is closed by the pool, which
    // rolls it back.
    co_return done;
}

// A missing key is a success holding an empty optional, distinct from an error.
awaitable<std::expected<std::optional<BotKv>, pg::Error>> kv_get(pg::Pool pool, std::string bot_id, std::string key) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string(kv_columns) + std::string(kv_get_sql);
    auto row = co_await (*conn)->query_opt(sql, params(std::move(bot_id), std::move(key)));
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::optional<BotKv>{};
    auto kv = to_kv(**row);
    if (!kv) co_return std::unexpected(std::move(kv.error()));
    co_return std::optional<BotKv>(std::move(*kv));
}

awaitable<std::expected<void, pg::Error>> kv_set(pg::Pool pool, std::string bot_id, std::string key,
                                                 std::string value) {
    co_return co_await execute(std::move(pool), kv_set_sql,
                               params(std::move(bot_id), std::move(key), std::move(value)));
}

// The statement's result is dropped, so deleting an absent key also succeeds.
awaitable<std::expected<void, pg::Error>> kv_delete(pg::Pool pool, std::string bot_id, std::string key) {
    co_return co_await execute(std::move(pool), kv_delete_sql, params(std::move(bot_id), std::move(key)));
}

// One malformed row fails the whole list. There is no ORDER BY, so callers cannot count on an
// order; a bot without keys gives an empty vector.
awaitable<std::expected<std::vector<BotKv>, pg::Error>> kv_list(pg::Pool pool, std::string bot_id) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const std::string sql = std::string(kv_columns) + std::string(kv_list_sql);
    auto rows = co_await (*conn)->query(sql, params(std::move(bot_id)));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<BotKv> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto kv = to_kv(row);
        if (!kv) co_return std::unexpected(std::move(kv.error()));
        out.push_back(std::move(*kv));
    }
    co_return out;
}

awaitable<std::expected<void, pg::Error>> insert_log(pg::Pool pool, std::string bot_id, std::string level,
                                                     std::string message) {
    co_return co_await execute(std::move(pool), insert_log_sql,
                               params(std::move(bot_id), std::move(level), std::move(message)));
}

}  // namespace bot
