/*
 * Turns calls on Kubernetes objects into HTTP requests and the JSON answers into objects or
 * Errors. A Client is a handle on one shared ClientImpl, which holds the configuration, the HTTP
 * client and the cached token. Each operation builds a path and query, and request() adds the
 * token and headers; call() then sends it and parses the whole answer, while watch() opens a
 * stream that WatchStream::next() reads line by line. A setup failure is kept in init_error and
 * returned by request(), so http is not dereferenced when it was never made.
 */
#include "platform/kube/client.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/http/client.hpp"

namespace platform::kube {

namespace json = boost::json;

namespace {

// In bytes; bounds how much of an answer that is not a Status gets quoted in an error message.
constexpr std::size_t max_error_snippet = 200;

// Status 0 marks a failure found on this side, with no HTTP answer behind it.
Error client_error(std::string message) { return Error{0, "", std::move(message)}; }

// Also status 0: the exchange itself failed, so there is no answer whose status could be reported.
Error transport(const http::Error& e) { return Error{0, "", e.message}; }

// A missing key and a value of another type both give an empty string, so callers cannot tell
// these from a field that is present but empty.
std::string string_at(const json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// Works for single objects and for lists, since both carry the version under metadata. Empty when
// it is missing, which callers read as "no version known".
std::string resource_version_of(const json::object& obj) {
    auto meta = obj.find("metadata");
    if (meta == obj.end() || !meta->value().is_object()) return {};
    return string_at(meta->value().get_object(), "resourceVersion");
}

// A nonzero HTTP status wins over the body. The body's "code" counts only when `status` is 0, as
// for an ERROR event inside a watch whose HTTP answer was 200: there
// {"code":410,"reason":"Expired"} gives status 410 and, lacking a message, the text "the API
// server answered 410 Expired".
Error error_from_status(int status, const json::object& obj) {
    Error e;
    e.status = status;
    if (auto code = obj.find("code"); status == 0 && code != obj.end() && code->value().is_int64()) {
        e.status = static_cast<int>(code->value().get_int64());
    }
    e.reason = string_at(obj, "reason");
    e.message = string_at(obj, "message");
    if (e.message.empty()) {
        e.message = "the API server answered " + std::to_string(e.status) + (e.reason.empty() ? "" : " " + e.reason);
    }
    return e;
}

// Names become one path segment each; these would not.
std::expected<void, Error> check_target(const ResourceKind& kind, std::string_view ns, std::string_view name) {
    // Cluster-scoped kinds pass with an empty namespace. list() and watch() skip this function,
    // because there an empty namespace means all namespaces.
    if (kind.namespaced && ns.empty()) return std::unexpected(client_error("no namespace given for " + kind.plural));
    // In the Kubernetes API a path that ends without a name addresses the whole collection, so an
    // empty name must be stopped before a request is built; this matters most for remove().
    if (name.empty()) return std::unexpected(client_error("no name given for " + kind.plural));
    // Dot segments are resolved away when a URL path is normalised, so ".." would point at a
    // different resource than the one asked for.
    if (name == "." || name == ".." || ns == "." || ns == "..") {
        return std::unexpected(client_error("invalid name \"" + std::string(name) + "\" for " + kind.plural));
    }
    return {};
}

// Tells whether a file changed without reading it. A swapped file shows in the inode, a rewrite in
// place in the size or the modification time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};

    bool operator==(const FileStamp& o) const {
        // The nanoseconds count too: two rewrites of equal length within the same second would
        // otherwise look alike.
        return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Only the values are encoded, so keys must already be fit for a URL; the callers pass literals.
// {"watch","1"} and {"allowWatchBookmarks","true"} give "watch=1&allowWatchBookmarks=true". No
// parameters give an empty string, for which request() leaves out the "?".
std::string query_join(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        out += out.empty() ? "" : "&";
        out += key + "=" + encode_component(value);
    }
    return out;
}

}  // namespace

// Takes the fields of a JSON object that looks like a Status, and otherwise quotes the start of
// the body. This covers answers that are plain text, HTML or empty, as a proxy in between may
// send.
Error error_from_answer(int status, std::string_view body) {
    json::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (!ec && parsed.is_object()) {
        const auto& obj = parsed.get_object();
        // Either sign is enough: a Status without a message still has a usable reason, and an
        // object with a message is worth reporting whatever its kind.
        if (obj.contains("message") || string_at(obj, "kind") == "Status") return error_from_status(status, obj);
    }
    std::string snippet(body.substr(0, std::min(body.size(), max_error_snippet)));
    // Keeps the message on one line. Without a newline find() gives npos and the snippet stays
    // whole. Status 502 with the body "Bad Gateway\nretry" becomes "the API server answered 502:
    // Bad Gateway".
    snippet = snippet.substr(0, snippet.find('\n'));
    Error e{status, "", "the API server answered " + std::to_string(status)};
    if (!snippet.empty()) e.message += ": " + snippet;
    return e;
}

// The state shared by copies of a Client and by calls in flight. After the constructor only the
// token cache changes, which is why it alone has a mutex.
struct ClientImpl {
    Config config;
    std::optional<http::Client> http;
    // Set when the HTTP client could not be made or the server URL does not parse. As long as it
    // is empty, `http` holds a value.
    std::optional<Error> init_error;

