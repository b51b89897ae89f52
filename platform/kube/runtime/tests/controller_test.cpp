// The finalizer step and the controller loop against the in-memory API server.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "platform/async/task.hpp"
#include "platform/kube/runtime/controller.hpp"
#include "platform/kube/runtime/finalizer.hpp"
#include "testing/kube/fake_api_server.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace kube = platform::kube;
using namespace platform::kube::runtime;
using namespace std::chrono_literals;
using testing_support::kube::FakeApiServer;

namespace {

constexpr const char* kFinalizer = "chat.velmora/test-cleanup";
const kube::ResourceKind& kBouncers = kube::kinds::soju_bouncer;

// Serves as E in FinalizerError<E>, whose text() calls `text()` on the handler's error; a type
// without that member would not compile there.
struct TestError {
    std::string message;
    std::string text() const { return message; }
};

// With no finalizers given, the key is left out altogether rather than set to an empty list, which
// sends the step down its other branch: the one that guards the patch with resourceVersion. No
// resourceVersion is set here, so a step that has to add the first finalizer needs the object as
// the server returned it, not this one.
json::object bouncer(const std::string& name, std::vector<std::string> finalizers = {}) {
    json::object metadata{{"name", name}, {"namespace", "tenants"}};
    if (!finalizers.empty()) {
        json::array list;
        for (auto& f : finalizers) list.push_back(json::value(f));
        metadata["finalizers"] = std::move(list);
    }
    return json::object{{"apiVersion", "chat.velmora/v1alpha1"},
                        {"kind", "SojuBouncer"},
                        {"metadata", std::move(metadata)},
                        {"spec", {{"hostname", name + ".irc.example"}}}};
}

// A missing list reads as empty, but a missing metadata, a list of another type or an entry that
// isn't a string throws and fails the test.
std::vector<std::string> finalizers_of(const json::object& object) {
    std::vector<std::string> out;
    const auto& metadata = object.at("metadata").as_object();
    if (auto it = metadata.find("finalizers"); it != metadata.end())
        for (const auto& f : it->value().as_array()) out.emplace_back(f.as_string());
    return out;
}

// Gives each test its own server, io_context and client. The members are destroyed in reverse
// order, so the client goes before the io_context whose executor it was created with, and the
// server goes last.
class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server.start();
        ASSERT_TRUE(started) << started.error().message;
        auto cfg = server.client_config();
        kube::Config config;
        config.server = cfg.server;
        config.ca_pem = cfg.ca_pem;
        config.token = cfg.token;
        auto made = kube::Client::create(io.get_executor(), config);
        ASSERT_TRUE(made) << made.error().text();
        client.emplace(std::move(*made));
    }

    // Runs one coroutine to its end on the test's io_context.
    template <class T>
    T run(asio::awaitable<T> work) {
        // An optional, so T needs no default constructor. The coroutine and its completion handler
        // write to these locals by reference, which holds because io.run() below doesn't return
        // while the spawned work is outstanding.
        std::optional<T> result;
        std::exception_ptr failure;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
            [&](std::exception_ptr e) { failure = e; });
        // An io_context that ran out of work stays stopped, and a second run() would return at
        // once without restart(). Since restart() must not be called while another thread is
        // inside run(), this helper can't be used once ControllerLoop::start() has given `io` to
        // its thread.
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // Throws when the object is absent, so tests that expect it to be gone ask server.get()
    // directly.
    json::object stored(const std::string& name) { return server.get(kBouncers, "tenants", name).value(); }

    FakeApiServer server;
    asio::io_context io;
    std::optional<kube::Client> client;
};

using StepResult = std::expected<Action, FinalizerError<TestError>>;

// Holds a pointer to the test's vector because the handler itself is moved into the step. The
// operator is a coroutine that reads `seen` and `outcome` through `this`, so the handler must
// outlive it; finalizer() ensures that by keeping the handler as a parameter in its own frame.
struct RecordingHandler {
    std::vector<FinalizerEventKind>* seen;
    std::expected<Action, TestError> outcome;
    asio::awaitable<std::expected<Action, TestError>> operator()(FinalizerEvent event) const {
        seen->push_back(event.kind);
        co_return outcome;
    }
};

}  // namespace

