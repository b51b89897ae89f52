#pragma once
// Entries into a script. Each entry (the main chunk, a timer callback, ...) runs as a
// Lua coroutine of its own, driven by a C++ coroutine on the state's executor: when
// the script calls an asynchronous host method the Lua coroutine yields, the driver
// awaits the operation, then resumes the script with its results or its error.
// Several entries of one state may be suspended at once; only one runs at a time,
// since all of them run on the state's executor (a strand).
//
// Each entry gets the state's instruction budget afresh. An entry that breaks a
// limit ends with "instruction budget exceeded" or "memory limit exceeded"; the
// state stays usable for the next entry.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/lua/state.hpp"

namespace platform::lua {

// Text of an entry ended because its driver was cancelled while it was suspended.
inline constexpr std::string_view entry_cancelled = "script entry cancelled";

// Compiles a text chunk (binary chunks are refused) into a function in the registry.
std::expected<Ref, Error> load_text(State& state, std::string_view code, std::string_view chunk_name);

// Calls the function under fn with no arguments as a new entry and drives it to its end.
// The error is the script's error text (or one of the limit texts).
boost::asio::awaitable<std::expected<void, Error>> run_entry(State& state, const Ref& fn);

}  // namespace platform::lua
