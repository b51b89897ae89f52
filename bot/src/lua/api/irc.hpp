#pragma once
// The script's IRC actions. Each call builds one message and starts a detached task
// that puts it on the bot's IRC writer channel, waiting for room as long as it takes;
// the call itself never waits and never learns what became of the message.
//
// What the host holds for a call counts against the bot's memory limit: each waiting
// send task reserves the bytes of its message (and of itself) from the bot's memory
// account until its message is in the channel. When the account has no room left the
// message is dropped, as a best-effort send may be. A text longer than one IRC line can
// carry is cut first; a target, channel or nickname that cannot stand as one IRC
// parameter makes the call send nothing. Refused calls and bursts of drops are written
// to the bot's own log as "warn" entries: one per refused call and one per burst of
// drops, and never more than one being written at a time for each of the two.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bot/src/irc/message.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/async/channel.hpp"

namespace bot {

// Writes one "warn" entry to the bot's own log (LogApi's log_impl, say).
using WarnWriter = std::function<boost::asio::awaitable<void>(std::string message)>;

// What one waiting send task holds besides its message: its coroutine frames, its
// sender, its wait in the channel and the executor copies they keep. Counted on the
// allocations of bots holding many waiting sends: about 3 KiB each.
inline constexpr std::size_t send_task_bytes = 3072;

inline constexpr std::string_view irc_dropped_warning =
    "irc messages dropped: the bot's memory limit leaves no room to queue them";

class IrcWarnings;

struct IrcApi {
    platform::async::Sender<irc::IrcMessage> write_tx;
    std::shared_ptr<IrcWarnings> warnings;
};

// Installs an IrcApi over write_tx as the script's global "irc". Without a writer,
// warnings go nowhere.
HostInstaller irc_api_installer(platform::async::Sender<irc::IrcMessage> write_tx, WarnWriter warn = {});

}  // namespace bot
