#pragma once
// The script's HTTP fetch: "get" sends a GET for the URL (http or https), waits for
// the whole answer and returns its body as text, whatever the status. Every fetch
// passes the rate limiter first; its lock is held only for that check, never while
// a request runs.
//
// Fetches stay on the public internet: unless BOT_HTTP_ALLOW_PRIVATE_ADDRESSES is set,
// the client refuses to connect to loopback, private, link-local and other internal
// addresses (platform::http::AddressPolicy), judged on the addresses the host name
// resolves to. The body being read reserves its bytes from the bot's memory account
// as it arrives, so a body larger than what the bot's memory limit leaves fails with
// "http read body failed: " and a text naming the limit.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "bot/src/lua/runtime.hpp"
#include "bot/src/rate_limiter.hpp"
#include "platform/http/client.hpp"

namespace bot {

inline constexpr std::string_view rate_limit_exceeded = "http rate limit exceeded (10 req/min)";
inline constexpr std::string_view request_failed = "http request failed: ";
inline constexpr std::string_view read_body_failed = "http read body failed: ";

// Setting BOT_HTTP_TIMEOUT_MS (read in bot/src/settings.cpp): the time limit of one
// fetch, from connecting to the last byte of the body. Setting
// BOT_HTTP_ALLOW_PRIVATE_ADDRESSES (read there too): fetches may reach internal
// addresses as well (tests against a loopback server, a closed network).
struct HttpApiOptions {
    std::chrono::milliseconds timeout{10000};
    bool allow_private_addresses = false;
};

struct HttpApi {
    platform::http::Client client;
    SharedRateLimiter rate_limiter;
    std::chrono::milliseconds timeout{10000};
    platform::http::AddressPolicy addresses = platform::http::AddressPolicy::public_only;
};

// Installs an HttpApi as the script's global "http".
HostInstaller http_api_installer(platform::http::Client client, SharedRateLimiter rate_limiter, HttpApiOptions options);

}  // namespace bot
