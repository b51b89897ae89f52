#pragma once

// The operator program's settings, read once at start-up from the environment. An unset
// or empty variable takes its default; a missing required one or a malformed value is
// one line naming the variable, for the program to print before it stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/util/env.hpp"

namespace bouncer {

inline constexpr std::size_t DEFAULT_DB_POOL_SIZE = 8;
inline constexpr std::chrono::milliseconds DEFAULT_DB_ACQUIRE_TIMEOUT{5000};
// As many as the default pool has connections: each pass past provisioning holds one.
// The Kubernetes client keeps one idle API connection per concurrent pass.
inline constexpr std::size_t DEFAULT_MAX_CONCURRENT_RECONCILES = 8;
inline constexpr std::size_t DEFAULT_WORKER_THREADS = 2;
inline constexpr std::uint16_t DEFAULT_PG_PORT = 5432;

struct Settings {
    // The administrator connection (libpq URI or key=value form). Holds a password:
    // never logged, never put in an error text.
    std::string database_url;
    // Where the administrator connection goes, for the start-up line ("host:port").
    std::string database_server;
    // The tenant database server as bouncer pods reach it.
    std::string tenant_db_host;
    std::uint16_t tenant_db_port = DEFAULT_PG_PORT;
    std::string tenant_db_sslmode;
    std::string bouncer_image;
    std::size_t db_pool_size = DEFAULT_DB_POOL_SIZE;
    std::chrono::milliseconds db_acquire_timeout = DEFAULT_DB_ACQUIRE_TIMEOUT;
    // Empty: every namespace.
    std::string watch_namespace;
    std::size_t max_concurrent_reconciles = DEFAULT_MAX_CONCURRENT_RECONCILES;
    std::size_t worker_threads = DEFAULT_WORKER_THREADS;
};

// Looks a variable up; nullopt when unset.
using platform::util::Environment;
using platform::util::process_environment;

std::expected<Settings, std::string> read_settings(const Environment& env);

// The settings as log fields, the database URL left out.
platform::log::Fields describe(const Settings& settings);

}  // namespace bouncer
