#pragma once
// One PostgreSQL connection: libpq in non-blocking mode, its socket awaited through
// Asio, so a query never blocks the thread that runs the io_context.
//
// Parameters are always sent bound (as text, separately from the statement text);
// statement text is never assembled from values. DDL that must name an identifier or
// carry a literal uses escape_identifier / escape_literal.
//
// A Connection serves one operation at a time. An operation that does not run to its
// end (its coroutine cancelled or destroyed while it waits on the server) leaves the
// protocol state unknown, so the connection is then marked broken for good; so is a
// connection whose server went away. A pool never hands out a broken connection.
//
// connect() resolves host names through Asio rather than inside libpq (whose lookup
// blocks), asks for client_encoding UTF8 unless the conninfo names one, and drops the
// server's notices instead of printing them.
//
// Like every Asio I/O object, a Connection must not outlive the io_context it was
// made on.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

struct pg_conn;
struct pg_result;

namespace platform::pg {

// The display text is `message`: the server's own primary message where the server
// sent one, otherwise libpq's or this layer's description. `sqlstate` is the server's
// five-character error code, empty when the error did not come from the server.
struct Error {
    std::string message;
    std::string sqlstate = {};

    const std::string& display() const { return message; }
};

// The error of an operation whose coroutine was cancelled.
inline constexpr std::string_view cancelled_message = "database operation cancelled";

namespace detail {
struct ResultHolder;
}

// One row of a result, sharing the result with its sibling rows. Values are the
// server's text form; SQL NULL is nullopt.
class Row {
public:
    std::size_t size() const;
    // nullopt for NULL, and for a column number out of range.
    std::optional<std::string> get(std::size_t column) const;
    // Looks the column up by its exact name (no case folding); nullopt for NULL and
    // for a name the result does not have.
    std::optional<std::string> get(std::string_view name) const;
    std::optional<std::size_t> column(std::string_view name) const;
    std::string_view column_name(std::size_t column) const;

private:
    friend class Connection;
    Row(std::shared_ptr<const detail::ResultHolder> result, int row) : result_(std::move(result)), row_(row) {}

    std::shared_ptr<const detail::ResultHolder> result_;
    int row_;
};

using Params = std::vector<std::optional<std::string>>;

namespace detail {
template <class T>
std::optional<std::string> to_param(T&& value) {
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<T>> && !std::is_same_v<std::remove_cvref_t<T>, bool> &&
                  !std::is_same_v<std::remove_cvref_t<T>, char>)
        return std::to_string(value);
    else
        return std::optional<std::string>(std::forward<T>(value));
}
}  // namespace detail

// Builds parameters from texts, optional texts, std::nullopt (NULL) and numbers.
// Awaited queries take params(a, b), never {a, b}: see CONTRIBUTING.md, "g++ 12 and
// coroutines".
template <class... Values>
Params params(Values&&... values) {
    Params out;
    out.reserve(sizeof...(values));
    (out.push_back(detail::to_param(std::forward<Values>(values))), ...);
    return out;
}

class Connection {
public:
    // conninfo: a libpq URI ("postgresql://...") or keyword/value string.
    static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect(
        boost::asio::any_io_executor executor, std::string conninfo);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Zero or one row; a statement that yields more than one row is an error.
    boost::asio::awaitable<std::expected<std::optional<Row>, Error>> query_opt(std::string_view sql,
                                                                               Params params = {});
    // Every row, in the order the server sends them.
    boost::asio::awaitable<std::expected<std::vector<Row>, Error>> query(std::string_view sql, Params params = {});
    // Number of rows the statement affected (0 for statements that report none).
    boost::asio::awaitable<std::expected<std::uint64_t, Error>> execute(std::string_view sql, Params params = {});
    // Plain statement text, possibly several statements separated by ';', without
    // parameters. Every result is read; the first error is returned. The server runs
    // such a text as one implicit transaction unless it contains its own.
    boost::asio::awaitable<std::expected<void, Error>> batch(std::string_view sql);

    std::expected<std::string, Error> escape_identifier(std::string_view text) const;
    std::expected<std::string, Error> escape_literal(std::string_view text) const;

    // Broken: lost, or left in an unknown state by an abandoned operation.
    bool is_broken() const;
    // A transaction the caller opened is still open (or failed and not yet ended).
    bool in_transaction() const;
    int backend_pid() const;
    // The server's version as server_version_num gives it (150004 for 15.4), for
    // statements whose rules changed between releases.
    int server_version() const;
    // For a connection that sat idle: reads what the server sent meanwhile and reports
    // whether the connection is still usable (a server that ended the session shows up
    // here, before a query is sent on it).
    bool check_alive();

private:
    enum class State { idle, busy, broken };
    struct Outcome;
    class BusyGuard;

    Connection(boost::asio::any_io_executor executor, pg_conn* conn, int fd);
    static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect_impl(
        boost::asio::any_io_executor executor, std::string conninfo);
    static void on_notice(void* self, const pg_result* notice);

    // Sends one statement and gathers its results into `out`.
    // Sends one statement (text, or with bound parameters) and reads its results;
    // cancellation comes back as the cancelled error, never as an exception.
    boost::asio::awaitable<std::expected<void, Error>> run(std::string_view sql, const Params* params, Outcome& out);
    boost::asio::awaitable<std::expected<void, Error>> run_statement(std::string_view sql, const Params* params,
                                                                     Outcome& out);
    boost::asio::awaitable<std::expected<void, Error>> flush();
    boost::asio::awaitable<std::expected<void, Error>> read_results(Outcome& out);
    Error lost();

    pg_conn* conn_;
    // Asio waits on a duplicate of libpq's socket: libpq may close its own descriptor
    // when the server goes away, and the duplicate keeps that number from being reused
    // under the reactor's registration.
    boost::asio::posix::stream_descriptor socket_;
    State state_ = State::idle;
    // How many coming queries wait on the socket without first reading what may
    // already have arrived, and how many the next miss sets that to; see read_results.
    static constexpr int max_early_read_backoff = 8;
    int early_read_skips_ = 0;
    int early_read_backoff_ = 0;
};

}  // namespace platform::pg
