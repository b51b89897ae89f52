/*
 * Exercises Connection against a running PostgreSQL server: parameter passing, rows and counts,
 * errors, escaping, connecting, and what a cancelled query or a lost server does to a connection.
 * The tests hand a coroutine to run and open their own connections inside it, so temporary tables
 * and broken connections stay within one test. After a statement that fails or yields an unusual
 * result, several of them send another on the same connection: a correct answer shows that nothing
 * of the earlier exchange was left unread. After a lost server or an abandoned query they expect
 * the opposite, a connection that stays broken.
 */
#include "platform/pg/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task.hpp"
#include "platform/pg/tests/test_support.hpp"

namespace platform::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing_support::PgTest;

using ConnectionTest = PgTest;

using platform::async::sleep;

TEST_F(ConnectionTest, parameters_round_trip_quotes_null_and_unicode) {
    // The empty string and std::nullopt are both listed so that confusing the two would show: the
    // first must come back as a text of length zero, the second as SQL NULL.
    const std::vector<std::optional<std::string>> values = {
        "plain",   "it's", "\"double\" quotes", "back\\slash \\x41",      "'); DROP TABLE pg_class; --",
        "$1 $2 ?", "",     std::nullopt,        "Grüße, 日本語, emoji 🌍", std::string(100000, 'x'),
    };
    // The lambda is called on the spot, and its coroutine reaches the captured locals through the
    // closure object. That temporary lives until the end of this full expression, so the coroutine
    // has to finish before run returns.
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        // GoogleTest's own ASSERT macros contain a plain return, which a coroutine may not have,
        // so the CO_ forms are used wherever later lines dereference the checked value.
        CO_ASSERT_OK(conn);
        for (const auto& value : values) {
            auto row = co_await (*conn)->query_opt("SELECT $1::text AS v, $1 IS NULL AS is_null", params(value));
            CO_ASSERT_OK(row);
            CO_ASSERT(row->has_value());
            EXPECT_EQ((*row)->get("v"), value);
            // The condition asks whether the optional holds a value, not whether the text is
            // empty, so "" expects "f" and only std::nullopt expects "t". These are the text forms
            // of a PostgreSQL boolean.
            EXPECT_EQ((*row)->get("is_null"), value ? "f" : "t");
        }
        // Values travel apart from the statement: the server sees one text parameter.
        auto row = co_await (*conn)->query_opt("SELECT length($1), octet_length($1)", params("Grüße"));
        CO_ASSERT_OK(row);
        EXPECT_EQ((*row)->get(0), "5");
        // In UTF-8 the two letters ü and ß take two bytes each and the other three take one, so 5
        // characters make 3 + 2 * 2 = 7 bytes. A parameter sent in, or converted to, a single-byte
        // encoding would give 5 here.
        EXPECT_EQ((*row)->get(1), "7");

        // libpq would cut such a text short at the zero byte.
        auto zero = co_await (*conn)->query_opt("SELECT $1::text", params(std::string("a\0b", 3)));
        // The explicit length 3 above matters: built from the bare literal, the string would end
        // at the zero byte and the case would test nothing. The refusal must concern this call
        // alone, so the connection may not be marked broken.
        CO_ASSERT(!zero);
        EXPECT_EQ(zero.error().message, "parameter $1: text contains a zero byte");
        EXPECT_FALSE((*conn)->is_broken());
    }());
}

TEST_F(ConnectionTest, query_opt_gives_no_row_one_row_or_an_error_for_more) {
    struct Case {
        int rows;
        std::optional<std::string> value;
        std::optional<std::string> error;
    };
    // The row count is the upper end of generate_series(1, n): 0 gives an empty series, 1 gives
    // the single value 1, and 2 gives one row too many.
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt},
        {1, "1", std::nullopt},
        {2, std::nullopt, "query returned more than one row"},
    };
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rows);
            auto row = co_await (*conn)->query_opt("SELECT g FROM generate_series(1, $1::int) AS g", params(c.rows));
            if (c.error) {
                CO_ASSERT(!row);
                EXPECT_EQ(row.error().message, *c.error);
            } else {
                CO_ASSERT_OK(row);
                EXPECT_EQ(row->has_value(), c.value.has_value());
                // Two layers are involved: row itself says whether the query succeeded, *row
                // whether it produced a row. Having no row is a success, so the value is read only
                // when the inner optional is filled.
                if (*row) {
                    EXPECT_EQ((*row)->get("g"), c.value);
                }
            }
            // Every result was read: the connection serves the next statement.
            auto next = co_await (*conn)->query_opt("SELECT 'next'");
            CO_ASSERT_OK(next);
            EXPECT_EQ((*next)->get(0), "next");
        }
    }());
}

