// The PostgreSQL session store, against a database of its own (the sweep would
// otherwise remove other tests' sessions).
#include <gtest/gtest.h>

#include <random>

#include "bot/src/db.hpp"
#include "bot/src/sessions.hpp"
#include "bot/tests/support.hpp"
#include "platform/web/tests/fake_clock.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = platform::pg;
namespace web = platform::web;
namespace json = boost::json;
using namespace std::chrono_literals;
using bot_test::run_to_end;

std::string with_database(std::string uri, const std::string& name) {
    const auto slash = uri.find('/', uri.find("://") + 3);
    const auto end = uri.find('?', slash);
    return uri.replace(slash + 1, (end == std::string::npos ? uri.size() : end) - slash - 1, name);
}

// The pool and the SQL text are taken by value so that the coroutine owns them while it is
// suspended. A failed acquire comes back as the same error type as a failed query, so callers
// check one result.
asio::awaitable<std::expected<std::vector<pg::Row>, pg::Error>> query(pg::Pool pool, std::string sql) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await (*conn)->query(sql);
}

using platform::web::test_support::FakeClock;

// Gives every test a new, migrated database and a store that runs on a fake clock. Results of
// run_to_end are checked in two layers: the outer one says whether the coroutine delivered a
// result, the inner one whether the operation succeeded.
class PgSessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("TEST_PG_URI");
        if (env == nullptr || *env == '\0') {
            const char* ci = std::getenv("CI");
            // In CI a missing database is a failure, because a skip could go unnoticed there;
            // elsewhere the tests are skipped.
            if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "TEST_PG_URI is not set";
            GTEST_SKIP() << "TEST_PG_URI is not set";
        }
        admin.emplace(pg::Pool::create(io.get_executor(), env));
        // The random number keeps runs that share one server from colliding on the database name.
        name = "bot_sessions_" + std::to_string(std::random_device{}());
        auto created = run_to_end(io, query(*admin, "CREATE DATABASE " + name));
        ASSERT_TRUE(created && *created) << (created && !*created ? created->error().message : "");
        pool.emplace(pg::Pool::create(io.get_executor(), with_database(env, name)));
        auto migrated = run_to_end(io, bot::apply_migrations(*pool));
        ASSERT_TRUE(migrated && *migrated);
        // Pending sessions live 600 s and signed-in ones 1000 s. The clock steps and row counts in
        // the tests below are worked out from these values and the batch of 10, so change them
        // together.
        store.emplace(*pool,
                      bot::PgSessionStoreOptions{.lifetimes = {600s, 1000s}, .clock = time.clock(), .sweep_batch = 10});
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; without an admin pool nothing was
        // created.
        if (!admin) return;
        // The store and its pool go first, and the drop runs over the admin pool, because
        // PostgreSQL refuses to drop the database a connection is using. FORCE ends connections
        // that are still open.
        store.reset();
        pool.reset();
        run_to_end(io, query(*admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
    }

    // A missing key and a failed read both return nullopt, but a failed read also fails the test.
    std::optional<json::value> read(const std::string& id, std::string key = "k") {
        auto value = run_to_end(io, store->get(id, std::move(key)));
        EXPECT_TRUE(value && *value) << (value && !*value ? value->error().message : "");
        return value && *value ? **value : std::nullopt;
    }
    // Returns the id under which the data was stored, which need not be the id passed in; it is
    // empty on failure.
    std::string write(std::optional<std::string> id, json::object values) {
        auto written = run_to_end(io, store->insert(std::move(id), std::move(values)));
        EXPECT_TRUE(written && *written);
        return written && *written ? **written : std::string();
    }
    std::string sign_in(std::optional<std::string> id) {
        auto renewed = run_to_end(io, store->insert_renewing(std::move(id), "user", json::value("alice")));
        EXPECT_TRUE(renewed && *renewed);
        return renewed && *renewed ? **renewed : std::string();
    }
    // Returns the first column of each row as text, with SQL nulls as "NULL".
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto rows = run_to_end(io, query(*pool, sql));
        EXPECT_TRUE(rows && *rows) << (rows && !*rows ? rows->error().message : "");
        if (rows && *rows)
            for (const auto& r : **rows) out.push_back(r.get(std::size_t{0}).value_or("NULL"));
        return out;
    }

    // Declared first, so it is destroyed last, after the pools and the store that use it.
    asio::io_context io;
    FakeClock time;
    std::string name;
    std::optional<pg::Pool> admin;
    std::optional<pg::Pool> pool;
    std::optional<bot::PgSessionStore> store;
};

