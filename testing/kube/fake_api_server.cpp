#include "testing/kube/fake_api_server.hpp"

#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <openssl/rand.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "testing/kube/src/base64.hpp"
#include "testing/kube/src/cluster.hpp"
#include "testing/kube/src/crds.hpp"
#include "testing/kube/src/openapi.hpp"
#include "testing/kube/src/table.hpp"
#include "testing/kube/src/tls.hpp"

namespace testing_support::kube {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using detail::Reply;

// An absent parameter gives nothing, while one sent without a value, as in `?watch`, gives an
// empty string.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    if (it == params.end()) return std::nullopt;
    return it->second;
}

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds idle_timeout{120};

// Decodes %XX escapes. An incomplete or non-hex escape is kept as it stands: "a%2Fb" becomes
// "a/b", but "%2" and "%zz" come out unchanged. The caller chooses the meaning of '+': a space in
// a query, a plain plus in a path.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at '&' and '=' before decoding, so an escaped %26 or %3D stays inside its value. Repeated
// names are all kept, empty pairs are skipped, and a name without '=' gets an empty value:
// "a=1&&b" gives a="1" and b="".
std::multimap<std::string, std::string> parse_query(std::string_view q) {
    std::multimap<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            out.emplace(percent_decode(pair.substr(0, eq), true),
                        eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// Reduces a header value to a form that compares by plain equality: "Application/JSON;
// charset=utf-8" becomes "application/json". Without a ';' the find gives npos and the whole value
// is kept.
std::string media_type_of(std::string_view content_type) {
    auto semi = content_type.find(';');
    auto mt = content_type.substr(0, semi);
    while (!mt.empty() && mt.back() == ' ') mt.remove_suffix(1);
    while (!mt.empty() && mt.front() == ' ') mt.remove_prefix(1);
    std::string out(mt);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Each byte becomes two hex digits, high half first, so the 24 bytes give a token of 48 characters
// that needs no escaping in a header or in YAML.
std::string random_token() {
    unsigned char b[24];
    RAND_bytes(b, sizeof b);
    std::string hex;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : b) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Empty text gives an empty list, which lets discovery leave the field out. "a,b" gives two
// entries, and a trailing comma adds no empty one because the loop ends once the text is used up.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        out.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// A path the discovery documents answer, or nothing.
std::optional<json::value> discovery(std::string_view path) {
    // The OpenAPI documents are asked first; the paths below are compared only when that lookup
    // has nothing for the path.
    if (auto doc = detail::openapi_document(path)) return doc;
    using detail::served_kinds;
    if (path == "/version")
        return json::object{
            {"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0-fake"}, {"platform", "linux/amd64"}};
    if (path == "/api")
        return json::object{{"kind", "APIVersions"},
                            {"versions", json::array{"v1"}},
                            {"serverAddressByClientCIDRs",
                             json::array{json::object{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}};
    if (path == "/apis") {
        json::array groups;
        std::set<std::string> seen;
        for (const auto& k : served_kinds()) {
            // The core group has an empty name and is announced under /api instead. The set lets
            // each other group through once, so a group is listed with the version of its first
            // served kind, which is also its preferred version.
            if (k.group.empty() || !seen.insert(std::string(k.group)).second) continue;
            json::object gv{{"groupVersion", k.api_version()}, {"version", k.version}};
            groups.push_back(json::object{{"name", k.group}, {"versions", json::array{gv}}, {"preferredVersion", gv}});
        }
        return json::object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(groups)}};
    }
    // The outer loop only establishes that some served kind lives under this path; the inner one
    // then gathers all kinds sharing the prefix, and the function returns. A prefix that no kind
    // has falls through to nothing, and the caller goes on to parse_target.
    for (const auto& k : served_kinds()) {
        if (path != k.collection_prefix()) continue;
        json::array resources;
        for (const auto& r : served_kinds()) {
            if (r.collection_prefix() != path) continue;
            json::array verbs{"create", "delete", "get", "list", "patch", "update", "watch"};
            json::object resource{{"name", r.plural},
                                  {"singularName", r.singular},
                                  {"namespaced", true},
                                  {"kind", r.kind},
                                  {"verbs", verbs}};
            // kubectl resolves `svc`, `deploy` and `kubectl get all` through these.
            auto names = split_list(r.short_names);
            auto categories = split_list(r.categories);
            // For a custom kind the names and categories come from its CRD and replace those of
            // the served_kinds entry, rather than adding to them.
            if (const auto* crd = detail::custom_kind(r)) {
                names.assign(crd->short_names.begin(), crd->short_names.end());
                categories.assign(crd->categories.begin(), crd->categories.end());
            }
            if (!names.empty()) resource["shortNames"] = json::value_from(names);
            if (!categories.empty()) resource["categories"] = json::value_from(categories);
            resources.push_back(std::move(resource));
            // The status subresource is listed as an entry of its own, under the same condition
            // that parse_target uses to accept a path ending in /status.
            if (r.has_status)
                resources.push_back(json::object{{"name", std::string(r.plural) + "/status"},
                                                 {"singularName", ""},
                                                 {"namespaced", true},
                                                 {"kind", r.kind},
                                                 {"verbs", json::array{"get", "patch", "update"}}});
        }
        return json::object{{"kind", "APIResourceList"},
                            {"apiVersion", "v1"},
                            {"groupVersion", k.api_version()},
                            {"resources", std::move(resources)}};
    }
    return std::nullopt;
}

// The resource a path names: /api/v1/namespaces/{ns}/{plural}[/{name}[/status]], the
// same under /apis/{group}/{version}, and /api(s)/.../{plural} for every namespace.
std::optional<detail::Target> parse_target(std::string_view path) {
    // The path is cut at '/' before each segment is decoded, so an escaped %2F stays inside a name
    // instead of starting a new segment. An empty segment refuses the whole path, which rules out
    // double and trailing slashes.
    std::vector<std::string> segs;
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string_view rest = path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        auto seg = percent_decode(rest.substr(0, slash), false);
        if (seg.empty()) return std::nullopt;
        segs.push_back(std::move(seg));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The group stays empty for /api, the core group, and i ends up at the first segment after the
    // version.
    std::string group, version;
    std::size_t i = 0;
    if (segs.size() >= 2 && segs[0] == "api") {
        version = segs[1];
        i = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
        group = segs[1];
        version = segs[2];
        i = 3;
    } else {
        return std::nullopt;
    }
    // What remains decides the shape. For /apis/apps/v1/namespaces/dev/deployments/web/status, i
    // is 3 and r has five entries: namespace "dev", plural "deployments", name "web" and the
    // status flag. With three entries the target is a collection in one namespace, and with one it
    // is a collection across namespaces. Two entries are refused, and so are none.
    std::vector<std::string> r(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.end());
    detail::Target t;
    std::string plural;
    if (r.size() == 1) {
        plural = r[0];
    } else if (r.size() >= 3 && r.size() <= 5 && r[0] == "namespaces") {
        t.ns = r[1];
        plural = r[2];
        if (r.size() >= 4) t.name = r[3];
        if (r.size() == 5) {
            if (r[4] != "status") return std::nullopt;
            t.status = true;
        }
    } else {
        return std::nullopt;
    }
    t.kind = detail::find_kind(group, version, plural);
    // After this check a returned target has a non-null kind, which answer relies on when it
    // dereferences t->kind for tables. A status path is also refused for kinds that have no
    // status.
    if (!t.kind || (t.status && !t.kind->has_status)) return std::nullopt;
    return t;
}

// The meeting point of the cluster and one watch stream. `lines` and `closed` change under
// Impl::mutex, while `reading` and `client_gone` belong to the server thread. It is shared because
// the watchers set, the stream's frame, the pending read and posted wake-ups each hold it, and any
// of them may be the last to let go.
struct Watcher {
    detail::WatchFilter filter;
    std::deque<std::string> lines;
    bool closed = false;
    // Touched on the server thread only.
    std::unique_ptr<asio::steady_timer> wake;
    // Target of the pending read. It sits here rather than in the coroutine frame so that it lives
    // as long as the read handler, which holds the Watcher. The bytes are never looked at.
    std::array<char, 512> sink{};
    bool reading = false;  // a read that notices the client going away is pending
    bool client_gone = false;
};

struct HttpAnswer {
    int code;
    std::string body;
    std::vector<std::string> warnings{};
    // Waited out before the answer is sent, and also before the connection is dropped when both
    // are set.
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection instead of answering
};

// What answer hands to serve in place of a finished answer: the watcher is already registered, and
// `timeout` bounds the whole stream, not one wait.
struct WatchPlan {
    std::shared_ptr<Watcher> watcher;
    std::chrono::seconds timeout;
    // Set when the client asked for Table events (kubectl get --watch): the kind and
    // the includeObject of the rows.
    const detail::KindInfo* table_kind = nullptr;
    std::string include_object{};
};

// A watch event line with its object as a one-row Table; other events (BOOKMARK, ERROR)
// as they are.
std::string table_event(const WatchPlan& plan, const std::string& line) {
    // Parsing with an error code keeps a malformed line from throwing inside the stream; such a
    // line is passed on unchanged.
    json::error_code ec;
    auto event = json::parse(line, ec);
    if (ec || !event.is_object()) return line;
    auto& e = event.get_object();
    const auto* type = e.if_contains("type");
    if (!type || !(*type == "ADDED" || *type == "MODIFIED" || *type == "DELETED")) return line;
    e["object"] = detail::table_of(*plan.table_kind, e["object"], plan.include_object);
    // Serializing drops the newline that separates events for the client, so it is put back.
    return json::serialize(event) + "\n";
}

}  // namespace

// Members are destroyed in reverse order of declaration, so the order of the fields matters. A
// suspended stream_watch frame locks `mutex` and edits `watchers` as it is destroyed, so both must
// outlive `ioc`.
struct FakeApiServer::Impl {
    ServerOptions options;
    mutable std::mutex mutex;
    detail::Cluster cluster;
    std::string token;
    std::vector<RecordedRequest> log;
    std::vector<Fault> faults;
    std::set<std::shared_ptr<Watcher>> watchers;
    detail::Certificates certificates;
    std::optional<asio::ssl::context> ssl;
    std::uint16_t port = 0;
    bool running = false;
    bool loop_alive = false;  // under `mutex`: `ioc` may take posted wake-ups
    std::thread thread;
    // Declared last: its destruction ends the session frames, which still use the above.
    std::optional<asio::io_context> ioc;
    std::optional<tcp::acceptor> acceptor;

    // `options` is declared first and so is initialised first; `cluster` and `token` read the
    // member, not the moved-from parameter. An empty token option means that a random one is made.
    explicit Impl(ServerOptions o)
        : options(std::move(o)),
          cluster(options.history_limit, options.garbage_collection),
          token(options.token.empty() ? random_token() : options.token) {
        // Runs inside cluster calls, which are made with `mutex` held, so it must not lock again.
        // It formats the event for each open watcher and skips those for which event_line gives
        // nothing.
        cluster.on_event = [this](const detail::WatchEvent& e) {
            for (const auto& w : watchers) {
                if (w->closed) continue;
                if (auto line = cluster.event_line(w->filter, e)) {
                    w->lines.push_back(std::move(*line));
                    notify(w);
                }
            }
        };
    }

    // Wakes the stream of `w`; it runs on the server thread after the stream has parked.
    void notify(const std::shared_ptr<Watcher>& w) {
        // Call with `mutex` held: stop() clears the flag under it before destroying `ioc`. When no
        // loop is running the line simply stays in the queue. The cancel is posted because the
        // timer belongs to the server thread and may not be touched from a caller's thread.
        if (!loop_alive) return;
        asio::post(*ioc, [w] {
            if (w->wake) w->wake->cancel();
        });
    }

    // Everything about a request that needs no socket: log, authentication, faults,
    // routing and the API itself. A watch comes back as a registered watcher.
    std::variant<HttpAnswer, WatchPlan> answer(const http::request<http::string_body>& req) {
        std::string target(req.target());
        auto qpos = target.find('?');
        std::string path = target.substr(0, qpos);
        std::string query = qpos == std::string::npos ? std::string{} : target.substr(qpos + 1);
        std::string content_type(req[http::field::content_type]);
        auto params = parse_query(query);
        std::string method(req.method_string());

        std::lock_guard lock(mutex);
        // Logged before anything is checked, so refused and faulted requests appear in requests()
        // too. `params` is copied here because it is moved into the call further down.
        log.push_back(RecordedRequest{method, path, query, params, content_type, req.body()});

        auto to_answer = [](const Reply& r) { return HttpAnswer{r.code, json::serialize(r.body), r.warnings}; };
        // Over plain HTTP kubectl sends no bearer token, so none is asked for there.
        if (options.tls && req[http::field::authorization] != "Bearer " + token)
            return to_answer(detail::failure(401, "Unauthorized", "Unauthorized"));

        // Computed after the token check, as is the fault search below: a request refused with 401
        // does not use up a fault's count.
        const auto media_type = media_type_of(content_type);
        const auto watch_param = params.find("watch");
        const bool is_watch = method == "GET" && watch_param != params.end() &&
                              (watch_param->second == "1" || watch_param->second == "true");
        // Faults are tried in the order they were injected and the first match wins. An unset
        // watch flag, method or content type matches every request; the path must be equal, or
        // only begin the same when `prefix` is set. With no reason given, one is derived from the
        // status.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->watch && *it->watch != is_watch) continue;
            const bool path_matches = it->prefix ? path.starts_with(it->path) : path == it->path;
            if (!it->method.empty() && it->method != method) continue;
            if (!path_matches) continue;
            if (it->content_type && media_type_of(*it->content_type) != media_type) continue;
            auto reason = it->reason.empty() ? std::string(detail::reason_for_code(it->status)) : it->reason;
            auto answer = to_answer(detail::failure(it->status, reason, it->message));
            answer.delay = it->delay;
            answer.drop = it->drop;
            // `times` counts the answers left: 3 goes to 2, then 1, and the third match erases the
            // entry. Zero or a negative count is never changed, so that fault stays until
            // clear_faults(). The answer is complete by now, since erasing invalidates `it`;
            // returning at once keeps the loop from using it again.
            if (it->times == 1)
                faults.erase(it);
            else if (it->times > 1)
                --it->times;
            return answer;
        }

        if (auto doc = discovery(path)) {
            // The path is looked up before the method is judged, so a POST to a discovery path is
            // told that the method is not allowed, not that the resource is unknown.
            if (method != "GET") return to_answer(detail::method_not_allowed());
            return HttpAnswer{200, json::serialize(*doc)};
        }
        auto t = parse_target(path);
        if (!t) return to_answer(detail::unknown_resource());
        // `params` is moved from here on; the code below reads call.params instead.
        detail::ApiCall call{method,     *t,         std::move(params),
                             media_type, req.body(), std::string(req[http::field::user_agent])};

        // Only a watch on a collection is streamed. With a name in the path the request goes on to
        // cluster.handle like any other call.
        if (is_watch && !t->name) {
            auto start = cluster.start_watch(call);
            if (!start) return to_answer(start.error());
            auto timeout = options.default_watch_timeout;
            // "30" sets thirty seconds, while "0" or an empty value keeps the default. Anything
            // left after the digits, as in "5x", or a negative number is refused, and that happens
            // before a watcher is registered.
            if (auto ts = call.params.find("timeoutSeconds"); ts != call.params.end() && !ts->second.empty()) {
                char* end = nullptr;
                auto n = std::strtoll(ts->second.c_str(), &end, 10);
                if (*end != '\0' || n < 0) return to_answer(detail::bad_request("timeoutSeconds: invalid value"));
                if (n > 0) timeout = std::chrono::seconds(n);
            }
            auto w = std::make_shared<Watcher>();
            w->filter = std::move(start->filter);
            // The starting lines and the registration happen under the same lock as start_watch,
            // so no event can fall between them and be missed. An expired start is registered as
            // closed: its lines are still sent, then the stream ends.
            w->lines.assign(start->lines.begin(), start->lines.end());
            w->closed = start->expired;
            watchers.insert(w);
            WatchPlan plan{w, timeout};
            if (detail::wants_table(req[http::field::accept])) {
                plan.table_kind = t->kind;
                auto include = call.params.find("includeObject");
                plan.include_object = include == call.params.end() ? "Metadata" : include->second;
            }
            return plan;
        }
        auto reply = cluster.handle(call);
        // Only a successful read is turned into a Table; error replies and the results of writes
        // keep their own form.
        if (method == "GET" && reply.code == 200 && detail::wants_table(req[http::field::accept])) {
            auto include = call.params.find("includeObject");
            reply.body =
                detail::table_of(*t->kind, reply.body, include == call.params.end() ? "Metadata" : include->second);
        }
        return to_answer(reply);
    }

    template <class Stream>
    asio::awaitable<bool> stream_watch(Stream& stream, beast::tcp_stream& tcp,
                                       const http::request<http::string_body>& req, WatchPlan plan) {
        // A reference into the coroutine's own by-value parameter, so it stays valid across every
        // suspension.
        auto& w = plan.watcher;
        auto executor = co_await asio::this_coro::executor;
        // Events may be queued before this timer exists; notify's handler then finds it null, and
        // the first pass of the loop sends the lines.
        w->wake = std::make_unique<asio::steady_timer>(executor);
        // Removes the watcher on every way out, including when stop() destroys a suspended frame.
        // It takes the mutex, so no frame may be destroyed while that mutex is held.
        struct Unregister {
            Impl& impl;
            std::shared_ptr<Watcher> w;
            ~Unregister() {
                std::lock_guard lock(impl.mutex);
                impl.watchers.erase(w);
            }
        } unregister{*this, w};

        // The connection closes with the stream: a read runs alongside to notice a client
        // that leaves early, and nothing else may be read from the connection meanwhile.
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        // The length of a watch is not known in advance, so the header goes out alone and each
        // event follows as a chunk of its own.
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        // A quiet watch may outlast idle_timeout, which serve had set on the connection. From here
        // plan.timeout limits the stream instead.
        tcp.expires_never();
        auto header_written = co_await http::async_write_header(stream, sr, tuple_awaitable);
        if (std::get<0>(header_written)) co_return false;
        w->reading = true;
        // Any completion counts as the client leaving, whether it is an error, stray bytes or the
        // cancel at the end of this function. Capturing `w` keeps the buffer alive for the read.
        stream.async_read_some(asio::buffer(w->sink), [w](beast::error_code, std::size_t) {
            w->reading = false;
            w->client_gone = true;
            if (w->wake) w->wake->cancel();
        });

        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + plan.timeout;
        auto next_bookmark = start + options.bookmark_interval;
        while (true) {
            std::deque<std::string> lines;
            bool closed;
            {
                std::lock_guard lock(mutex);
                // The swap takes all queued lines at once, so the lock is not held across a
                // co_await. `closed` is read in the same step: lines queued before the watch was
                // ended are still written before the loop leaves.
                lines.swap(w->lines);
                closed = w->closed;
            }
            for (auto& line : lines) {
                if (plan.table_kind) line = table_event(plan, line);
                auto written =
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(line)), tuple_awaitable);
                if (std::get<0>(written)) {
                    w->client_gone = true;
                    break;
                }
            }
            if (closed || w->client_gone) break;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const bool periodic = w->filter.bookmarks && options.bookmark_interval.count() > 0;
            // The bookmark goes through the queue, so the next pass writes it behind any events
            // already waiting. The interval is counted from now, not from the missed moment: with
            // 10 s, one sent at 12 s is followed by the next at 22 s.
            if (periodic && now >= next_bookmark) {
                std::lock_guard lock(mutex);
                w->lines.push_back(cluster.bookmark_line(w->filter));
                next_bookmark = now + options.bookmark_interval;
                continue;
            }
            {
                // A wake-up posted while the lines above were written found no wait to
                // cancel: look again before waiting, or that event would wait for the deadline.
                std::lock_guard lock(mutex);
                if (!w->lines.empty() || w->closed) continue;
            }
            // Nothing suspends between the checks above and the wait, so a wake-up posted in that
            // gap runs only after the wait has begun, and cancels it. The timer also ends the wait
            // at whichever comes first, the deadline or the next bookmark.
            w->wake->expires_at(periodic ? std::min(deadline, next_bookmark) : deadline);
            co_await w->wake->async_wait(tuple_awaitable);
        }
        // The last chunk tells the client that the body ended in order, rather than being cut off.
        // It is pointless once the client has gone.
        if (!w->client_gone) co_await asio::async_write(stream, http::make_chunk_last(), tuple_awaitable);
        // Let the pending read finish before the stream goes away under it.
        tcp.socket().cancel();
        // The read handler clears `reading` and cancels this timer, so the wait normally ends as
        // soon as the read does. The one-second expiry only makes the loop look again. The stream
        // belongs to the caller and is destroyed soon after this returns.
        while (w->reading) {
            w->wake->expires_after(std::chrono::seconds(1));
            co_await w->wake->async_wait(tuple_awaitable);
        }
        co_return false;
    }

    // Handles the requests of one connection in turn. `stream` carries the data, plain or TLS, and
    // `tcp` is the layer beneath it that holds the timeouts; without TLS both are the same object.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, beast::tcp_stream& tcp) {
        // Kept across requests because a read may take in the first bytes of the next one. The
        // parser, in contrast, holds one message and is made anew each time.
        beast::flat_buffer buffer;
        while (true) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(options.body_limit);
            tcp.expires_after(idle_timeout);
            auto read = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
            const beast::error_code ec = std::get<0>(read);
            // The rest of the oversized body is still unread, so the connection cannot carry
            // another request and closes after the answer. The request never reaches answer(), so
            // it is neither logged nor matched against faults.
            if (ec == http::error::body_limit) {
                auto r = detail::failure(413, "RequestEntityTooLarge", "the request body is too large");
                http::response<http::string_body> res{http::status::payload_too_large, 11};
                res.set(http::field::content_type, "application/json");
                res.body() = json::serialize(r.body);
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, tuple_awaitable);
                co_return;
            }
            // Covers a client that closed the connection, an idle timeout and malformed HTTP
            // alike: the session ends without an answer.
            if (ec) co_return;
            const auto& req = parser.get();
            // Returns with the mutex released, so the delay and the writes below hold up no other
            // session.
            auto outcome = answer(req);
            if (auto* plan = std::get_if<WatchPlan>(&outcome)) {
                const bool keep_open = co_await stream_watch(stream, tcp, req, std::move(*plan));
                if (!keep_open) co_return;
                continue;
            }
            auto& a = std::get<HttpAnswer>(outcome);
            if (a.delay.count() > 0) {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor, a.delay);
                co_await timer.async_wait(tuple_awaitable);
            }
            if (a.drop) co_return;
            http::response<http::string_body> res{static_cast<http::status>(a.code), req.version()};
            res.set(http::field::content_type, "application/json");
            // `insert` adds one header field per warning where `set` would keep only the last.
            // Serializing as JSON supplies the quotes and escapes: the text `old API` is sent as
            // `299 - "old API"`.
            for (const auto& w : a.warnings)
                res.insert(http::field::warning, "299 - " + json::serialize(json::value(w)));
            res.keep_alive(req.keep_alive());
            res.body() = std::move(a.body);
            res.prepare_payload();
            // The timeout set before the read would otherwise still be running, with any injected
            // delay already counted against it.
            tcp.expires_after(idle_timeout);
            auto written = co_await http::async_write(stream, res, tuple_awaitable);
            if (std::get<0>(written) || !res.keep_alive()) co_return;
        }
    }

    // start() has settled whether `ssl` is set before a connection can arrive. After the move the
    // socket is reached through stream.next_layer(), no longer through `tcp`.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream tcp(std::move(socket));
        if (!ssl) {
            co_await serve(tcp, tcp);
            beast::error_code ec;
            tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *ssl);
        stream.next_layer().expires_after(idle_timeout);
        auto shaken = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (std::get<0>(shaken)) co_return;
        co_await serve(stream, stream.next_layer());
        // A client that never answers the TLS closing message would hold the session open, so the
        // shutdown gets two seconds.
        stream.next_layer().expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(tuple_awaitable);
    }

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto accepted = co_await acceptor->async_accept(tuple_awaitable);
            const auto ec = std::get<0>(accepted);
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) continue;
            // The empty completion handler discards whatever exception ends a session, so one
            // broken connection does not take down the loop. Other accept errors just lead to the
            // next accept.
            asio::co_spawn(*ioc, session(std::move(std::get<1>(accepted))), [](std::exception_ptr) {});
        }
    }
};

