#pragma once
// Kubernetes API client on Boost.JSON objects: reads, server-side apply, patches
// and watches.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/config.hpp"
#include "platform/kube/error.hpp"
#include "platform/kube/resource.hpp"

namespace platform::kube {

namespace asio = boost::asio;

inline constexpr std::string_view content_type_json = "application/json";
inline constexpr std::string_view content_type_apply_patch = "application/apply-patch+yaml";
inline constexpr std::string_view content_type_json_patch = "application/json-patch+json";
inline constexpr std::string_view content_type_merge_patch = "application/merge-patch+json";

struct ObjectList {
    std::vector<boost::json::object> items;
    std::string resource_version;  // of the list, to watch from
};

struct ListOptions {
    std::string label_selector;
    std::string field_selector;
};

enum class WatchEventType { added, modified, deleted, bookmark };

struct WatchEvent {
    WatchEventType type = WatchEventType::added;
    boost::json::object object;  // for a bookmark only metadata.resourceVersion
};

struct WatchOptions {
    std::string label_selector;
    std::string field_selector;
    // The server ends the watch after this long; the caller watches again from the
    // last resourceVersion. The client gives up on a stream silent for longer.
    std::chrono::seconds timeout{290};
};

struct WatchState;

class WatchStream {
public:
    WatchStream(WatchStream&&) noexcept;
    WatchStream& operator=(WatchStream&&) noexcept;
    ~WatchStream();

    // The next event; nullopt once the server has ended the watch (watch again
    // from resource_version()). An ERROR event becomes an Error carrying its Status:
    // is_gone() on it means list again.
    asio::awaitable<std::expected<std::optional<WatchEvent>, Error>> next();

    // resourceVersion of the last event seen, or the one the watch started from.
    const std::string& resource_version() const;

private:
    friend class Client;
    explicit WatchStream(std::unique_ptr<WatchState> state);
    std::unique_ptr<WatchState> state_;
};

struct ClientImpl;

// Cheap to copy; copies share connections and the token cache. Thread-safe.
// The calls are coroutines that start when awaited: await them at once, so that
// the kinds, names and bodies they refer to are still alive.
// (Class-type parameters have overloads instead of default arguments: see
// CONTRIBUTING.md, "g++ 12 and coroutines".)
class Client {
public:
    // A config whose TLS material cannot be loaded gives a client whose every call
    // fails with that error; create() reports it at once instead.
    Client(asio::any_io_executor executor, Config config);
    static std::expected<Client, Error> create(asio::any_io_executor executor, Config config);
    static std::expected<Client, Error> from_environment(asio::any_io_executor executor);

    const std::string& default_namespace() const;
    const std::string& server() const;

    // Fails on absence with the server's 404 error (`secrets "a-db" not found`).
    asio::awaitable<std::expected<boost::json::object, Error>> get(const ResourceKind& kind, std::string_view ns,
                                                                   std::string_view name) const;
    // Absence is nullopt, not an error.
    asio::awaitable<std::expected<std::optional<boost::json::object>, Error>> get_opt(const ResourceKind& kind,
                                                                                      std::string_view ns,
                                                                                      std::string_view name) const;
    // Within `ns`, or across all namespaces when `ns` is empty.
    asio::awaitable<std::expected<ObjectList, Error>> list(const ResourceKind& kind, std::string_view ns,
                                                           ListOptions options) const;
    asio::awaitable<std::expected<ObjectList, Error>> list(const ResourceKind& kind, std::string_view ns) const {
        return list(kind, ns, ListOptions{});
    }
    asio::awaitable<std::expected<boost::json::object, Error>> create(const ResourceKind& kind, std::string_view ns,
                                                                      const boost::json::value& body) const;
    // The server's answer: the object (still there while finalizers hold it) or a Status.
    asio::awaitable<std::expected<boost::json::object, Error>> remove(const ResourceKind& kind, std::string_view ns,
                                                                      std::string_view name) const;

    // Server-side apply: creates or updates the object, the fields of `body` owned by
    // `field_manager`.
    asio::awaitable<std::expected<boost::json::object, Error>> apply(const ResourceKind& kind, std::string_view ns,
                                                                     std::string_view name,
                                                                     const boost::json::value& body,
                                                                     std::string_view field_manager,
                                                                     bool force = true) const;
    // Server-side apply on the status subresource.
    asio::awaitable<std::expected<boost::json::object, Error>> apply_status(const ResourceKind& kind,
                                                                            std::string_view ns, std::string_view name,
                                                                            const boost::json::value& body,
                                                                            std::string_view field_manager,
                                                                            bool force = true) const;
    // RFC 6902 operations; a failing "test" refuses the whole patch.
    asio::awaitable<std::expected<boost::json::object, Error>> json_patch(const ResourceKind& kind, std::string_view ns,
                                                                          std::string_view name,
                                                                          const boost::json::array& operations) const;
    asio::awaitable<std::expected<boost::json::object, Error>> merge_patch(const ResourceKind& kind,
                                                                           std::string_view ns, std::string_view name,
                                                                           const boost::json::value& patch) const;

    // Events after `resource_version` (empty: from now, as the server decides),
    // bookmarks included. A 410 answer is returned as an Error with is_gone().
    asio::awaitable<std::expected<WatchStream, Error>> watch(const ResourceKind& kind, std::string_view ns,
                                                             std::string_view resource_version,
                                                             WatchOptions options) const;
    asio::awaitable<std::expected<WatchStream, Error>> watch(const ResourceKind& kind, std::string_view ns,
                                                             std::string_view resource_version) const {
        return watch(kind, ns, resource_version, WatchOptions{});
    }

private:
    explicit Client(std::shared_ptr<ClientImpl> impl);
    std::shared_ptr<ClientImpl> impl_;
};

// The API server's Status body (or its absence) as an Error.
Error error_from_answer(int status, std::string_view body);

}  // namespace platform::kube
