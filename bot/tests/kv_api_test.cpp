/*
 * Runs Lua scripts that use the kv object and checks what they see, both against a real PostgreSQL
 * database and against an address where none answers. A harness installs kv for one bot id on its
 * own io_context; the test starts a script, drives that io_context until a global is set or an
 * error is reported, then reads the script's globals as text. Rows stay in the database between
 * harnesses, so tests that count or list rows need bot ids of their own.
 */
#include <gtest/gtest.h>

#include "bot/src/db.hpp"
#include "bot/src/lua/api/kv.hpp"
#include "bot/tests/harness.hpp"
#include "bot/tests/support.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
using bot_test::ScriptHarness;
using namespace std::chrono_literals;

// connect_timeout is libpq's limit in seconds for a connection attempt, so an address that does
// not answer gives an error instead of a hang.
constexpr const char* unreachable_db = "postgresql://nobody@127.0.0.1:1/nothing?connect_timeout=2";

// Keeps the test database's address for the harnesses, each of which opens its own pools on it.
class KvApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        BOT_TEST_REQUIRE_PG(uri);
        uri_ = uri;
    }

    // A harness whose script has a KvApi for `bot_id` on the test database.
    std::unique_ptr<ScriptHarness> harness(const std::string& bot_id, bot::RuntimeOptions options = {}) {
        // The installer's pool is created on the executor the harness hands in, so database
        // replies are handled by the same io_context that drives the script.
        auto h = std::make_unique<ScriptHarness>(
            ScriptHarness::OnIo{},
            [&](asio::any_io_executor ex) {
                auto pool = pg::Pool::create(ex, uri_);
                return std::vector<bot::HostInstaller>{bot::kv_api_installer(pool, bot_id)};
            },
            options);
        // The migrations finish before the harness is returned, so no script can start before the
        // table is there.
        auto migrated =
            bot_test::run_to_end(h->io, bot::apply_migrations(pg::Pool::create(h->io.get_executor(), uri_)));
        // Two layers are checked: whether the run gave a result at all, then whether that result
        // is a success. The error may only be read when the first holds and the second does not.
        // EXPECT is used because ASSERT cannot return from a function with a value.
        EXPECT_TRUE(migrated && *migrated) << (migrated && !*migrated ? migrated->error().message : "");
        return h;
    }

    std::string uri_;
};

