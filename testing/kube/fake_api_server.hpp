#pragma once

// An in-memory Kubernetes API server on loopback for tests: the real paths, Status
// bodies, server-side apply with field managers, the status subresource, JSON and
// merge patches, generation and resourceVersion, finalizers and deletion, and watch
// streams; plus what tests need to steer it: a request log, fault injection, direct
// access to the stored objects and hooks for watch streams. Every member is safe to
// call from any thread while the server runs on its own.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace testing_support::kube {

struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

// What a client needs to reach the server (the fields of a kubeconfig).
struct ClientConfig {
    std::string server{};  // "https://127.0.0.1:PORT" (or http:// without TLS)
    std::string ca_pem{};  // empty without TLS
    std::string token{};   // empty without TLS: nothing is asked for
};

struct RecordedRequest {
    std::string method{};                              // "PATCH"
    std::string path{};                                // "/api/v1/namespaces/a/secrets/a-db", without the query
    std::string query{};                               // raw, without the '?'
    std::multimap<std::string, std::string> params{};  // decoded query parameters
    std::string content_type{};                        // as sent, "" when absent
    std::string body{};

    std::optional<std::string> param(std::string_view name) const;
};

// Answers matching requests with `status` and a Status body carrying `message`, in place
// of what the server would do. Matched after authentication, before anything else.
struct Fault {
    std::string method{};                       // empty: any method
    std::string path{};                         // the request path without the query
    bool prefix = false;                        // match `path` as a prefix instead of exactly
    std::optional<std::string> content_type{};  // media type without parameters
    std::optional<bool> watch{};                // true: only watch requests; false: only other requests
    int status = 500;
    std::string message = "injected fault";
    std::string reason{};                // empty: the reason a real server gives for `status`
    std::size_t times = 1;               // 0: every matching request until clear_faults()
    std::chrono::milliseconds delay{0};  // wait this long before answering
    bool drop = false;                   // close the connection without an answer (after `delay`)
};

struct ServerOptions {
    // false: plain HTTP, and no bearer token is asked for (kubectl sends none over HTTP).
    bool tls = true;
    std::string token{};                                  // empty: a random one
    std::uint16_t port = 0;                               // 0: a free port
    std::size_t history_limit = 1000;                     // watch events kept for replay
    std::chrono::milliseconds bookmark_interval{60'000};  // 0: only send_bookmark()
    std::chrono::seconds default_watch_timeout{1800};
    std::size_t body_limit = 8 * 1024 * 1024;
    // Delete objects once every owner in their ownerReferences is gone (background
    // propagation), as the cluster's garbage collector does.
    bool garbage_collection = true;
};

template <class K>
concept KindLike = requires(const K& k) {
    { k.plural } -> std::convertible_to<std::string_view>;
};

class FakeApiServer {
public:
    explicit FakeApiServer(ServerOptions options = {});
    ~FakeApiServer();
    FakeApiServer(const FakeApiServer&) = delete;
    FakeApiServer& operator=(const FakeApiServer&) = delete;

    // start() after stop() serves the same objects on the same port with the same CA, so
    // that tests can take the server away for a while.
    std::expected<void, Error> start();
    void stop();

    std::uint16_t port() const;
    std::string url() const;
    std::string ca_pem() const;
    std::string token() const;
    void set_token(std::string token);
    ClientConfig client_config() const;
    std::expected<void, Error> write_kubeconfig(const std::filesystem::path& path,
                                                std::string_view namespace_name = "default") const;

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    void inject_fault(Fault fault);
    void clear_faults();

    // Direct access to the stored objects, past authentication, faults and the request
    // log. `put` creates or replaces the object (status included, as given), with the
    // bookkeeping of a real write: uid, resourceVersion, generation, watch events. It checks
    // metadata as any write does but not the kind's own required fields, so that tests can
    // seed partial objects (a Certificate with only a status, say). A uid, creationTimestamp
    // or deletionTimestamp given to `put` is kept.
    // Kinds are named by their plural ("secrets") or by anything with a `plural` member.
    std::expected<boost::json::object, Error> put(std::string_view plural, std::string_view ns,
                                                  boost::json::object object);
    std::optional<boost::json::object> get(std::string_view plural, std::string_view ns, std::string_view name) const;
    std::vector<boost::json::object> list(std::string_view plural,
                                          std::optional<std::string_view> ns = std::nullopt) const;
    // Removes the object at once, finalizers or not (its dependents follow, as on any
    // removal); false when there was none.
    bool remove(std::string_view plural, std::string_view ns, std::string_view name);
    std::string resource_version() const;

    template <KindLike K>
    std::expected<boost::json::object, Error> put(const K& kind, std::string_view ns, boost::json::object object) {
        return put(std::string_view(kind.plural), ns, std::move(object));
    }
    template <KindLike K>
    std::optional<boost::json::object> get(const K& kind, std::string_view ns, std::string_view name) const {
        return get(std::string_view(kind.plural), ns, name);
    }
    template <KindLike K>
    std::vector<boost::json::object> list(const K& kind, std::optional<std::string_view> ns = std::nullopt) const {
        return list(std::string_view(kind.plural), ns);
    }
    template <KindLike K>
    bool remove(const K& kind, std::string_view ns, std::string_view name) {
        return remove(std::string_view(kind.plural), ns, name);
    }

    // Watch hooks: a BOOKMARK on every stream that asked for them; end every open
    // stream (clients then watch again); forget the event history so that watching
    // from any earlier resourceVersion answers 410 Expired.
    void send_bookmark();
    void end_watches();
    void compact_history();
    // Watch streams open now; one whose client hung up leaves the count shortly after.
    std::size_t open_watches() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support::kube