    // Guards token_stamp and file_token, which must change together.
    std::mutex token_mutex;
    // The stamp file_token was read under; empty until the first successful read, so it then
    // differs from any stamp and forces that read.
    std::optional<FileStamp> token_stamp;
    std::string file_token;

    // The bearer token for the next request. A token file is re-read whenever it
    // changed (the kubelet rotates it by swapping a symlink, so the inode changes).
    std::expected<std::optional<std::string>, Error> bearer() {
        // A token file takes precedence over a fixed token. With neither, the result is a
        // successful nullopt, and the request goes out without an Authorization header.
        if (!config.token_file) return config.token;
        const auto& path = *config.token_file;
        struct stat st {};
        // stat() follows symlinks, so the stamp describes the target and changes when the link is
        // pointed elsewhere; lstat() would describe the link itself.
        if (::stat(path.c_str(), &st) != 0) {
            return std::unexpected(
                client_error("cannot read token file " + path.string() + ": " + std::strerror(errno)));
        }
        // Taken before the file is read. If the file changes in between, the newer token is stored
        // under the older stamp and the next call reads again. Stamping after the read could pair
        // an old token with the new stamp and keep it until the next change.
        FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        std::lock_guard lock(token_mutex);
        if (token_stamp != stamp) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                return std::unexpected(
                    client_error("cannot read token file " + path.string() + ": " + std::strerror(errno)));
            }
            std::ostringstream text;
            text << in.rdbuf();
            std::string token = text.str();
            // Token files often end in a newline, which would break the header line the token is
            // put into.
            while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
                token.pop_back();
            // Returns before the cache is touched, so the old stamp stays and the next request
            // tries the file again.
            if (token.empty()) return std::unexpected(client_error("token file " + path.string() + " is empty"));
            file_token = std::move(token);
            token_stamp = stamp;
        }
        // The copy is made while the lock is still held, so another call cannot replace file_token
        // halfway through.
        return std::optional<std::string>(file_token);
    }

    // Shared by call() and watch(). It does not suspend, and it copies the path, query and content
    // type into the request, so views passed in need not outlive it.
    std::expected<http::Request, Error> request(std::string method, const std::string& path, const std::string& query,
                                                std::string_view content_type, std::string body) {
        // Must come first: both callers dereference `http` once this has succeeded.
        if (init_error) return std::unexpected(*init_error);
        auto token = bearer();
        if (!token) return std::unexpected(std::move(token.error()));
        http::Request r;
        r.method = std::move(method);
        // `path` has to start with "/", because the constructor strips trailing slashes from the
        // server URL.
        r.url = config.server + path + (query.empty() ? "" : "?" + query);
        r.timeout = config.timeout;
        r.headers.emplace_back("Accept", std::string(content_type_json));
        // Two layers: the expected was checked above, and the optional inside it says whether
        // there is a token at all.
        if (*token) r.headers.emplace_back("Authorization", "Bearer " + **token);
        if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
        r.body = std::move(body);
        return r;
    }

