/*
 * Runs scripts that call the log object's methods and follows each line along two paths: into the
 * bot_logs table and through a broadcast channel. One test uses a working PostgreSQL, the other a
 * database address where the connection fails. The collect coroutine moves entries from the
 * channel into a vector, but it runs on the harness's io, so nothing arrives until the test drives
 * that io, as wait_for does.
 */
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "bot/src/db.hpp"
#include "bot/src/lua/api/log.hpp"
#include "bot/tests/harness.hpp"
#include "bot/tests/support.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using bot::LogEntry;
using bot_test::ScriptHarness;
using namespace std::chrono_literals;

using Listener = platform::async::BroadcastReceiver<LogEntry>;

// Gathers what reaches the listener into `out`, which must outlive the harness's io.
asio::awaitable<void> collect(Listener listener, std::vector<LogEntry>& out) {
    for (;;) {
        // The result is a variant: alternative 0 holds an entry, and anything else ends the
        // coroutine.
        auto next = co_await listener.recv();
        if (next.index() != 0) co_return;
        out.push_back(std::get<0>(next));
    }
}

// Drives the io in 5 ms slices, at most 200 of them (about a second), until `n` entries are in. It
// doesn't fail on a timeout, so callers must check the size themselves.
void wait_for(ScriptHarness& h, const std::vector<LogEntry>& got, std::size_t n) {
    for (int i = 0; i < 200 && got.size() < n; ++i) h.io.run_for(5ms);
    h.io.run_for(20ms);  // and nothing more arrives
}

// Date, blank, hour without a leading zero, fraction without trailing zeros, offset with seconds.
bool well_formed_timestamp(const std::string& text) {
    // "2025-01-09 7:04:05.5 +00:00:00" matches; an hour of "07" or a fraction of ".50" does not,
    // while ".0" does.
    static const std::regex form(R"(\d{4}-\d{2}-\d{2} ([0-9]|1[0-9]|2[0-3]):[0-5]\d:[0-5]\d\.(0|\d*[1-9]) \+00:00:00)");
    return std::regex_match(text, form);
}

// The defaulted comparison lets the test compare whole result sets, order included.
struct Row {
    std::string level;
    std::string message;
    bool operator==(const Row&) const = default;
};

TEST(LogApiPgTest, each_line_is_stored_then_streamed_with_the_objects_bot_id_and_the_methods_level) {
    BOT_TEST_REQUIRE_PG(uri);
    std::vector<LogEntry> entries;
    const std::string id = bot_test::unique_bot_id("log");
    // The receiver made with the channel is dropped at once, so the first log call has no listener
    // at all.
    auto [log_tx, unused] = platform::async::broadcast_channel<LogEntry>(16);
    { auto gone = std::move(unused); }
    ScriptHarness h(ScriptHarness::OnIo{}, [&](asio::any_io_executor ex) {
        return std::vector<bot::HostInstaller>{bot::log_api_installer(pg::Pool::create(ex, uri), id, log_tx)};
    });
    // The migrations have to finish before the script starts, since its first line is already
    // stored.
    auto migrated = bot_test::run_to_end(h.io, bot::apply_migrations(pg::Pool::create(h.io.get_executor(), uri)));
    ASSERT_TRUE(migrated && *migrated);

    // Nobody listens yet: the line is stored and the call returns all the same.
    h.start(
        "n = select('#', log:info('before anyone listens')); function go() "
        "log:warn('') log:error('say \"hi\" \\\\ back\\nline two \\t ü€') done = true end; first = true");
    ASSERT_TRUE(h.run_until_set("first"));
    EXPECT_EQ(h.global("n"), "0");
    // subscribe() runs before the coroutine is spawned, so the subscription exists when "go"
    // fires. It comes after the first line, which is why only the warn and error entries are
    // collected.
    asio::co_spawn(h.io, collect(log_tx.subscribe(), entries), asio::detached);
    h.fire("go");
    ASSERT_TRUE(h.run_until_set("done"));
    EXPECT_TRUE(h.reported.empty());
    wait_for(h, entries, 2);

    // The script's text is unescaped twice, by C++ and then by Lua: four backslashes there become
    // the single one expected here.
    const std::string odd = "say \"hi\" \\ back\nline two \t ü€";
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bot_id, id);
    EXPECT_EQ(entries[0].level, "warn");
    EXPECT_EQ(entries[0].message, "");
    EXPECT_EQ(entries[1].bot_id, id);
    EXPECT_EQ(entries[1].level, "error");
    EXPECT_EQ(entries[1].message, odd);
    for (const auto& e : entries) EXPECT_TRUE(well_formed_timestamp(e.timestamp)) << e.timestamp;

    // The pool and id are parameters because a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object. A failed connection or query gives an empty list,
    // which the comparison below rejects.
    auto rows = bot_test::run_to_end(h.io, [](pg::Pool pool, std::string id) -> asio::awaitable<std::vector<Row>> {
        std::vector<Row> out;
        auto conn = co_await pool.acquire();
        if (!conn) co_return out;
        auto result = co_await (*conn)->query("SELECT level, message FROM bot_logs WHERE bot_id = $1 ORDER BY id",
                                              pg::params(id));
        if (!result) co_return out;
        for (const auto& r : *result)
            out.push_back(Row{r.get(std::size_t{0}).value_or("?"), r.get(std::size_t{1}).value_or("?")});
        co_return out;
    }(pg::Pool::create(h.io.get_executor(), uri), id));
    ASSERT_TRUE(rows);
    // Three rows against two streamed entries: the line logged before the subscription was stored
    // too.
    EXPECT_EQ(*rows, (std::vector<Row>{{"info", "before anyone listens"}, {"warn", ""}, {"error", odd}}));
}

TEST(LogApiTest, with_the_database_failing_the_call_returns_no_values_and_listeners_still_get_the_entry) {
    std::vector<LogEntry> entries;
    auto [log_tx, listener] = platform::async::broadcast_channel<LogEntry>(16);
    ScriptHarness h(ScriptHarness::OnIo{}, [&](asio::any_io_executor ex) {
        auto pool = pg::Pool::create(ex, "postgresql://nobody@127.0.0.1:1/nothing");
        return std::vector<bot::HostInstaller>{bot::log_api_installer(pool, "bot-7", log_tx)};
    });
    asio::co_spawn(h.io, collect(std::move(listener), entries), asio::detached);
    // `log.info(log)` passes the object but no message; the expected error still says #1, so the
    // object itself is not counted.
    h.start("n = select('#', log:info('db is down')); ok, err = pcall(log.info, log); done = true");
    ASSERT_TRUE(h.run_until_set("done"));
    EXPECT_EQ(h.global("n"), "0");
    // A missing argument is the only error: nothing is stored or streamed for it.
    EXPECT_EQ(h.global("err"), "bad argument #1 to 'info' (string expected, got no value)");
    // The extra 20 ms in wait_for would also let in an entry from the failed call, so a size of 1
    // rules that out.
    wait_for(h, entries, 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].bot_id, "bot-7");
    EXPECT_EQ(entries[0].level, "info");
    EXPECT_EQ(entries[0].message, "db is down");
    EXPECT_TRUE(h.reported.empty());
}

}  // namespace