TEST_F(ConnectionTest, query_gives_every_row_and_columns_by_exact_name) {
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        auto rows = co_await (*conn)->query(
            "SELECT g AS \"Mixed\", CASE WHEN g = 2 THEN NULL ELSE g * 10 END AS tens "
            "FROM generate_series(1, 3) AS g ORDER BY g");
        CO_ASSERT_OK(rows);
        CO_ASSERT(rows->size() == 3);
        // The row for g = 2 is the one whose second column is NULL. Its neighbours give 1 * 10 =
        // 10 and 3 * 10 = 30, which also fixes the order of the rows.
        const Row& second = (*rows)[1];
        EXPECT_EQ(second.size(), 2u);
        EXPECT_EQ(second.get("Mixed"), "2");
        EXPECT_EQ(second.get("mixed"), std::nullopt);  // no case folding
        EXPECT_EQ(second.column_name(1), "tens");
        EXPECT_EQ(second.get("tens"), std::nullopt);  // NULL
        // get answers nullopt for an unknown name, for NULL and for a column out of range alike.
        // The column_name check above is what shows that "tens" exists and is really NULL; column
        // 7 of a two-column row is the out-of-range case.
        EXPECT_EQ(second.get(7), std::nullopt);
        EXPECT_EQ((*rows)[0].get(1), "10");
        EXPECT_EQ((*rows)[2].get(1), "30");

        auto none = co_await (*conn)->query("SELECT 1 WHERE false");
        CO_ASSERT_OK(none);
        EXPECT_TRUE(none->empty());
    }());
}

TEST_F(ConnectionTest, execute_reports_rows_affected) {
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        struct Step {
            std::string sql;
            Params params;
            std::uint64_t affected;
        };
        // The steps build on each other and must stay in this order on one connection, as the
        // table is temporary. The insert makes k1, k2 and k3 (3 rows), the update sets v on all
        // but k1 (2), the second insert meets the existing k1 and does nothing (0), and the delete
        // finds only k1 with v still NULL (1).
        const std::vector<Step> steps = {
            {"CREATE TEMP TABLE t (k text PRIMARY KEY, v text)", {}, 0},
            {"INSERT INTO t SELECT 'k' || g, NULL FROM generate_series(1, $1::int) AS g", {"3"}, 3},
            {"UPDATE t SET v = $1 WHERE k <> $2", {"x", "k1"}, 2},
            {"INSERT INTO t VALUES ($1, $2) ON CONFLICT (k) DO NOTHING", {"k1", "y"}, 0},
            {"DELETE FROM t WHERE v IS NULL", {}, 1},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.sql);
            auto n = co_await (*conn)->execute(step.sql, step.params);
            CO_ASSERT_OK(n);
            EXPECT_EQ(*n, step.affected);
        }
    }());
}

TEST_F(ConnectionTest, errors_carry_the_server_message_and_leave_the_connection_usable) {
    struct Case {
        std::string sql;
        std::string message;
        std::string sqlstate;
    };
    // The messages are compared whole, so they must be the primary message alone, without a
    // severity prefix or position. In the last case RAISE puts its argument in place of %, and the
    // doubled quote in 'it''s' stands for one, which gives "custom it's text"; P0001 is the code
    // of a plain RAISE EXCEPTION.
    const std::vector<Case> cases = {
        {"SELECT * FROM no_such_table", "relation \"no_such_table\" does not exist", "42P01"},
        {"SELEC 1", "syntax error at or near \"SELEC\"", "42601"},
        {"SELECT 1/0", "division by zero", "22012"},
        {"DO $$ BEGIN RAISE EXCEPTION 'custom % text', 'it''s'; END $$", "custom it's text", "P0001"},
    };
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.sql);
            auto r = co_await (*conn)->execute(c.sql);
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().sqlstate, c.sqlstate);
            EXPECT_FALSE((*conn)->is_broken());
            // A failed statement ends only itself, not the session, so the same connection must
            // still serve this query.
            auto next = co_await (*conn)->query_opt("SELECT 1");
            CO_ASSERT_OK(next);
        }
    }());
}