FakeApiServer::FakeApiServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeApiServer::~FakeApiServer() { stop(); }

// Does nothing when already running. On failure `running` stays false and start() may be called
// again. Call start() and stop() from one controlling thread, because `running`, `port` and `ioc`
// are not covered by the mutex.
std::expected<void, Error> FakeApiServer::start() {
    auto& i = *impl_;
    if (i.running) return {};
    // A schema this server cannot apply faithfully is a reason not to serve at all.
    if (const auto& crds = detail::custom_kinds(); !crds)
        return std::unexpected(Error{"cannot load the CRDs: " + crds.error()});
    if (i.options.tls) {
        // A restart keeps the certificates, as it keeps the port: clients stay configured.
        if (i.certificates.ca_pem.empty()) {
            auto certs = detail::make_certificates();
            if (!certs) return std::unexpected(Error{"cannot make the server certificate: " + certs.error()});
            i.certificates = std::move(*certs);
        }
        // The context is rebuilt on each start, even when the certificates are kept. Each step
        // after the options runs only if the one before left `ec` clear, so the message names the
        // first failure.
        i.ssl.emplace(asio::ssl::context::tls_server);
        boost::system::error_code ec;
        i.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                               asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                               asio::ssl::context::no_tlsv1_1,
                           ec);
        i.ssl->use_certificate_chain(asio::buffer(i.certificates.cert_pem), ec);
        if (!ec) i.ssl->use_private_key(asio::buffer(i.certificates.key_pem), asio::ssl::context::pem, ec);
        if (ec) return std::unexpected(Error{"cannot load the server certificate: " + ec.message()});
    }
    i.ioc.emplace(1);
    i.acceptor.emplace(*i.ioc);
    boost::system::error_code ec;
    // A port from an earlier run wins over the option, so clients find the server again after a
    // restart. If both are 0 the system picks a free port, which is read back after listen.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), i.port ? i.port : i.options.port);
    i.acceptor->open(ep.protocol(), ec);
    // Lets a restart bind the same port while connections of the previous run are still winding
    // down.
    if (!ec) i.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) i.acceptor->bind(ep, ec);
    if (!ec) i.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The acceptor refers to the io_context, so it goes first.
        i.acceptor.reset();
        i.ioc.reset();
        return std::unexpected(Error{"cannot listen on 127.0.0.1:" + std::to_string(ep.port()) + ": " + ec.message()});
    }
    i.port = i.acceptor->local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when the context has no work.
    asio::co_spawn(*i.ioc, i.accept_loop(), [](std::exception_ptr) {});
    i.running = true;
    {
        std::lock_guard lock(i.mutex);
        i.loop_alive = true;
    }
    i.thread = std::thread([&i] { i.ioc->run(); });
    return {};
}

