#pragma once
// Our budgeted library beside the stock one, for tests that hold the first to the
// second: two states with the standard libraries open, ours with the budgeted functions
// installed (and no limits), and in both a global S(...) that renders its arguments as
// one comparable text (a value's type and text; a table's array part as {a,b}).

#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "platform/lua/library.hpp"
#include "platform/lua/state.hpp"

namespace platform::lua::test_support {

inline constexpr const char* render_script = R"lua(
    function S(...)
        local t, out = table.pack(...), {}
        for i = 1, t.n do
            local v = t[i]
            local kind = type(v)
            if kind == 'string' or kind == 'number' or kind == 'boolean' or kind == 'nil' then
                out[#out + 1] = (math.type(v) or kind) .. ':' .. tostring(v)
            elseif kind == 'table' then
                local items = {}
                for k = 1, rawlen(v) do items[k] = tostring(rawget(v, k)) end
                out[#out + 1] = '{' .. table.concat(items, ',') .. '}'
            else
                out[#out + 1] = kind
            end
        end
        return table.concat(out, ' ')
    end
)lua";

class StockPair {
public:
    StockPair() {
        ours_ = State::create(io_.get_executor(), Limits{.memory_limit_bytes = 0, .instruction_budget = 0}).value();
        luaL_openlibs(ours_->lua());
        if (!open_budgeted_library(*ours_)) ADD_FAILURE() << "the budgeted library did not open";
        stock_ = luaL_newstate();
        luaL_openlibs(stock_);
        for (lua_State* L : {ours_->lua(), stock_})
            if (luaL_dostring(L, render_script) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
    }
    ~StockPair() { lua_close(stock_); }
    StockPair(const StockPair&) = delete;
    StockPair& operator=(const StockPair&) = delete;

    lua_State* ours() const { return ours_->lua(); }
    lua_State* stock() const { return stock_; }

private:
    boost::asio::io_context io_;
    std::unique_ptr<State> ours_;
    lua_State* stock_ = nullptr;
};

}  // namespace platform::lua::test_support