TEST_F(ConnectionTest, batch_runs_every_statement_and_stops_at_the_first_error) {
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        // The SELECT in the middle returns a row nobody asked for; it has to be read and discarded
        // before the results of the last INSERT can be reached.
        auto setup = co_await (*conn)->batch(
            "CREATE TEMP TABLE b (x int);\n"
            "INSERT INTO b VALUES (1);\n"
            "SELECT x FROM b;\n"
            "INSERT INTO b VALUES (2)");
        CO_ASSERT_OK(setup);

        // Two statements here would fail. The server analyses them one at a time, so the division
        // is hit first and the missing table is never looked up; its error must not replace the
        // first.
        auto failed = co_await (*conn)->batch(
            "INSERT INTO b VALUES (3); SELECT 1/0; INSERT INTO b VALUES (4); SELECT * FROM no_such_table");
        CO_ASSERT(!failed);
        EXPECT_EQ(failed.error().message, "division by zero");
        EXPECT_FALSE((*conn)->is_broken());
        EXPECT_FALSE((*conn)->in_transaction());

        // The failed text ran as one implicit transaction: 3 was rolled back, 4 never ran.
        auto row = co_await (*conn)->query_opt("SELECT string_agg(x::text, ',' ORDER BY x) FROM b");
        CO_ASSERT_OK(row);
        // Only the rows of the first batch remain, which also shows that its own implicit
        // transaction was committed when the text ended.
        EXPECT_EQ((*row)->get(0), "1,2");

        // The server answers an empty text with a special empty-query response rather than a
        // command result; that must count as success.
        auto empty = co_await (*conn)->batch("");
        EXPECT_TRUE(empty.has_value());
    }());
}

TEST_F(ConnectionTest, escaped_identifiers_and_literals_survive_ddl) {
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        // The name is well under PostgreSQL's limit of 63 bytes for identifiers, so relname holds
        // it uncut and can be compared in full.
        const std::string name = "we\"ird; DROP TABLE x; --";
        const std::string comment = "O'Reilly \\ back'slash";
        auto ident = (*conn)->escape_identifier(name);
        auto literal = (*conn)->escape_literal(comment);
        CO_ASSERT_OK(ident);
        CO_ASSERT_OK(literal);
        // CREATE TABLE and COMMENT accept no bound parameters, so both texts have to be escaped
        // into the statement. The check below sends the raw name as a parameter instead, so it
        // does not depend on the escaping it verifies.
        auto made = co_await (*conn)->batch("CREATE TEMP TABLE " + *ident + " (x int); COMMENT ON TABLE " + *ident +
                                            " IS " + *literal);
        CO_ASSERT_OK(made);
        auto row = co_await (*conn)->query_opt(
            "SELECT c.relname, obj_description(c.oid, 'pg_class') FROM pg_class c "
            "WHERE c.relname = $1 AND c.relpersistence = 't'",
            params(name));
        CO_ASSERT_OK(row);
        CO_ASSERT(row->has_value());
        EXPECT_EQ((*row)->get(0), name);
        EXPECT_EQ((*row)->get(1), comment);

        EXPECT_FALSE((*conn)->escape_identifier(std::string("a\0b", 3)).has_value());
        EXPECT_FALSE((*conn)->escape_literal(std::string("a\0b", 3)).has_value());
    }());
}

TEST_F(ConnectionTest, connect_reports_why_it_failed) {
    struct Case {
        std::string conninfo;
        std::string contains;
    };
    // The password sits between "postgres:" and "@".
    std::string wrong_password = uri_;
    auto colon = wrong_password.find("postgres:") + std::string_view("postgres:").size();
    wrong_password.replace(colon, wrong_password.find('@') - colon, "wrong");
    // The cases fail at different stages: authentication, the TCP connect (nothing is expected to
    // listen on port 1), name lookup (.invalid is reserved and never resolves), and parsing the
    // conninfo itself.
    const std::vector<Case> failures = {
        {wrong_password, "password authentication failed for user \"postgres\""},
        {"postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable", "Connection refused"},
        {"postgresql://postgres@no-such-host.invalid/postgres",
         "could not translate host name \"no-such-host.invalid\""},
        {"host=127.0.0.1 nonsense=1", "invalid connection option \"nonsense\""},
    };
    run([&]() -> awaitable<void> {
        for (const auto& c : failures) {
            SCOPED_TRACE(c.conninfo);
            auto conn = co_await Connection::connect(io_.get_executor(), c.conninfo);
            CO_ASSERT(!conn);
            // Only a part is matched, because the full text may also carry details such as the
            // address tried.
            EXPECT_NE(conn.error().message.find(c.contains), std::string::npos) << conn.error().message;
        }
        // A host name is resolved off the runtime thread and then connected to.
        auto by_name = co_await Connection::connect(io_.get_executor(), uri_with("127.0.0.1", "localhost"));
        CO_ASSERT_OK(by_name);
        auto row = co_await (*by_name)->query_opt("SELECT 1");
        CO_ASSERT_OK(row);
    }());
}

