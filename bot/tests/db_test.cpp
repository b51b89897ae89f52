/*
 * Checks bot::apply_migrations against a real PostgreSQL server, in a database created for this
 * run and dropped at its end. Two migration runs interleave on one io_context, a third follows,
 * and the recorded names are compared with bot::migrations(). The key-value and log functions are
 * then tried on the resulting tables. One pool on the given URI creates and drops the database,
 * and a second one, in an inner block, works inside it.
 */
#include <gtest/gtest.h>

#include "bot/src/db.hpp"
#include "bot/tests/support.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using namespace std::chrono_literals;

// The URI with its database name replaced.
std::string with_database(std::string uri, const std::string& name) {
    const auto slash = uri.find('/', uri.find("://") + 3);
    const auto end = uri.find('?', slash);
    return uri.replace(slash + 1, (end == std::string::npos ? uri.size() : end) - slash - 1, name);
}

// Both parameters are taken by value: the coroutine starts later than the call, when a temporary
// string bound to a reference could be gone.
asio::awaitable<std::expected<std::uint64_t, pg::Error>> execute(pg::Pool pool, std::string sql) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await (*conn)->execute(sql);
}

// A failed acquire or query gives an empty list, which looks like a database without migrations.
// Rows come sorted by name, so the comparison needs bot::migrations() in name order too.
asio::awaitable<std::vector<std::string>> applied_names(pg::Pool pool) {
    std::vector<std::string> names;
    auto conn = co_await pool.acquire();
    if (!conn) co_return names;
    auto rows = co_await (*conn)->query("SELECT name FROM bot_schema_migrations ORDER BY name");
    if (!rows) co_return names;
    for (const auto& r : *rows) names.push_back(r.get(std::size_t{0}).value_or(""));
    co_return names;
}

TEST(BotDbTest, migrations_apply_once_on_a_fresh_database_even_when_two_instances_start_together) {
    BOT_TEST_REQUIRE_PG(uri);
    asio::io_context io;
    const std::string name = "bot_migrations_" + std::to_string(std::random_device{}());
    auto admin = pg::Pool::create(io.get_executor(), uri);
    auto created = bot_test::run_to_end(io, execute(admin, "CREATE DATABASE " + name));
    ASSERT_TRUE(created && *created) << (created && !*created ? created->error().message : "");

    {
        auto fresh = pg::Pool::create(io.get_executor(), with_database(uri, name));
        std::optional<std::expected<void, pg::Error>> first, second;
        asio::co_spawn(io, bot::apply_migrations(fresh),
                       [&](std::exception_ptr, std::expected<void, pg::Error> r) { first = r; });
        asio::co_spawn(io, bot::apply_migrations(fresh),
                       [&](std::exception_ptr, std::expected<void, pg::Error> r) { second = r; });
        // 2000 rounds of 5 ms give both runs about ten seconds. An io_context that ran out of work
        // stays stopped, and run_for returns at once until restart() is called.
        for (int i = 0; i < 2000 && !(first && second); ++i) {
            if (io.stopped()) io.restart();
            io.run_for(5ms);
        }
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(*first) << first->error().message;
        EXPECT_TRUE(*second) << second->error().message;
        auto again = bot_test::run_to_end(io, bot::apply_migrations(fresh));
        ASSERT_TRUE(again);
        EXPECT_TRUE(*again) << again->error().message;

        auto names = bot_test::run_to_end(io, applied_names(fresh));
        ASSERT_TRUE(names);
        std::vector<std::string> expected;
        for (const auto& m : bot::migrations()) expected.emplace_back(m.name);
        EXPECT_EQ(*names, expected);

        // The tables serve: a value set twice is kept once, with the later value and time.
        auto set1 = bot_test::run_to_end(io, bot::kv_set(fresh, "b", "k", "one"));
        auto got1 = bot_test::run_to_end(io, bot::kv_get(fresh, "b", "k"));
        auto set2 = bot_test::run_to_end(io, bot::kv_set(fresh, "b", "k", "two"));
        auto got2 = bot_test::run_to_end(io, bot::kv_get(fresh, "b", "k"));
        auto all = bot_test::run_to_end(io, bot::kv_list(fresh, "b"));
        auto logged = bot_test::run_to_end(io, bot::insert_log(fresh, "b", "info", "x"));
        auto bad_level = bot_test::run_to_end(io, bot::insert_log(fresh, "b", "debug", "x"));
        // The outer level says the coroutine finished, the next that the call succeeded and, for
        // kv_get, a third that the key was found.
        ASSERT_TRUE(set1 && *set1 && got1 && *got1 && **got1 && set2 && *set2 && got2 && *got2 && **got2 && all &&
                    *all);
        EXPECT_EQ((**got2)->bot_id, "b");
        EXPECT_EQ((**got2)->value, "two");
        EXPECT_GE((**got2)->updated_at, (**got1)->updated_at);
        EXPECT_EQ((*all)->size(), 1u);
        EXPECT_TRUE(logged && *logged);
        EXPECT_TRUE(bad_level && !*bad_level);  // the table holds only the three levels
    }
    io.restart();
    io.run_for(50ms);  // pooled connections close
    // The admin pool does this because PostgreSQL refuses to drop the database a session is
    // connected to; FORCE ends sessions still open on it.
    auto dropped = bot_test::run_to_end(io, execute(admin, "DROP DATABASE " + name + " WITH (FORCE)"));
    EXPECT_TRUE(dropped && *dropped);
}

}  // namespace