// Runs single steps to their end on the test's own thread, with no controller or watch, so each
// result can be checked against the server straight after.
class FinalizerStep : public ApiServerTest {
protected:
    // The step decides from the snapshot passed in and not from what the server holds now, so a
    // test can hand it an outdated object on purpose. `outcome` is what the handler would answer;
    // it shows up in the result only if the handler was called and nothing failed after it.
    StepResult step(const json::object& object, std::expected<Action, TestError> outcome) {
        auto ptr = std::make_shared<const json::object>(object);
        return run(finalizer<TestError>(*client, kBouncers, "tenants", kFinalizer, ptr,
                                        RecordingHandler{&seen, std::move(outcome)}));
    }
    // The object needs at least one finalizer: with one, a delete only marks it with
    // deletionTimestamp, and stored() can still read it afterwards.
    void request_deletion(const std::string& name) {
        auto removed = run(client->remove(kBouncers, "tenants", name));
        ASSERT_TRUE(removed) << removed.error().text();
    }
    // Collects over all steps of one test, so the checks at the end of a test see the calls of
    // every step in order.
    std::vector<FinalizerEventKind> seen;
};

TEST_F(FinalizerStep, a_live_object_without_the_finalizer_only_gets_it_added) {
    auto created = server.put(kBouncers, "tenants", bouncer("a", {"someone.else/keep"}));
    ASSERT_TRUE(created);
    // The 300 s requeue is the handler's answer, so getting await_change back shows that it never
    // reached the result. The list exists here, so the patch tests for ["someone.else/keep"] and
    // appends at "/metadata/finalizers/-", which keeps the other owner's entry in front.
    auto result = step(*created, Action::requeue(300s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, Action::await_change());
    EXPECT_TRUE(seen.empty()) << "no apply on the pass that adds the finalizer";
    EXPECT_EQ(finalizers_of(stored("a")), (std::vector<std::string>{"someone.else/keep", kFinalizer}));

    // With no list to append to, the patch creates a list of one entry, guarded by the
    // resourceVersion in the server's answer.
    auto bare = server.put(kBouncers, "tenants", bouncer("b"));
    ASSERT_TRUE(bare);
    ASSERT_TRUE(step(*bare, Action::requeue(300s)));
    EXPECT_EQ(finalizers_of(stored("b")), (std::vector<std::string>{kFinalizer}));
}

TEST_F(FinalizerStep, adding_the_finalizer_fails_when_the_list_changed_meanwhile) {
    auto seenByUs = server.put(kBouncers, "tenants", bouncer("a", {"x/one"}));
    ASSERT_TRUE(seenByUs);
    // The second put makes `seenByUs` outdated: it still lists only "x/one". The patch tests the
    // whole list against that, finds two entries and fails before its add takes effect.
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("a", {"x/one", "x/two"})));
    auto result = step(*seenByUs, Action::requeue(300s));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<FinalizerError<TestError>::AddFinalizerFailed>(result.error().cause()));
    EXPECT_TRUE(result.error().text().starts_with("failed to add finalizer: ")) << result.error().text();
    EXPECT_EQ(finalizers_of(stored("a")), (std::vector<std::string>{"x/one", "x/two"})) << "nothing overwritten";
}

TEST_F(FinalizerStep, a_live_object_with_the_finalizer_is_applied_and_its_error_kept_whole) {
    auto object = server.put(kBouncers, "tenants", bouncer("a", {kFinalizer}));
    ASSERT_TRUE(object);
    auto ok = step(*object, Action::requeue(300s));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Action::requeue(300s));

    // The same snapshot can be used again because applying a live object that already has the
    // finalizer sends no patch. The handler's error comes back inside ApplyFailed, and
    // handler_error() points into `failed`, so the pointer is good only as long as that result
    // lives.
    auto failed = step(*object, std::unexpected(TestError{"db down"}));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().handler_error(), nullptr);
    EXPECT_EQ(failed.error().handler_error()->message, "db down");
    EXPECT_TRUE(std::holds_alternative<FinalizerError<TestError>::ApplyFailed>(failed.error().cause()));
    EXPECT_EQ(seen, (std::vector{FinalizerEventKind::apply, FinalizerEventKind::apply}));
}