TEST_F(PgSessionStoreTest, keeps_data_under_a_hash_of_the_id_and_renewing_makes_the_old_id_worthless) {
    std::string id = write(std::nullopt, {{"k", "v"}, {"n", 1}});
    EXPECT_TRUE(web::looks_like_session_id(id));
    EXPECT_EQ(read(id), json::value("v"));
    EXPECT_EQ(read(id, "n"), json::value(1));
    EXPECT_EQ(write(id, {{"k", "w"}}), id) << "a live id keeps its session";
    EXPECT_EQ(read(id), json::value("w"));
    EXPECT_EQ(read(id, "n"), json::value(1));
    ASSERT_TRUE(run_to_end(io, store->remove(id, "n")));
    EXPECT_EQ(read(id, "n"), std::nullopt);
    // Well formed but never issued by the store, as an id planted in a browser would be.
    const std::string planted = web::new_session_id();
    EXPECT_NE(write(planted, {{"k", "x"}}), planted) << "an unknown id is never adopted";

    // Neither the id nor anything that leads to it without the id is in the table.
    EXPECT_EQ(
        column("SELECT count(*) FROM bot_sessions WHERE encode(id_hash, 'hex') = '" + bot::session_id_hash(id) + "'"),
        std::vector<std::string>{"1"});
    // The escape encoding leaves printable ASCII as it is, so an id stored raw in the hash column
    // would show up here, as would one inside the data.
    for (const auto& row : column("SELECT encode(id_hash, 'escape') || data::text FROM bot_sessions"))
        EXPECT_EQ(row.find(id), std::string::npos);

    std::string user = sign_in(id);
    EXPECT_NE(user, id);
    EXPECT_EQ(read(user), json::value("w")) << "the data moved";
    EXPECT_EQ(read(user, "user"), json::value("alice"));
    EXPECT_EQ(read(id), std::nullopt);
    EXPECT_EQ(sign_in(id).empty(), false) << "renewing an unknown id starts afresh";
    ASSERT_TRUE(run_to_end(io, store->erase(user)));
    EXPECT_EQ(read(user, "user"), std::nullopt);
}

TEST_F(PgSessionStoreTest, expired_sessions_are_never_read_back_and_reads_write_only_when_renewal_is_due) {
    std::string pending = write(std::nullopt, {{"k", "v"}});
    std::string user = sign_in(std::nullopt);
    // Compares the stored expiry as text, which shows whether a read wrote to the row.
    auto expiry_of_user = [&] {
        return column("SELECT expires_at FROM bot_sessions WHERE signed_in AND encode(id_hash, 'hex') = '" +
                      bot::session_id_hash(user) + "'");
    };
    const auto first_expiry = expiry_of_user();
    // A tenth of the 1000 s lifetime is 100 s, so a use at 50 s is too early to renew.
    time.advance(50s);
    EXPECT_EQ(read(user, "user"), json::value("alice"));
    EXPECT_EQ(expiry_of_user(), first_expiry) << "a use within the first tenth writes nothing";
    // The clock now stands at 600 s, exactly the pending lifetime, so reaching the limit already
    // counts as expired. The signed-in session still has 400 s left, and the read below moves its
    // expiry to 1600 s.
    time.advance(550s);
    EXPECT_EQ(read(pending), std::nullopt) << "a pending session ends at its pending lifetime";
    EXPECT_EQ(write(pending, {{"k", "again"}}) == pending, false) << "and cannot be written to again";
    EXPECT_EQ(read(user, "user"), json::value("alice"));
    EXPECT_NE(expiry_of_user(), first_expiry) << "past a tenth, a use pushes the expiry out";
    // At 1599 s the session has one second left, and this read moves the expiry on to 2599 s.
    time.advance(999s);
    EXPECT_EQ(read(user, "user"), json::value("alice"));
    // Lands exactly on 2599 s, with no use in between.
    time.advance(1000s);
    EXPECT_EQ(read(user, "user"), std::nullopt) << "idle time after the last push, it is over";
    ASSERT_TRUE(run_to_end(io, store->remove(user, "user")));
    EXPECT_EQ(sign_in(user) == user, false);
}

TEST_F(PgSessionStoreTest, the_sweep_removes_expired_rows_in_batches_and_leaves_live_ones) {
    // With a batch of 10, 25 rows take three rounds (10, 10 and 5), so the total also shows that
    // the sweep goes on after its first batch.
    for (int i = 0; i < 25; ++i) write(std::nullopt, {{"k", i}});
    std::string user = sign_in(std::nullopt);
    // One second past the pending lifetime but well within the signed-in one, so the 25 rows have
    // expired and the user's has not.
    time.advance(601s);
    std::string fresh = write(std::nullopt, {{"k", "fresh"}});
    auto swept = run_to_end(io, store->sweep_expired());
    ASSERT_TRUE(swept && *swept) << (swept && !*swept ? swept->error().message : "");
    EXPECT_EQ(**swept, 25u);
    EXPECT_EQ(column("SELECT count(*) FROM bot_sessions"), std::vector<std::string>{"2"});
    EXPECT_EQ(read(user, "user"), json::value("alice"));
    EXPECT_EQ(read(fresh), json::value("fresh"));
}

// Needs no database and therefore not the fixture. The outer result must be there, since an
// exception would leave it empty, while the inner one must hold an error.
TEST(PgSessionStore, a_database_that_cannot_be_reached_gives_errors_not_exceptions) {
    asio::io_context io;
    bot::PgSessionStore store(pg::Pool::create(io.get_executor(), "postgresql://nobody@127.0.0.1:1/none",
                                               pg::PoolOptions{.max_size = 1, .acquire_timeout = 2000ms}));
    auto read = run_to_end(io, store.get(web::new_session_id(), "k"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    auto written = run_to_end(io, store.insert(std::nullopt, {{"k", "v"}}));
    ASSERT_TRUE(written);
    ASSERT_FALSE(*written);
    EXPECT_FALSE(written->error().message.empty());
}

}  // namespace
