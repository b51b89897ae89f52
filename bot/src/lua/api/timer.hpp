#pragma once
// What a timer puts on its bot's timer channel when it is due. The runtime consumes
// these (lua/runtime.hpp); the script's timer methods produce them.

#include "platform/lua/state.hpp"

namespace bot {

struct TimerEvent {
    // Owns the registry reference of the callback; dropping the event anywhere only
    // queues the reference for release by its Lua state.
    platform::lua::Ref registry_key;
    bool repeating = false;
    double interval_secs = 0.0;  // 0 for a one-shot timer
};

}  // namespace bot
