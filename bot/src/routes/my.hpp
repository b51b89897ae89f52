#pragma once
// The landing page after sign-in: who is signed in, and the way out.

#include <boost/asio/awaitable.hpp>

#include "bot/src/state.hpp"
#include "platform/web/server.hpp"

namespace bot::routes {

boost::asio::awaitable<platform::web::Response> my_page(const AppState& state, platform::web::Session& session);

}  // namespace bot::routes
