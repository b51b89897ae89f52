#include "bot/src/lua/api/irc.hpp"

#include "platform/async/task.hpp"
#include "platform/lua/host.hpp"

namespace bot {

namespace {

namespace lua = platform::lua;
using irc::IrcMessage;

constexpr const char* irc_global = "irc";

boost::asio::awaitable<void> send_task(IrcMessage message, platform::async::Sender<IrcMessage> tx) {
    // A closed channel hands the message back; it is dropped with the task.
    (void)co_await tx.send(std::move(message));
}

void start_send(IrcApi& self, lua::Args& args, IrcMessage message) {
    platform::async::spawn_detached(args.executor(), send_task(std::move(message), self.write_tx));
}

int send(IrcApi& self, lua::Args& args) {
    const auto target = args.text(1);
    const auto text = args.text(2);
    start_send(self, args, IrcMessage::privmsg(target, text));
    return 0;
}

int join(IrcApi& self, lua::Args& args) {
    start_send(self, args, IrcMessage::join(args.text(1)));
    return 0;
}

int part(IrcApi& self, lua::Args& args) {
    start_send(self, args, IrcMessage::part(args.text(1)));
    return 0;
}

int nick(IrcApi& self, lua::Args& args) {
    start_send(self, args, IrcMessage::nick(args.text(1)));
    return 0;
}

const lua::Class<IrcApi>& irc_class() {
    static const lua::Class<IrcApi> cls = [] {
        lua::Class<IrcApi> c("IrcApi");
        c.method("send", &send).method("join", &join).method("part", &part).method("nick", &nick);
        return c;
    }();
    return cls;
}

}  // namespace

HostInstaller irc_api_installer(platform::async::Sender<IrcMessage> write_tx) {
    return [write_tx = std::move(write_tx)](lua::State& state) {
        return lua::set_global(state, irc_class(), std::make_shared<IrcApi>(IrcApi{write_tx}), irc_global);
    };
}

}  // namespace bot