    // Holds `self` so that the client may be dropped while a call is in flight.
    static asio::awaitable<std::expected<json::object, Error>> call(std::shared_ptr<ClientImpl> self,
                                                                    std::string method, std::string path,
                                                                    std::string query, std::string_view content_type,
                                                                    std::string body) {
        auto req = self->request(std::move(method), path, query, content_type, std::move(body));
        if (!req) co_return std::unexpected(std::move(req.error()));
        auto res = co_await self->http->send(std::move(*req));
        if (!res) co_return std::unexpected(transport(res.error()));
        // Any 2xx counts as success, since creating an object is answered with 201 rather than
        // 200.
        if (res->status < 200 || res->status >= 300)
            co_return std::unexpected(error_from_answer(res->status, res->body));
        json::error_code ec;
        json::value parsed = json::parse(res->body, ec);
        // An empty body fails here as well. The Error keeps the 2xx status, so a status in that
        // range does not by itself mean that the call succeeded.
        if (ec || !parsed.is_object()) {
            co_return std::unexpected(Error{res->status, "", "the API server's answer is not a JSON object"});
        }
        co_return std::move(parsed.get_object());
    }
};

// What a watch needs between calls of next(): the open stream and the version to resume from.
struct WatchState {
    http::ResponseStream stream;
    std::string resource_version;
};

WatchStream::WatchStream(std::unique_ptr<WatchState> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here, where WatchState is complete; the header only
// declares it. A moved-from stream has a null state_, so next() and resource_version() must not be
// called on it.
WatchStream::WatchStream(WatchStream&&) noexcept = default;
WatchStream& WatchStream::operator=(WatchStream&&) noexcept = default;
WatchStream::~WatchStream() = default;

const std::string& WatchStream::resource_version() const { return state_->resource_version; }

// Reads one JSON document per line and loops until there is something to report: an event, the end
// of the stream or an error. Calls must not overlap, as they share the stream and the stored
// version.
asio::awaitable<std::expected<std::optional<WatchEvent>, Error>> WatchStream::next() {
    for (;;) {
        auto line = co_await state_->stream.next_line();
        if (!line) co_return std::unexpected(transport(line.error()));
        // The outer optional is empty when the stream has ended, which is different from the empty
        // line skipped below.
        if (!*line) co_return std::optional<WatchEvent>{};
        if ((*line)->empty()) continue;
        json::error_code ec;
        json::value parsed = json::parse(**line, ec);
        // Reported rather than skipped: dropping an unreadable line would silently lose a change.
        if (ec || !parsed.is_object()) co_return std::unexpected(client_error("malformed watch event"));
        auto& event = parsed.get_object();
        std::string type = string_at(event, "type");
        auto object = event.find("object");
        if (object == event.end() || !object->value().is_object()) {
            co_return std::unexpected(client_error("watch event without an object"));
        }
        auto& obj = object->value().get_object();
        if (type == "ERROR") {
            // Passing 0 lets the code in the body become the status, so an expired version shows
            // up as 410 although the watch was answered with 200.
            Error e = error_from_status(0, obj);
            // Without a code the status would stay 0 and look like a transport failure instead of
            // an error sent by the server.
            if (e.status == 0) e.status = 500;
            co_return std::unexpected(std::move(e));
        }
        WatchEvent out;
        if (type == "ADDED") {
            out.type = WatchEventType::added;
        } else if (type == "MODIFIED") {
            out.type = WatchEventType::modified;
        } else if (type == "DELETED") {
            out.type = WatchEventType::deleted;
        } else if (type == "BOOKMARK") {
            out.type = WatchEventType::bookmark;
        } else {
            // Skipped before the version is recorded, so an unknown event does not move the resume
            // point.
            continue;  // a type added after this client was written
        }
        // Has to run before `obj` is moved out below. Bookmarks pass here too, which moves the
        // resume point forward even when no object changed. An object without a version leaves the
        // previous one in place.
        if (auto rv = resource_version_of(obj); !rv.empty()) state_->resource_version = std::move(rv);
        out.object = std::move(obj);
        co_return std::optional<WatchEvent>(std::move(out));
    }
}

Client::Client(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}

// Does not report a failure directly but stores it in init_error, where create() and request()
// find it.
Client::Client(asio::any_io_executor executor, Config config) : impl_(std::make_shared<ClientImpl>()) {
    http::ClientOptions options;
    options.tls.ca_pem = config.ca_pem;
    options.tls.client_cert_pem = config.client_cert_pem;
    options.tls.client_key_pem = config.client_key_pem;
    options.max_idle_per_host = config.max_idle_connections;
    impl_->config = std::move(config);
    while (impl_->config.server.ends_with('/')) impl_->config.server.pop_back();
    auto made = http::Client::create(std::move(executor), std::move(options));
    if (made) {
        impl_->http = std::move(*made);
    } else {
        impl_->init_error = client_error(made.error().message);
    }
    // Keeps the first error. Parsing the URL now lets create() report a bad address before any
    // request is made.
    if (!impl_->init_error) {
        auto ep = http::parse_endpoint(impl_->config.server);
        if (!ep) impl_->init_error = client_error("API server " + ep.error().message);
    }
}

std::expected<Client, Error> Client::create(asio::any_io_executor executor, Config config) {
    Client client(std::move(executor), std::move(config));
    // The error is copied because `client`, which owns it, goes away on return.
    if (client.impl_->init_error) return std::unexpected(*client.impl_->init_error);
    return client;
}

std::expected<Client, Error> Client::from_environment(asio::any_io_executor executor) {
    auto config = config_from_environment();
    if (!config) return std::unexpected(std::move(config.error()));
    return create(std::move(executor), std::move(*config));
}

const std::string& Client::default_namespace() const { return impl_->config.default_namespace; }
const std::string& Client::server() const { return impl_->config.server; }

asio::awaitable<std::expected<json::object, Error>> Client::get(const ResourceKind& kind, std::string_view ns,
                                                                std::string_view name) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    // impl_ is passed by value, which gives the coroutine its own share in the ClientImpl.
    co_return co_await ClientImpl::call(impl_, "GET", object_path(kind, ns, name), {}, {}, {});
}

