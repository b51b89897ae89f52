#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/lua/state.hpp"

namespace asio = boost::asio;
using namespace platform::lua;

namespace {

TEST(MemoryAccount, host_reservations_and_the_lua_heap_share_one_cap) {
    asio::io_context io;
    auto state = State::create(io.get_executor(), Limits{.memory_limit_bytes = 1024 * 1024, .instruction_budget = 0});
    ASSERT_TRUE(state);
    auto account = (*state)->memory_account();
    ASSERT_GT(account->heap_bytes(), 0u);
    EXPECT_EQ(account->heap_bytes(), (*state)->memory_in_use());

    // The host holds most of the cap: the script can no longer build a large table.
    auto held = Reservation::take(account, 1024 * 1024 - account->heap_bytes() - 4096);
    ASSERT_TRUE(held);
    auto grown = (*state)->protect([](lua_State* L) {
        luaL_dostring(L, "local t = {} for i = 1, 8192 do t[i] = i end") == LUA_OK || lua_error(L);
    });
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message, memory_limit_exceeded);

    // A second reservation beyond what is left is refused and takes nothing.
    const auto before = account->host_bytes();
    EXPECT_FALSE(Reservation::take(account, 8192));
    EXPECT_EQ(account->host_bytes(), before);

    // Given back, the room is the script's again.
    held.reset();
    EXPECT_EQ(account->host_bytes(), 0u);
    EXPECT_TRUE((*state)->protect([](lua_State* L) {
        luaL_dostring(L, "local t = {} for i = 1, 8192 do t[i] = i end") == LUA_OK || lua_error(L);
    }));
}

TEST(MemoryAccount, without_a_cap_every_reservation_is_taken_and_counted) {
    auto account = std::make_shared<MemoryAccount>(0);
    {
        auto r = Reservation::take(account, std::size_t{1} << 40);
        ASSERT_TRUE(r);
        EXPECT_EQ(account->host_bytes(), std::size_t{1} << 40);
        auto moved = std::move(r);
        EXPECT_FALSE(r);
        EXPECT_EQ(moved.bytes(), std::size_t{1} << 40);
    }
    EXPECT_EQ(account->host_bytes(), 0u);
}

}  // namespace
