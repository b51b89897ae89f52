#include "platform/pg/connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;

namespace {

constexpr std::string_view broken_text = "database connection is broken";
constexpr std::string_view busy_text = "database connection is busy with another operation";
constexpr std::string_view more_than_one_row_text = "query returned more than one row";
constexpr std::string_view copy_unsupported_text = "COPY is not supported by this client";
constexpr std::string_view zero_byte_text = "text contains a zero byte";
constexpr std::string_view out_of_memory_text = "out of memory";

std::string trimmed(const char* text) {
    if (text == nullptr) return {};
    std::string_view view(text);
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ' || view.back() == '\t' || view.back() == '\r'))
        view.remove_suffix(1);
    return std::string(view);
}

Error connection_error(const PGconn* conn, std::string_view fallback = "database connection failed") {
    std::string text = trimmed(PQerrorMessage(conn));
    if (text.empty()) text = fallback;
    return Error{std::move(text)};
}

Error result_error(const PGresult* result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    std::string text =
        primary != nullptr && *primary != '\0' ? std::string(primary) : trimmed(PQresultErrorMessage(result));
    if (text.empty()) text = PQresStatus(PQresultStatus(result));
    return Error{std::move(text), sqlstate != nullptr ? std::string(sqlstate) : std::string()};
}

// The count in the command tag ("INSERT 0 3", "SELECT 2"); none for other commands.
std::uint64_t affected_rows(const PGresult* result) {
    const char* text = PQcmdTuples(const_cast<PGresult*>(result));
    std::uint64_t n = 0;
    std::from_chars(text, text + std::strlen(text), n);
    return n;
}

// A duplicate of libpq's socket, so that Asio owns (and closes) a descriptor of its
// own while libpq keeps and closes the original.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

awaitable<boost::system::error_code> wait_for(stream_descriptor& socket, stream_descriptor::wait_type what) {
    auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Asio ends a coroutine whose cancellation was requested by throwing from its next
// co_await; run() catches that and reports this error instead.
Error cancelled() { return Error{std::string(cancelled_message)}; }

Error wait_error(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled();
    return Error{"waiting on the database socket failed: " + ec.message()};
}

struct ConnOwner {
    PGconn* conn;
    ~ConnOwner() {
        if (conn != nullptr) PQfinish(conn);
    }
};

struct OptionsOwner {
    PQconninfoOption* options;
    ~OptionsOwner() {
        if (options != nullptr) PQconninfoFree(options);
    }
};

// libpq resolves host names with a blocking getaddrinfo inside PQconnectPoll. To keep
// that off the runtime thread, names are resolved here through Asio (which resolves on
// a thread of its own) and handed to libpq as `hostaddr`, `host` staying as given for
// TLS verification and the password file.
awaitable<std::expected<std::string, Error>> resolve_hostaddr(std::string_view hosts) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    std::string out;
    bool any_name = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = hosts.find(',', start);
        std::string host(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (start != 0) out += ',';
        boost::system::error_code parse_error;
        asio::ip::make_address(host, parse_error);
        if (host.empty() || host.front() == '/' || host.front() == '@') {
            // A Unix-domain socket directory: nothing to resolve.
        } else if (!parse_error) {
            out += host;
        } else {
            any_name = true;
            boost::system::error_code ec;
            asio::ip::tcp::resolver::results_type results;
            std::tie(ec, results) = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return std::unexpected(cancelled());
            if (ec || results.empty())
                co_return std::unexpected(
                    Error{"could not translate host name \"" + host + "\" to address: " + ec.message()});
            out += results.begin()->endpoint().address().to_string();
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!any_name) out.clear();
    co_return out;
}

}  // namespace

namespace detail {

struct ResultHolder {
    explicit ResultHolder(PGresult* r) : result(r) {}
    ~ResultHolder() { PQclear(result); }
    ResultHolder(const ResultHolder&) = delete;
    ResultHolder& operator=(const ResultHolder&) = delete;
    PGresult* result;
};

}  // namespace detail

// ---- Row ----

std::size_t Row::size() const { return static_cast<std::size_t>(PQnfields(result_->result)); }

std::optional<std::string> Row::get(std::size_t column) const {
    const PGresult* r = result_->result;
    if (column >= static_cast<std::size_t>(PQnfields(r))) return std::nullopt;
    int c = static_cast<int>(column);
    if (PQgetisnull(r, row_, c)) return std::nullopt;
    return std::string(PQgetvalue(r, row_, c), static_cast<std::size_t>(PQgetlength(r, row_, c)));
}

std::optional<std::size_t> Row::column(std::string_view name) const {
    const PGresult* r = result_->result;
    int n = PQnfields(r);
    for (int c = 0; c < n; ++c)
        if (name == PQfname(r, c)) return static_cast<std::size_t>(c);
    return std::nullopt;
}

std::optional<std::string> Row::get(std::string_view name) const {
    auto c = column(name);
    if (!c) return std::nullopt;
    return get(*c);
}

std::string_view Row::column_name(std::size_t column) const {
    const PGresult* r = result_->result;
    if (column >= static_cast<std::size_t>(PQnfields(r))) return {};
    return PQfname(r, static_cast<int>(column));
}

// ---- Connection ----

struct Connection::Outcome {
    std::shared_ptr<const detail::ResultHolder> rows;  // the last result that carried rows
    std::uint64_t affected = 0;
    std::optional<Error> error;  // the first error
};

// Marks the connection busy for one operation. Should the operation not reach its end
// (the coroutine is destroyed or leaves early while still busy) the connection stays
// marked broken: its protocol state is unknown.
class Connection::BusyGuard {
public:
    explicit BusyGuard(Connection& c) : c_(c) { c_.state_ = State::busy; }
    ~BusyGuard() {
        if (c_.state_ == State::busy) c_.state_ = State::broken;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    Connection& c_;
};

Connection::Connection(asio::any_io_executor executor, PGconn* conn, int fd)
    : conn_(conn),
      socket_(std::move(executor), fd) {
    PQsetNoticeReceiver(conn_, &Connection::on_notice, this);
}

// Replaces libpq's default, which prints notices ("... does not exist, skipping") to
// stderr. A FATAL message outside a query is the server ending the session: it comes
// while the connection sits idle, before the socket closes.
void Connection::on_notice(void* self, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == nullptr) return;
    std::string_view level(severity);
    if (level == "FATAL" || level == "PANIC") static_cast<Connection*>(self)->state_ = State::broken;
}

Connection::~Connection() {
    // libpq sends its goodbye and closes its descriptor; socket_ then closes the duplicate.
    PQfinish(conn_);
}

awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::connect(asio::any_io_executor executor,
                                                                                 std::string conninfo) {
    try {
        co_return co_await connect_impl(std::move(executor), std::move(conninfo));
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(cancelled());
    }
}

awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::connect_impl(asio::any_io_executor executor,
                                                                                      std::string conninfo) {
    char* parse_message = nullptr;
    OptionsOwner parsed{PQconninfoParse(conninfo.c_str(), &parse_message)};
    if (parsed.options == nullptr) {
        Error error{parse_message != nullptr ? trimmed(parse_message) : std::string(out_of_memory_text)};
        if (parse_message != nullptr) PQfreemem(parse_message);
        co_return std::unexpected(std::move(error));
    }

    std::vector<const char*> keywords;
    std::vector<const char*> values;
    const char* host = nullptr;
    bool has_hostaddr = false;
    bool has_encoding = false;
    for (PQconninfoOption* o = parsed.options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        std::string_view keyword(o->keyword);
        if (keyword == "host") host = o->val;
        if (keyword == "hostaddr" && *o->val != '\0') has_hostaddr = true;
        if (keyword == "client_encoding") has_encoding = true;
        keywords.push_back(o->keyword);
        values.push_back(o->val);
    }
    std::string hostaddr;
    if (host != nullptr && !has_hostaddr) {
        auto resolved = co_await resolve_hostaddr(host);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        hostaddr = std::move(*resolved);
        if (!hostaddr.empty()) {
            keywords.push_back("hostaddr");
            values.push_back(hostaddr.c_str());
        }
    }
    // Texts on this side are UTF-8 whatever the database's encoding.
    if (!has_encoding) {
        keywords.push_back("client_encoding");
        values.push_back("UTF8");
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    ConnOwner owner{PQconnectStartParams(keywords.data(), values.data(), 0)};
    PGconn* conn = owner.conn;
    if (conn == nullptr) co_return std::unexpected(Error{std::string(out_of_memory_text)});
    if (PQstatus(conn) == CONNECTION_BAD) co_return std::unexpected(connection_error(conn));

    // libpq may move to another socket while connecting (another address of the host,
    // a retry without TLS), so every wait takes the socket afresh.
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED) co_return std::unexpected(connection_error(conn));
        int fd = PQsocket(conn);
        if (fd < 0) co_return std::unexpected(connection_error(conn));
        int copy = duplicate(fd);
        if (copy < 0) co_return std::unexpected(Error{"could not duplicate the database socket"});
        stream_descriptor socket(executor, copy);
        auto ec = co_await wait_for(
            socket, poll == PGRES_POLLING_READING ? stream_descriptor::wait_read : stream_descriptor::wait_write);
        if (ec) co_return std::unexpected(wait_error(ec));
        poll = PQconnectPoll(conn);
    }