TEST_F(FinalizerStep, a_deleted_object_is_cleaned_up_and_released_only_when_cleanup_succeeds) {
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("a", {kFinalizer})));
    request_deletion("a");

    // A failed cleanup returns before the removal patch is built, so the finalizer stays and keeps
    // the object in the server for another attempt.
    auto failed = step(stored("a"), std::unexpected(TestError{"cannot drop"}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<FinalizerError<TestError>::CleanupFailed>(failed.error().cause()));
    EXPECT_EQ(finalizers_of(stored("a")), (std::vector<std::string>{kFinalizer})) << "kept while cleanup fails";

    // The second attempt calls the handler again from the start, which is why `seen` ends with two
    // cleanups: a cleanup has to tolerate being repeated. The finalizer is at position 0, so the
    // patch tests and then removes "/metadata/finalizers/0".
    auto done = step(stored("a"), Action::await_change());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, Action::await_change());
    EXPECT_FALSE(server.get(kBouncers, "tenants", "a")) << "the last finalizer went, so did the object";
    EXPECT_EQ(seen, (std::vector{FinalizerEventKind::cleanup, FinalizerEventKind::cleanup}));
}

TEST_F(FinalizerStep, a_deleted_object_without_the_finalizer_and_an_unnamed_one_call_nothing) {
    // The foreign finalizer keeps the object readable after the delete, while ours is absent,
    // which is the state where the step has nothing to do.
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("a", {"x/other"})));
    request_deletion("a");
    auto result = step(stored("a"), Action::requeue(1s));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Action::await_change());

    // This object is never put on the server. The name is checked before anything else, so the
    // step refuses it without a request or a handler call.
    json::object unnamed = bouncer("b");
    unnamed["metadata"].as_object().erase("name");
    auto refused = step(unnamed, Action::requeue(1s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "object has no name");
    EXPECT_TRUE(seen.empty());
}

// --- the controller loop ---------------------------------------------------------

namespace {

// The mutex is needed because passes add entries on the controller's thread while the test thread
// polls count().
struct PassLog {
    std::mutex mutex;
    std::vector<std::string> events;  // "apply a", "cleanup a"
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::size_t count(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), e);
    }
};

// Takes its arguments by value so that they live in the coroutine's frame; `name` refers into the
// object that `event` keeps alive. The entry is logged before the step sends its removal patch, so
// "cleanup a" can be seen while the object still exists.
asio::awaitable<std::expected<Action, TestError>> on_event(std::shared_ptr<PassLog> log, Action after_apply,
                                                           FinalizerEvent event) {
    const auto& name = event.object->at("metadata").at("name").as_string();
    const bool apply = event.kind == FinalizerEventKind::apply;
    log->add(std::string(apply ? "apply " : "cleanup ") + std::string(name));
    co_return apply ? after_apply : Action::await_change();
}

// finalizer() takes the client by reference and suspends, so the client is a by-value parameter
// here and stays in this frame until the step ends. Errors of the step are flattened to text
// because the error policy of this pass takes a TestError.
asio::awaitable<std::expected<Action, TestError>> reconcile_with_finalizer(kube::Client client,
                                                                           std::shared_ptr<PassLog> log,
                                                                           Action after_apply, ObjectPtr object) {
    auto handler = [log, after_apply](FinalizerEvent e) { return on_event(log, after_apply, std::move(e)); };
    auto result = co_await finalizer<TestError>(client, kBouncers, "tenants", kFinalizer, object, handler);
    if (!result) co_return std::unexpected(TestError{result.error().text()});
    co_return *result;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the limit, so a condition that came true during the final sleep still
    // counts.
    return condition();
}

}  // namespace