TEST_F(ConnectionTest, a_cancelled_query_leaves_the_connection_broken) {
    run([&]() -> awaitable<void> {
        auto conn = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(conn);
        // The || operator cancels the slower side and resumes only when both have ended, so the
        // state can be checked at once. Index 1 means the sleep won; a query that failed early
        // would have given index 0.
        auto raced = co_await ((*conn)->query_opt("SELECT pg_sleep(30)") || sleep(100ms));
        CO_ASSERT(raced.index() == 1);
        EXPECT_TRUE((*conn)->is_broken());
        // The server may still be working on the old statement, so a new one must be refused
        // rather than sent.
        auto next = co_await (*conn)->query_opt("SELECT 1");
        CO_ASSERT(!next);
        EXPECT_EQ(next.error().message, "database connection is broken");
    }());
}

TEST_F(ConnectionTest, a_lost_connection_reports_the_server_text_and_is_broken) {
    run([&]() -> awaitable<void> {
        auto victim = co_await Connection::connect(io_.get_executor(), uri_);
        auto admin = co_await Connection::connect(io_.get_executor(), uri_);
        CO_ASSERT_OK(victim);
        CO_ASSERT_OK(admin);
        const int pid = (*victim)->backend_pid();
        // The closure is a named local because its coroutine uses the captures after the first
        // suspension; it has to outlive the co_await below.
        auto kill = [&]() -> awaitable<void> {
            // Gives the victim's query time to reach the server, so that the termination hits a
            // running statement and not an idle session.
            co_await sleep(200ms);
            auto killed = co_await (*admin)->query_opt("SELECT pg_terminate_backend($1)", params(pid));
            EXPECT_TRUE(killed && *killed && (*killed)->get(0) == "t");
        };
        // The && operator waits for both sides and yields only the query's result, as kill returns
        // nothing. The query reports its failure as a value, not an exception, so it does not
        // cancel kill.
        auto sleep_result = co_await ((*victim)->query_opt("SELECT pg_sleep(30)") && kill());
        CO_ASSERT(!sleep_result);
        EXPECT_EQ(sleep_result.error().message, "terminating connection due to administrator command");
        EXPECT_TRUE((*victim)->is_broken());
        EXPECT_FALSE((*victim)->check_alive());
    }());
}

// A query takes several turns on its thread (sending, reading what may already be in,
// waiting on the socket); a cancellation may land in any of them. Whichever it is, the
// query either ends with its own answer and the connection goes on, or fails as
// cancelled and the connection is broken: never an answer left behind for the next one.
TEST_F(ConnectionTest, a_query_cancelled_at_any_turn_finishes_or_leaves_the_connection_broken) {
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        int finished = 0;
        int cancelled = 0;
        // Every one of the first few turns, then ever further on to well past the answer.
        for (int turns : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 64, 128, 256, 1024, 4096, 16384}) {
            // Each round needs a fresh connection, since a cancelled query leaves the previous one
            // broken for good.
            auto conn = co_await Connection::connect(executor, uri_);
            CO_ASSERT_OK(conn);
            asio::cancellation_signal signal;
            // Three layers: empty until the query has ended, then an error or a success, and
            // within a success a row or none. They are peeled off one by one below.
            std::optional<std::expected<std::optional<Row>, Error>> outcome;
            asio::co_spawn(
                executor, [&]() { return (*conn)->query_opt("SELECT $1::int", params(turns)); },
                asio::bind_cancellation_slot(signal.slot(),
                                             [&](std::exception_ptr, auto result) { outcome = std::move(result); }));
            // Each post goes to the back of the executor's queue, so the spawned query gets a
            // chance to advance between two of them; the count decides how far it is when the
            // signal comes.
            for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
            signal.emit(asio::cancellation_type::terminal);
            // Cancellation is only a request, and the query still has to run to its end. The wait
            // lasts up to 500 * 10 ms = 5 s and ends as soon as the handler has stored an outcome,
            // which must happen while the locals it refers to exist.
            for (int i = 0; i < 500 && !outcome; ++i) co_await sleep(10ms);
            CO_ASSERT(outcome.has_value());
            if (*outcome) {
                ++finished;
                CO_ASSERT(**outcome);
                // The turn count doubles as the query's parameter, so the answer can be recognised
                // as belonging to this round's query.
                EXPECT_EQ((***outcome).get(0), std::to_string(turns));
                EXPECT_FALSE((*conn)->is_broken());
                auto next = co_await (*conn)->query_opt("SELECT 'next'");
                CO_ASSERT_OK(next);
                CO_ASSERT(*next);
                EXPECT_EQ((**next).get(0), "next");
            } else {
                ++cancelled;
                EXPECT_EQ(outcome->error().message, cancelled_message);
                EXPECT_TRUE((*conn)->is_broken()) << "cancelled after " << turns << " turns";
            }
        }
        // Both ends were reached: the sweep did cross the query's turns.
        EXPECT_GT(cancelled, 0);
        EXPECT_GT(finished, 0);
    }());
}

}  // namespace
}  // namespace platform::pg