// Ends the loop and its connections, but keeps the cluster, log, faults, token, certificates and
// port for the next start(). Open watches are cut off without a last chunk; end_watches() is the
// orderly way to finish them.
void FakeApiServer::stop() {
    auto& i = *impl_;
    if (!i.running) return;
    i.running = false;
    i.ioc->stop();
    // Once the thread has joined, nothing runs on the loop, so the watchers' timers may be touched
    // from here.
    i.thread.join();
    {
        std::lock_guard lock(i.mutex);
        i.loop_alive = false;
        // The timers belong to the io_context and must go while it still exists. Clearing the flag
        // under the same lock stops later notify calls from posting to a context about to be
        // destroyed.
        for (const auto& w : i.watchers) w->wake.reset();
        i.watchers.clear();
    }
    i.acceptor.reset();
    // Destroys the suspended session frames, whose clean-up locks the mutex; inside the block
    // above this would deadlock.
    i.ioc.reset();
}

// Zero until the first successful start(), and unchanged by stop(). url() builds on the same
// value.
std::uint16_t FakeApiServer::port() const { return impl_->port; }

std::string FakeApiServer::url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Empty without TLS, and before the first start has made the certificates.
std::string FakeApiServer::ca_pem() const { return impl_->certificates.ca_pem; }