    if (PQsetnonblocking(conn, 1) != 0) co_return std::unexpected(connection_error(conn));
    int copy = duplicate(PQsocket(conn));
    if (copy < 0) co_return std::unexpected(Error{"could not duplicate the database socket"});
    owner.conn = nullptr;
    co_return std::unique_ptr<Connection>(new Connection(std::move(executor), conn, copy));
}

bool Connection::is_broken() const { return state_ == State::broken || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::in_transaction() const {
    PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

int Connection::backend_pid() const { return PQbackendPID(conn_); }

int Connection::server_version() const { return PQserverVersion(conn_); }

bool Connection::check_alive() {
    if (is_broken() || state_ != State::idle) return !is_broken();
    // An idle connection has nothing to read unless the server spoke on its own: a
    // notice, a parameter change, or its last words before closing the session.
    for (int round = 0; round < 8; ++round) {
        char byte;
        ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0 || PQconsumeInput(conn_) == 0) {
            state_ = State::broken;
            return false;
        }
        PQisBusy(conn_);  // parses what arrived; see on_notice
        if (is_broken()) {
            state_ = State::broken;
            return false;
        }
    }
    return true;
}

Error Connection::lost() {
    state_ = State::broken;
    return connection_error(conn_, broken_text);
}

awaitable<std::expected<void, Error>> Connection::flush() {
    for (;;) {
        int r = PQflush(conn_);
        if (r == 0) co_return std::expected<void, Error>{};
        if (r < 0) co_return std::unexpected(lost());
        auto ec = co_await wait_for(socket_, stream_descriptor::wait_write);
        if (ec) co_return std::unexpected(wait_error(ec));
        // The server may be waiting for us to read before it reads more of ours.
        if (PQconsumeInput(conn_) == 0) co_return std::unexpected(lost());
    }
}

awaitable<std::expected<void, Error>> Connection::read_results(Outcome& out) {
    // The answer cannot be in yet when the query has just gone out, but under load it
    // often is once the handlers already queued on this thread have had their turn:
    // reading it then spares re-arming the socket in the reactor and a pass through
    // epoll_wait (with a thread woken to take the completion). On an idle thread the
    // turn comes back at once and the read finds nothing, so after a miss the next
    // queries wait on the socket straight away, more of them after each further miss.
    if (early_read_skips_ > 0) {
        --early_read_skips_;
    } else {
        co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
        if (PQconsumeInput(conn_) == 0 && PQisBusy(conn_) != 0) co_return std::unexpected(lost());
        if (PQisBusy(conn_) != 0) {
            early_read_backoff_ = std::min(std::max(1, early_read_backoff_ * 2), max_early_read_backoff);
            early_read_skips_ = early_read_backoff_;
        } else {
            early_read_backoff_ = 0;
        }
    }
    for (;;) {
        while (PQisBusy(conn_) == 0) {
            PGresult* raw = PQgetResult(conn_);
            if (raw == nullptr) co_return std::expected<void, Error>{};
            auto result = std::make_shared<const detail::ResultHolder>(raw);
            switch (PQresultStatus(raw)) {
            case PGRES_TUPLES_OK:
            case PGRES_SINGLE_TUPLE:
                out.affected = affected_rows(raw);
                out.rows = std::move(result);
                break;
            case PGRES_COMMAND_OK:
                out.affected = affected_rows(raw);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                // Leaving COPY needs a data exchange this client does not speak; the
                // connection cannot be used for anything else any more.
                state_ = State::broken;
                co_return std::unexpected(Error{std::string(copy_unsupported_text)});
            case PGRES_EMPTY_QUERY:
                break;
            default:
                if (!out.error) out.error = result_error(raw);
                break;
            }
        }
        auto ec = co_await wait_for(socket_, stream_descriptor::wait_read);
        if (ec) co_return std::unexpected(wait_error(ec));
        // When the server went away libpq records why and stops being busy; the results
        // it still holds (the server's last words among them) are read above.
        if (PQconsumeInput(conn_) == 0 && PQisBusy(conn_) != 0) co_return std::unexpected(lost());
    }
}

awaitable<std::expected<void, Error>> Connection::run(std::string_view sql, const Params* params, Outcome& out) {
    try {
        auto ran = co_await run_statement(sql, params, out);
        co_return ran;
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(cancelled());
    }
}

awaitable<std::expected<void, Error>> Connection::run_statement(std::string_view sql, const Params* params,
                                                                Outcome& out) {
    if (is_broken()) co_return std::unexpected(Error{std::string(broken_text)});
    if (state_ == State::busy) co_return std::unexpected(Error{std::string(busy_text)});

    // libpq takes NUL-terminated texts: a zero byte would silently cut the text short.
    std::string text(sql);
    if (text.find('\0') != std::string::npos) co_return std::unexpected(Error{std::string(zero_byte_text)});
    std::array<const char*, 16> small_values{};
    std::vector<const char*> large_values;
    const char* const* values = nullptr;
    int count = 0;
    if (params != nullptr) {
        count = static_cast<int>(params->size());
        const char** slots = small_values.data();
        if (params->size() > small_values.size()) {
            large_values.resize(params->size());
            slots = large_values.data();
        }
        for (std::size_t i = 0; i < params->size(); ++i) {
            const auto& p = (*params)[i];
            if (p && p->find('\0') != std::string::npos)
                co_return std::unexpected(
                    Error{"parameter $" + std::to_string(i + 1) + ": " + std::string(zero_byte_text)});
            slots[i] = p ? p->c_str() : nullptr;
        }
        values = slots;
    }

    // Nothing is sent for a caller that has already been cancelled.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(cancelled());
    BusyGuard guard(*this);
    int sent = params != nullptr ? PQsendQueryParams(conn_, text.c_str(), count, nullptr, values, nullptr, nullptr, 0)
                                 : PQsendQuery(conn_, text.c_str());
    if (sent == 0) {
        Error error = connection_error(conn_);
        state_ = PQstatus(conn_) == CONNECTION_OK ? State::idle : State::broken;
        co_return std::unexpected(std::move(error));
    }
    if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
    if (auto read = co_await read_results(out); !read) co_return std::unexpected(std::move(read.error()));
    if (PQstatus(conn_) != CONNECTION_OK) {
        Error error = out.error ? std::move(*out.error) : connection_error(conn_, broken_text);
        state_ = State::broken;
        co_return std::unexpected(std::move(error));
    }
    state_ = State::idle;
    if (out.error) co_return std::unexpected(std::move(*out.error));
    co_return std::expected<void, Error>{};
}

awaitable<std::expected<std::optional<Row>, Error>> Connection::query_opt(std::string_view sql, Params params) {
    Outcome out;
    auto ran = co_await run(sql, &params, out);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (!out.rows || PQntuples(out.rows->result) == 0) co_return std::optional<Row>{};
    if (PQntuples(out.rows->result) > 1) co_return std::unexpected(Error{std::string(more_than_one_row_text)});
    co_return std::optional<Row>(Row(std::move(out.rows), 0));
}

awaitable<std::expected<std::vector<Row>, Error>> Connection::query(std::string_view sql, Params params) {
    Outcome out;
    auto ran = co_await run(sql, &params, out);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    std::vector<Row> rows;
    if (out.rows) {
        int n = PQntuples(out.rows->result);
        rows.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) rows.push_back(Row(out.rows, i));
    }
    co_return rows;
}

awaitable<std::expected<std::uint64_t, Error>> Connection::execute(std::string_view sql, Params params) {
    Outcome out;
    auto ran = co_await run(sql, &params, out);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return out.affected;
}

awaitable<std::expected<void, Error>> Connection::batch(std::string_view sql) {
    Outcome out;
    auto ran = co_await run(sql, nullptr, out);
    co_return ran;
}

std::expected<std::string, Error> Connection::escape_identifier(std::string_view text) const {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{std::string(zero_byte_text)});
    char* escaped = PQescapeIdentifier(conn_, text.data(), text.size());
    if (escaped == nullptr) return std::unexpected(connection_error(conn_, "could not escape an identifier"));
    std::string out(escaped);
    PQfreemem(escaped);
    return out;
}

std::expected<std::string, Error> Connection::escape_literal(std::string_view text) const {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{std::string(zero_byte_text)});
    char* escaped = PQescapeLiteral(conn_, text.data(), text.size());
    if (escaped == nullptr) return std::unexpected(connection_error(conn_, "could not escape a literal"));
    std::string out(escaped);
    PQfreemem(escaped);
    return out;
}

}  // namespace platform::pg
