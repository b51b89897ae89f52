#include "bot/src/lua/api/http.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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

awaitable<lua::AsyncResult> get_op(std::shared_ptr<HttpApi> self, std::string url) {
    const bool allowed = co_await admitted(self->rate_limiter);
    if (!allowed) co_return std::unexpected(std::string(rate_limit_exceeded));

    http::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = self->timeout;
    auto stream = co_await self->client.open(std::move(request));
    if (!stream) co_return std::unexpected(std::string(request_failed) + stream.error().text());
    // The status is not looked at: an error page's body is returned like any other.
    auto body = co_await stream->read_all();
    if (!body) co_return std::unexpected(std::string(read_body_failed) + body.error().text());
    co_return lua::Push([body = std::move(*body)](lua_State* L) {
        lua_pushlstring(L, body.data(), body.size());
        return 1;
    });
}

lua::Operation get(const std::shared_ptr<HttpApi>& self, lua::Args& args) { return get_op(self, args.string(1)); }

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
        return lua::set_global(state, http_class(),
                               std::make_shared<HttpApi>(HttpApi{client, rate_limiter, options.timeout}), http_global);
    };
}

}  // namespace bot
