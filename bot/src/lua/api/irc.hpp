#pragma once
// The script's IRC actions. Each call builds one message and starts a detached task
// that puts it on the bot's IRC writer channel, waiting for room as long as it takes;
// the call itself never waits and never learns what became of the message.

#include <memory>

#include "bot/src/irc/message.hpp"
#include "bot/src/lua/runtime.hpp"
#include "platform/async/channel.hpp"

namespace bot {

struct IrcApi {
    platform::async::Sender<irc::IrcMessage> write_tx;
};

// Installs an IrcApi over write_tx as the script's global "irc".
HostInstaller irc_api_installer(platform::async::Sender<irc::IrcMessage> write_tx);

}  // namespace bot