TEST_F(KvApiTest, values_round_trip_unchanged_and_get_set_delete_and_list_keep_to_the_rules_of_a_map) {
    auto h = harness(bot_test::unique_bot_id("kv"));
    // put turns each value into text, so a nil shows up as "nil" and keeps its place in the
    // result. select('#', ...) counts returned values, which tells returning nothing from
    // returning nil.
    h->start(R"lua(
        local out = {}
        local function put(x) out[#out + 1] = tostring(x) end
        put(kv:get('missing'))                          -- never set
        kv:set('k', 'v1'); put(kv:get('k'))
        kv:set('k', 'v2'); put(kv:get('k'))             -- replaced
        put(select('#', kv:delete('nope')))             -- no values, no error
        put(kv:get('nope'))
        kv:set('', ''); put('[' .. kv:get('') .. ']')   -- the empty text is a key and a value
        kv:set('1', 'one')
        local odd = "it's \"quoted\"; DROP TABLE bot_kv; --\n\tü€"
        kv:set(odd, odd); put(kv:get(odd) == odd)
        local t = kv:list()
        local n = 0
        for _ in pairs(t) do n = n + 1 end
        put(n)                                          -- k, '', '1' and odd, each once
        put(t.k); put(t['1']); put(t[1])                -- a digit key stays text
        put(t[odd] == odd)
        put(select('#', kv:set('a', 'b')))
        kv:delete('k'); put(kv:get('k'))
        result = table.concat(out, ',')
        done = true
    )lua");
    // A script that raises never reaches done = true, so the reported error is printed as the
    // reason.
    ASSERT_TRUE(h->run_until_set("done")) << (h->reported.empty() ? "" : h->reported[0].error);
    // The 4 counts k, the empty key, '1' and odd: reading a missing key or deleting one creates no
    // row, and 'a' is set only after the listing.
    EXPECT_EQ(h->global("result"), "nil,v1,v2,0,nil,[],true,4,v2,one,nil,true,0,nil");
}

TEST_F(KvApiTest, two_bots_with_the_same_key_each_see_only_their_own_rows) {
    const std::string a = bot_test::unique_bot_id("kv-a");
    const std::string b = bot_test::unique_bot_id("kv-b");
    auto first = harness(a);
    // only-a exists for this bot alone, so it would appear in the second bot's list if rows were
    // not kept apart by bot id.
    first->start("kv:set('shared', 'from a'); kv:set('only-a', 'x'); done = true");
    ASSERT_TRUE(first->run_until_set("done"));
    auto second = harness(b);
    second->start(R"lua(
        kv:set('shared', 'from b')
        local keys = {}
        for k, v in pairs(kv:list()) do keys[#keys + 1] = k .. '=' .. v end
        listed = table.concat(keys, ',')
        done = true
    )lua");
    ASSERT_TRUE(second->run_until_set("done"));
    // With a single row expected, the unspecified order of pairs cannot affect the text.
    EXPECT_EQ(second->global("listed"), "shared=from b");

    // A new harness for the first bot, started after the second has written, shows that the same
    // key was not overwritten and that the rows outlive the harness that stored them.
    auto again = harness(a);
    again->start(
        "got = kv:get('shared'); local n = 0; for _ in pairs(kv:list()) do n = n + 1 end; count = n; done = true");
    ASSERT_TRUE(again->run_until_set("done"));
    EXPECT_EQ(again->global("got"), "from a");
    EXPECT_EQ(again->global("count"), "2");

    // A bot without rows gets an empty table, not nil, so scripts can loop over the result without
    // a check.
    auto empty = harness(bot_test::unique_bot_id("kv-empty"));
    empty->start("local t = kv:list(); kind = type(t); n = next(t) == nil; done = true");
    ASSERT_TRUE(empty->run_until_set("done"));
    EXPECT_EQ(empty->global("kind"), "table");
    EXPECT_EQ(empty->global("n"), "true");
}

TEST_F(KvApiTest, a_table_too_big_for_the_lua_state_fails_with_the_runtimes_own_error_and_the_state_goes_on) {
    const std::string id = bot_test::unique_bot_id("kv-big");
    bot::RuntimeOptions small;
    // The 40 values of 100,000 bytes stored below come to 4,000,000 bytes, well over this limit of
    // 2,097,152, while a single one fits.
    small.memory_limit_bytes = 2 * 1024 * 1024;
    auto h = harness(id, small);
    // Stored directly: the script could not hold these values at once.
    auto pool = pg::Pool::create(h->io.get_executor(), uri_);
    for (int i = 0; i < 40; ++i) {
        auto set =
            bot_test::run_to_end(h->io, bot::kv_set(pool, id, "key" + std::to_string(i), std::string(100'000, 'x')));
        ASSERT_TRUE(set && *set);
    }
    // later is defined before the call that fails; otherwise the error would end the entry with no
    // function left to fire.
    h->start("function later() after = true end; local t = kv:list(); reached = true");
    // Gives up after at most 400 turns of 5 ms, two seconds, and stops as soon as an error is
    // reported.
    for (int i = 0; i < 400 && h->reported.empty(); ++i) h->io.run_for(5ms);
    ASSERT_EQ(h->reported.size(), 1u);
    EXPECT_EQ(h->reported[0].error, platform::lua::memory_limit_exceeded);
    // reached is set right after the list call, so its absence shows that the error ended the
    // entry there.
    EXPECT_NE(h->global("reached"), "true");
    h->fire("later");  // the state stays usable for the next entry
    for (int i = 0; i < 100 && h->global("after") != "true"; ++i) h->io.run_for(5ms);
    EXPECT_EQ(h->global("after"), "true");
    // Still a single report, so the second entry ran without an error of its own.
    EXPECT_EQ(h->reported.size(), 1u);
}

TEST(KvApiUnreachableTest, with_the_database_unreachable_each_method_raises_the_database_error_text_alone) {
    std::string expected;
    ScriptHarness h(ScriptHarness::OnIo{}, [&](asio::any_io_executor ex) {
        auto pool = pg::Pool::create(ex, unreachable_db);
        return std::vector<bot::HostInstaller>{bot::kv_api_installer(pool, "bot-1")};
    });
    {
        // The expected text is taken from a direct kv_get on the same address and not written out,
        // so the test does not depend on the exact wording of the connection error.
        auto direct = bot_test::run_to_end(
            h.io, bot::kv_get(pg::Pool::create(h.io.get_executor(), unreachable_db), "bot-1", "k"));
        // The run must have ended, and ended with a database error; only then may the message be
        // read.
        ASSERT_TRUE(direct && !*direct);
        expected = direct->error().message;
    }
    ASSERT_FALSE(expected.empty());
    // A call that succeeds stores 'no error', which cannot pass for the database text. Comparing
    // for equality also shows that no script position or method name is put in front of the
    // message.
    h.start(R"lua(
        local errs = {}
        local calls = {
            function() return kv:get('k') end,
            function() return kv:set('k', 'v') end,
            function() return kv:delete('k') end,
            function() return kv:list() end,
        }
        for i, call in ipairs(calls) do
            local ok, err = pcall(call)
            errs[i] = ok and 'no error' or err
        end
        e1, e2, e3, e4 = errs[1], errs[2], errs[3], errs[4]
        kv:get('still usable?')
    )lua");
    // This script sets no done flag: the error of its last call, reported after e1 to e4 are set,
    // is what ends the wait.
    for (int i = 0; i < 400 && h.reported.empty(); ++i) h.io.run_for(5ms);
    for (const char* name : {"e1", "e2", "e3", "e4"}) EXPECT_EQ(h.global(name), expected) << name;
    ASSERT_EQ(h.reported.size(), 1u);  // the last call, outside pcall, ends the entry with the same text
    EXPECT_EQ(h.reported[0].error, expected);
}

TEST(KvApiUnreachableTest, an_argument_that_is_not_text_fails_before_any_database_operation) {
    ScriptHarness h(ScriptHarness::OnIo{}, [&](asio::any_io_executor ex) {
        auto pool = pg::Pool::create(ex, unreachable_db);
        return std::vector<bot::HostInstaller>{bot::kv_api_installer(pool, "bot-1")};
    });
    // pcall(kv.set, kv, 'k') is kv:set('k') without its value. The object itself is not counted in
    // the message, so the missing value is argument 2 and the table given to get is argument 1.
    h.start(R"lua(
        local _, e = pcall(kv.set, kv, 'k')
        local _, f = pcall(kv.get, kv, {})
        errors = e .. ' | ' .. f
        done = true
    )lua");
    ASSERT_TRUE(h.run_until_set("done"));
    // With the database unreachable, an operation tried first would have given the connection
    // error, so these texts show that the arguments are checked before it.
    EXPECT_EQ(h.global("errors"),
              "bad argument #2 to 'set' (string expected, got no value) | "
              "bad argument #1 to 'get' (string expected, got table)");
}

}  // namespace