asio::awaitable<std::expected<std::optional<json::object>, Error>> Client::get_opt(const ResourceKind& kind,
                                                                                   std::string_view ns,
                                                                                   std::string_view name) const {
    auto got = co_await get(kind, ns, name);
    if (got) co_return std::optional<json::object>(std::move(*got));
    // Only the not-found error becomes nullopt; a refused or failed request stays an error, so it
    // cannot be mistaken for absence.
    if (got.error().is_not_found()) co_return std::optional<json::object>{};
    co_return std::unexpected(std::move(got.error()));
}

// An empty namespace is valid here, hence no check_target(). Empty selectors are left out of the
// query.
asio::awaitable<std::expected<ObjectList, Error>> Client::list(const ResourceKind& kind, std::string_view ns,
                                                               ListOptions options) const {
    std::vector<std::pair<std::string, std::string>> params;
    if (!options.label_selector.empty()) params.emplace_back("labelSelector", options.label_selector);
    if (!options.field_selector.empty()) params.emplace_back("fieldSelector", options.field_selector);
    auto got = co_await ClientImpl::call(impl_, "GET", collection_path(kind, ns), query_join(params), {}, {});
    if (!got) co_return std::unexpected(std::move(got.error()));
    ObjectList out;
    out.resource_version = resource_version_of(*got);
    // An answer without an "items" array gives an empty list, not an error, and elements that are
    // not objects are dropped.
    if (auto items = got->find("items"); items != got->end() && items->value().is_array()) {
        for (auto& item : items->value().get_array()) {
            if (item.is_object()) out.items.push_back(std::move(item.get_object()));
        }
    }
    co_return out;
}

asio::awaitable<std::expected<json::object, Error>> Client::create(const ResourceKind& kind, std::string_view ns,
                                                                   const json::value& body) const {
    // The name is not checked because it travels in the body, not in the path.
    if (kind.namespaced && ns.empty()) co_return std::unexpected(client_error("no namespace given for " + kind.plural));
    co_return co_await ClientImpl::call(impl_, "POST", collection_path(kind, ns), {}, content_type_json,
                                        json::serialize(body));
}

asio::awaitable<std::expected<json::object, Error>> Client::remove(const ResourceKind& kind, std::string_view ns,
                                                                   std::string_view name) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await ClientImpl::call(impl_, "DELETE", object_path(kind, ns, name), {}, {}, {});
}

namespace {
// With `force` the server takes over fields that other managers own; without it such a conflict is
// refused. The parameter is left out rather than sent as false: ("ctl", true) gives
// "fieldManager=ctl&force=true", ("ctl", false) just "fieldManager=ctl".
std::string apply_query(std::string_view field_manager, bool force) {
    std::vector<std::pair<std::string, std::string>> params{{"fieldManager", std::string(field_manager)}};
    if (force) params.emplace_back("force", "true");
    return query_join(params);
}
}  // namespace