// From start() until TearDown() `io` runs on a second thread, so tests here talk to the server
// directly or through a client with an io_context of its own.
class ControllerLoop : public ApiServerTest {
protected:
    void start(Action after_apply) {
        auto log_ = passes;
        auto c = *client;
        // The lambda captures copies instead of `this`, so a pass doesn't depend on the fixture's
        // members. Any failed step is tried again after 1 s.
        Pass pass = make_pass<TestError>(
            [c, log_, after_apply](ObjectPtr o) {
                return reconcile_with_finalizer(c, log_, after_apply, std::move(o));
            },
            [](ObjectPtr, const TestError&) { return Action::requeue(1s); });
        ControllerOptions options;
        options.ns = "tenants";
        // Spawned before the thread starts, because run() returns at once when the io_context has
        // no work.
        task = platform::async::spawn(io.get_executor(), run_controller(*client, kBouncers, options, pass));
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The thread isn't joinable if start() was never reached. Otherwise abort has to come
        // first: join() waits for io.run(), which goes on as long as the controller does, and
        // destroying a joinable thread would terminate the process.
        if (thread.joinable()) {
            task.abort();
            thread.join();
        }
    }
    // A DELETE as another client sends it, while the controller's io_context runs.
    void delete_through_api(const std::string& name) {
        // A separate io_context lets this thread wait for the answer in side.run() without
        // touching the one the controller runs on.
        asio::io_context side;
        auto cfg = server.client_config();
        kube::Config config;
        config.server = cfg.server;
        config.ca_pem = cfg.ca_pem;
        config.token = cfg.token;
        kube::Client other(side.get_executor(), config);
        std::optional<std::expected<json::object, kube::Error>> answer;
        asio::co_spawn(side, other.remove(kBouncers, "tenants", name),
                       [&](std::exception_ptr, std::expected<json::object, kube::Error> r) { answer = std::move(r); });
        side.run();
        ASSERT_TRUE(answer && *answer) << (answer ? answer->error().text() : "no answer");
    }
    std::shared_ptr<PassLog> passes = std::make_shared<PassLog>();
    platform::async::Task task;
    std::thread thread;
};

TEST_F(ControllerLoop, adds_the_finalizer_applies_ignores_status_writes_and_cleans_up_on_deletion) {
    // Put without the finalizer, so it takes two passes to reach one "apply a": the first only
    // adds the finalizer and logs nothing, and the change it makes brings the second.
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("a")));
    start(Action::await_change());

    ASSERT_TRUE(eventually([&] { return passes->count("apply a") == 1; }));
    EXPECT_EQ(finalizers_of(stored("a")), (std::vector<std::string>{kFinalizer}));

    // A status write alone starts no pass.
    json::object with_status = stored("a");
    with_status["status"] = json::object{{"conditions", json::array{}}};
    ASSERT_TRUE(server.put(kBouncers, "tenants", with_status));
    // That nothing happens can't be polled for, so the test waits a fixed time in which an
    // unwanted pass would show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(passes->count("apply a"), 1u);

    // A spec change does.
    json::object changed = stored("a");
    changed["spec"].as_object()["hostname"] = "b.irc.example";
    ASSERT_TRUE(server.put(kBouncers, "tenants", changed));
    ASSERT_TRUE(eventually([&] { return passes->count("apply a") == 2; }));

    // Deletion: cleanup, then the finalizer goes and the object with it.
    delete_through_api("a");
    ASSERT_TRUE(eventually([&] { return passes->count("cleanup a") == 1; }));
    // Polled separately because the log entry comes before the patch that removes the finalizer.
    ASSERT_TRUE(eventually([&] { return !server.get(kBouncers, "tenants", "a"); }));
}

// The finalizer is there from the start and nobody edits the object, so the second apply can come
// only from the requeue. The check is for at least 2, since each apply asks for another second and
// the count keeps rising.
TEST_F(ControllerLoop, asks_again_after_the_requested_delay) {
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("a", {kFinalizer})));
    start(Action::requeue(1s));
    ASSERT_TRUE(eventually([&] { return passes->count("apply a") == 1; }));
    EXPECT_EQ(passes->count("apply a"), 1u);
    ASSERT_TRUE(eventually([&] { return passes->count("apply a") >= 2; }, 4000ms));
}

TEST_F(ControllerLoop, goes_on_watching_after_the_server_ends_the_watch_or_forgets_history) {
    start(Action::await_change());
    // Waits for an open watch, as otherwise end_watches() could run before there is one to end.
    // History is compacted first, so the controller can't reconnect in between while the old
    // history is still there.
    ASSERT_TRUE(eventually([&] { return server.open_watches() == 1; }));
    server.compact_history();
    server.end_watches();
    ASSERT_TRUE(server.put(kBouncers, "tenants", bouncer("late", {kFinalizer})));
    ASSERT_TRUE(eventually([&] { return passes->count("apply late") == 1; }));
}
