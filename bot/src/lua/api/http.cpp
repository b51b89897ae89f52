#include "bot/src/lua/api/http.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/lua/host.hpp"

namespace bot {

namespace {

namespace lua = platform::lua;
namespace http = platform::http;
using boost::asio::awaitable;

constexpr const char* http_global = "http";

awaitable<bool> admitted(const SharedRateLimiter& limiter) {
    auto guard = co_await limiter->lock();
    co_return guard->check();
}  // released here, before any request is built

constexpr std::string_view body_over_memory = "response body larger than the bot's memory limit of ";

awaitable<lua::AsyncResult> get_op(std::shared_ptr<HttpApi> self, std::shared_ptr<lua::MemoryAccount> account,
                                   std::string url) {
    const bool allowed = co_await admitted(self->rate_limiter);
    if (!allowed) co_return std::unexpected(std::string(rate_limit_exceeded));

    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = self->timeout;
    request.addresses = self->addresses;
    auto stream = co_await self->client.open(std::move(request));
    if (!stream) co_return std::unexpected(std::string(request_failed) + stream.error().text());
    // The status is not looked at: an error page's body is returned like any other.
    // Each piece is reserved from the bot's memory account before it is kept. The pieces
    // stay apart until the end, so what is reserved is what is held (a growing text
    // would take up to twice its size).
    std::vector<std::string> pieces;
    std::vector<lua::Reservation> held;
    std::size_t total = 0;
    for (;;) {
        auto piece = co_await stream->next_chunk();
        if (!piece) co_return std::unexpected(std::string(read_body_failed) + piece.error().text());
        if (!*piece) break;
        auto room = lua::Reservation::take(account, (*piece)->size() + sizeof(std::string));
        if (!room)
            co_return std::unexpected(std::string(read_body_failed) + std::string(body_over_memory) +
                                      std::to_string(account->limit()) + " bytes");
        held.push_back(std::move(room));
        total += (*piece)->size();
        pieces.push_back(std::move(**piece));
    }
    co_return lua::Push([pieces = std::move(pieces), held = std::move(held), total](lua_State* L) mutable {
        // Handed back first: the copy into the Lua heap is counted there.
        held.clear();
        std::string body;
        body.reserve(total);
        for (auto& piece : pieces) {
            body += piece;
            std::string{}.swap(piece);
        }
        lua_pushlstring(L, body.data(), body.size());
        return 1;
    });
}

lua::Operation get(const std::shared_ptr<HttpApi>& self, lua::Args& args) {
    return get_op(self, args.state().memory_account(), args.string(1));
}

const lua::Class<HttpApi>& http_class() {
    static const lua::Class<HttpApi> cls = [] {
        lua::Class<HttpApi> c("HttpApi");
        c.async_method("get", &get);
        return c;
    }();
    return cls;
}

}  // namespace

HostInstaller http_api_installer(http::Client client, SharedRateLimiter rate_limiter, HttpApiOptions options) {
    return [client = std::move(client), rate_limiter = std::move(rate_limiter), options](lua::State& state) {
        return lua::set_global(
            state, http_class(),
            std::make_shared<HttpApi>(
                HttpApi{client, rate_limiter, options.timeout,
                        options.allow_private_addresses ? http::AddressPolicy::any : http::AddressPolicy::public_only}),
            http_global);
    };
}

}  // namespace bot