asio::awaitable<std::expected<json::object, Error>> Client::apply(const ResourceKind& kind, std::string_view ns,
                                                                  std::string_view name, const json::value& body,
                                                                  std::string_view field_manager, bool force) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    // JSON is YAML, so the apply body goes as JSON text.
    co_return co_await ClientImpl::call(impl_, "PATCH", object_path(kind, ns, name), apply_query(field_manager, force),
                                        content_type_apply_patch, json::serialize(body));
}

asio::awaitable<std::expected<json::object, Error>> Client::apply_status(const ResourceKind& kind, std::string_view ns,
                                                                         std::string_view name, const json::value& body,
                                                                         std::string_view field_manager,
                                                                         bool force) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    // Same request as apply() but on the "status" path, because for kinds with a status
    // subresource the server ignores status changes sent to the main object.
    co_return co_await ClientImpl::call(impl_, "PATCH", object_path(kind, ns, name, "status"),
                                        apply_query(field_manager, force), content_type_apply_patch,
                                        json::serialize(body));
}

asio::awaitable<std::expected<json::object, Error>> Client::json_patch(const ResourceKind& kind, std::string_view ns,
                                                                       std::string_view name,
                                                                       const json::array& operations) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    // The content type is what tells the server how to read a PATCH body; apply(), json_patch()
    // and merge_patch() send the same method to the same path.
    co_return co_await ClientImpl::call(impl_, "PATCH", object_path(kind, ns, name), {}, content_type_json_patch,
                                        json::serialize(operations));
}

asio::awaitable<std::expected<json::object, Error>> Client::merge_patch(const ResourceKind& kind, std::string_view ns,
                                                                        std::string_view name,
                                                                        const json::value& patch) const {
    if (auto ok = check_target(kind, ns, name); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await ClientImpl::call(impl_, "PATCH", object_path(kind, ns, name), {}, content_type_merge_patch,
                                        json::serialize(patch));
}

// Does not go through call(), which reads the whole body: here the answer stays open and is handed
// to the WatchStream. As in list(), an empty namespace is allowed.
asio::awaitable<std::expected<WatchStream, Error>> Client::watch(const ResourceKind& kind, std::string_view ns,
                                                                 std::string_view resource_version,
                                                                 WatchOptions options) const {
    std::vector<std::pair<std::string, std::string>> params{{"watch", "1"}};
    if (!resource_version.empty()) params.emplace_back("resourceVersion", std::string(resource_version));
    params.emplace_back("allowWatchBookmarks", "true");
    if (options.timeout.count() > 0) params.emplace_back("timeoutSeconds", std::to_string(options.timeout.count()));
    if (!options.label_selector.empty()) params.emplace_back("labelSelector", options.label_selector);
    if (!options.field_selector.empty()) params.emplace_back("fieldSelector", options.field_selector);

    // Plays the part of `self` in call(): the local share keeps the ClientImpl alive across the
    // awaits below, even if the Client is dropped.
    auto impl = impl_;
    auto req = impl->request("GET", collection_path(kind, ns), query_join(params), {}, {});
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto stream = co_await impl->http->open(std::move(*req));
    if (!stream) co_return std::unexpected(transport(stream.error()));
    // A version that is already too old can be refused here with a 410 answer, or later by an
    // ERROR event in next().
    if (stream->status() != 200) {
        auto body = co_await stream->read_all();
        // If the body cannot be read, the error still carries the HTTP status.
        co_return std::unexpected(error_from_answer(stream->status(), body ? *body : std::string{}));
    }
    // A watch idles between events; only a silence well past the server's own end
    // of the watch means the connection is gone.
    if (options.timeout.count() > 0) {
        // The default of 290 s gives a read timeout of 320 s, so the server's own end of the watch
        // normally comes first and next() returns nullopt instead of an error.
        stream->set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout) +
                                 std::chrono::seconds(30));
    } else {
        // No end was asked of the server, so no length of silence can be taken as a lost
        // connection.
        stream->set_read_timeout(std::nullopt);
    }
    // Starting with the requested version makes resource_version() usable before the first event.
    // The view is read here after suspensions, so the caller's string must live until watch()
    // completes.
    auto state = std::make_unique<WatchState>(WatchState{std::move(*stream), std::string(resource_version)});
    co_return WatchStream(std::move(state));
}

}  // namespace platform::kube
