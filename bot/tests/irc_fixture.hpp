#pragma once

// A real IRC server, an io_context run by a thread of its own, and the BotManager a
// test starts on it; every bot is stopped before the thread is joined.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bot/src/manager.hpp"
#include "testing/irc/fixture.hpp"

namespace bot_test {

class ManagerOnIrcTest : public testing_support::irc::NgircdTest {
protected:
    void SetUp() override {
        NgircdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        runner_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        if (manager_) on_io(manager_->stop_all());
        work_.reset();
        if (runner_.joinable()) runner_.join();
        manager_.reset();
    }

    // Runs `work` on the io_context's thread and waits for its result.
    template <class T>
    T on_io(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }
    void on_io(boost::asio::awaitable<void> work) {
        boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }

    // A new listener on a running bot's log channel; nullopt when no such bot runs.
    std::optional<platform::async::BroadcastReceiver<bot::LogEntry>> subscribe_log(std::string id) {
        return on_io([](bot::BotManager& m, std::string id)
                         -> boost::asio::awaitable<std::optional<platform::async::BroadcastReceiver<bot::LogEntry>>> {
            auto logs = co_await m.log_channels.read();
            if (!logs->contains(id)) co_return std::nullopt;
            co_return logs->at(id).subscribe();
        }(*manager_, std::move(id)));
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runner_;
    std::unique_ptr<bot::BotManager> manager_;
};

}  // namespace bot_test