std::string FakeApiServer::token() const {
    if (!impl_->options.tls) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->token;
}

// Takes effect with the next request, even on a connection already open, because answer compares
// the token each time. Watches already streaming are not checked again.
void FakeApiServer::set_token(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = std::move(token);
}

ClientConfig FakeApiServer::client_config() const { return ClientConfig{url(), ca_pem(), token()}; }

// Call it after start(), which fills in the port and the CA. The file is a snapshot: a later
// set_token() does not reach it.
std::expected<void, Error> FakeApiServer::write_kubeconfig(const std::filesystem::path& path,
                                                           std::string_view namespace_name) const {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return std::unexpected(Error{"cannot write " + path.string()});
    // It holds the token: for its owner only, as kubectl keeps a kubeconfig.
    std::error_code perm_ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, perm_ec);
    out << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " << url() << "\n";
    if (impl_->options.tls) out << "    certificate-authority-data: " << detail::base64_encode(ca_pem()) << "\n";
    out << "contexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n    namespace: " << namespace_name
        << "\ncurrent-context: fake\nusers:\n- name: fake\n  user:\n";
    if (impl_->options.tls)
        out << "    token: " << token() << "\n";
    else
        out << "    {}\n";
    // Closing flushes the buffer, so a write that fails late, for example on a full disk, still
    // shows in the check below.
    out.close();
    if (!out) return std::unexpected(Error{"cannot write " + path.string()});
    return {};
}

