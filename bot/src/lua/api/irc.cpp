#include "bot/src/lua/api/irc.hpp"

#include <utility>

#include "platform/async/task.hpp"
#include "platform/lua/host.hpp"

namespace bot {

namespace lua = platform::lua;
using irc::IrcMessage;
using irc::MessageError;

// Touched only on the bot's strand: from the script's calls and from the detached
// writes they start there.
class IrcWarnings : public std::enable_shared_from_this<IrcWarnings> {
public:
    explicit IrcWarnings(WarnWriter write) : write_(std::move(write)) {}

    void refused(const boost::asio::any_io_executor& ex, std::string text) { emit(ex, refusing_, std::move(text)); }

    // A drop opens a burst (and its one entry) unless one is open; a queued message ends it.
    void dropped(const boost::asio::any_io_executor& ex) {
        if (in_drop_burst_) return;
        in_drop_burst_ = true;
        emit(ex, dropping_, std::string(irc_dropped_warning));
    }
    void queued() { in_drop_burst_ = false; }

private:
    struct Stream {
        bool writing = false;
    };

    // While one entry of a kind is being written, others of that kind are folded into it:
    // a script calling in a loop cannot make the host queue log writes without bound.
    void emit(const boost::asio::any_io_executor& ex, Stream& stream, std::string text) {
        if (!write_ || stream.writing) return;
        stream.writing = true;
        platform::async::spawn_detached(ex, write_one(shared_from_this(), &stream, std::move(text)));
    }

    static boost::asio::awaitable<void> write_one(std::shared_ptr<IrcWarnings> self, Stream* stream, std::string text) {
        co_await self->write_(std::move(text));
        stream->writing = false;
    }

    WarnWriter write_;
    Stream refusing_;
    Stream dropping_;
    bool in_drop_burst_ = false;
};

namespace {

constexpr const char* irc_global = "irc";

std::size_t held_bytes(const IrcMessage& message) {
    std::size_t bytes = sizeof(IrcMessage) + send_task_bytes + message.command.capacity();
    for (const auto& p : message.params) bytes += sizeof(std::string) + p.capacity();
    return bytes;
}

boost::asio::awaitable<void> send_task(IrcMessage message, platform::async::Sender<IrcMessage> tx,
                                       lua::Reservation held) {
    // A closed channel hands the message back; it is dropped with the task.
    (void)co_await tx.send(std::move(message));
    held.reset();  // in the channel (or gone): the task no longer holds it
}

void start_send(IrcApi& self, lua::Args& args, std::string_view method,
                std::expected<IrcMessage, MessageError> message) {
    if (!message) {
        self.warnings->refused(args.executor(),
                               "irc:" + std::string(method) + " sent nothing: " + message.error().text());
        return;
    }
    auto held = lua::Reservation::take(args.state().memory_account(), held_bytes(*message));
    if (!held) {
        self.warnings->dropped(args.executor());
        return;
    }
    self.warnings->queued();
    platform::async::spawn_detached(args.executor(), send_task(std::move(*message), self.write_tx, std::move(held)));
}

int send(IrcApi& self, lua::Args& args) {
    const auto target = args.text(1);
    const auto text = args.text(2);
    start_send(self, args, "send", irc::privmsg_line(target, text));
    return 0;
}

int join(IrcApi& self, lua::Args& args) {
    start_send(self, args, "join", irc::join_line(args.text(1)));
    return 0;
}

int part(IrcApi& self, lua::Args& args) {
    start_send(self, args, "part", irc::part_line(args.text(1)));
    return 0;
}

int nick(IrcApi& self, lua::Args& args) {
    start_send(self, args, "nick", irc::nick_line(args.text(1)));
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

HostInstaller irc_api_installer(platform::async::Sender<IrcMessage> write_tx, WarnWriter warn) {
    return [write_tx = std::move(write_tx), warn = std::move(warn)](lua::State& state) {
        auto api = std::make_shared<IrcApi>(IrcApi{write_tx, std::make_shared<IrcWarnings>(warn)});
        return lua::set_global(state, irc_class(), std::move(api), irc_global);
    };
}

}  // namespace bot