// Returns a copy, so the caller can go through it while the server keeps adding requests.
std::vector<RecordedRequest> FakeApiServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FakeApiServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Goes to the end of the list, behind faults injected earlier that may match the same request.
void FakeApiServer::inject_fault(Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

void FakeApiServer::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

namespace {
const detail::KindInfo* kind_or_null(std::string_view plural) { return detail::find_kind_by_plural(plural); }
}  // namespace

// Changes the cluster directly, without the token check, the faults or the request log. Any event
// the cluster raises queues lines for the watchers within this same lock.
std::expected<json::object, Error> FakeApiServer::put(std::string_view plural, std::string_view ns,
                                                      json::object object) {
    const auto* kind = kind_or_null(plural);
    if (!kind) return std::unexpected(Error{"unknown kind " + std::string(plural)});
    std::lock_guard lock(impl_->mutex);
    auto r = impl_->cluster.put(*kind, ns, std::move(object));
    if (!r) return std::unexpected(Error{r.error()});
    return *r;
}

std::optional<json::object> FakeApiServer::get(std::string_view plural, std::string_view ns,
                                               std::string_view name) const {
    const auto* kind = kind_or_null(plural);
    if (!kind) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    return impl_->cluster.get(*kind, ns, name);
}

// An unknown kind gives an empty list, the same as a known kind without objects.
std::vector<json::object> FakeApiServer::list(std::string_view plural, std::optional<std::string_view> ns) const {
    const auto* kind = kind_or_null(plural);
    if (!kind) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->cluster.list(*kind, ns);
}

bool FakeApiServer::remove(std::string_view plural, std::string_view ns, std::string_view name) {
    const auto* kind = kind_or_null(plural);
    if (!kind) return false;
    std::lock_guard lock(impl_->mutex);
    return impl_->cluster.remove(*kind, ns, name);
}

std::string FakeApiServer::resource_version() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cluster.resource_version();
}

// Reaches only open watchers whose filter asks for bookmarks, and leaves the timing of the
// periodic ones as it was.
void FakeApiServer::send_bookmark() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& w : impl_->watchers) {
        if (w->closed || !w->filter.bookmarks) continue;
        w->lines.push_back(impl_->cluster.bookmark_line(w->filter));
        impl_->notify(w);
    }
}

// Only marks and wakes the watchers. Each stream then writes the lines it still has, sends the
// last chunk and removes itself from the set.
void FakeApiServer::end_watches() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& w : impl_->watchers) {
        w->closed = true;
        impl_->notify(w);
    }
}

void FakeApiServer::compact_history() {
    std::lock_guard lock(impl_->mutex);
    impl_->cluster.compact_history();
}

// Watches marked closed are left out even while their streams are finishing, so the count drops to
// 0 as soon as end_watches() returns, unless a client has opened a new one.
std::size_t FakeApiServer::open_watches() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& w : impl_->watchers)
        if (!w->closed) ++n;
    return n;
}

}  // namespace testing_support::kube
