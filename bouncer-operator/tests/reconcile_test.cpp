// The reconcile entry, the cleanup and the whole operator under the controller runtime,
// against the in-memory API server and the real PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "bouncer-operator/src/controller.hpp"
#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "bouncer-operator/tests/pass_support.hpp"
#include "bouncer-operator/tests/support.hpp"
#include "platform/async/task.hpp"
#include "platform/kube/runtime/controller.hpp"
#include "platform/log/log.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"

namespace bouncer {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace kube = platform::kube;
namespace log = platform::log;
namespace pg = platform::pg;
namespace runtime = platform::kube::runtime;
using namespace std::chrono_literals;

// Tests the operator's reconcile functions at two levels. Reconcile runs one pass at a time on an
// object handed to it, so a test decides which snapshot the pass sees and can compare the
// requests, log events and database state it leaves. Operator puts the same functions under the
// controller runtime on a thread of its own and waits for results by polling. Bouncers stored
// through put are noted in made_, from which the base fixture drops their tenants at the end.
// Where a test counts requests after seeding, it clears the server's record first.
constexpr std::string_view NS = "tenants";
const std::string BOUNCER_PATH = "/apis/chat.velmora/v1alpha1/namespaces/tenants/sojubouncers/";
// Must stay below BOUNCER_PATH, which it is built from: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string STATUS_WRITE = "PATCH " + BOUNCER_PATH;  // + name + "/status"

// The smallest spec these tests apply with success: hostname alone. Without finalizers the key is
// left out altogether, as in an object a client has just created.
json::object bouncer_json(std::string_view name, std::vector<std::string> finalizers = {}) {
    json::object metadata{{"name", name}, {"namespace", NS}};
    if (!finalizers.empty()) {
        json::array list;
        for (auto& f : finalizers) list.emplace_back(f);
        metadata["finalizers"] = std::move(list);
    }
    return json::object{{"apiVersion", API_VERSION},
                        {"kind", KIND},
                        {"metadata", std::move(metadata)},
                        {"spec", json::object{{"hostname", "irc.example.org"}}}};
}

// Keeps the order of the list; an object without the key gives an empty vector, the same as an
// empty list.
std::vector<std::string> finalizers_of(const json::object& object) {
    std::vector<std::string> out;
    if (auto* list = object.at("metadata").as_object().if_contains("finalizers"))
        for (const auto& f : list->as_array()) out.emplace_back(f.as_string());
    return out;
}

// Gives nullopt alike for no status, no conditions and no Ready entry, so a test can assert that
// nothing has been reported yet.
std::optional<json::object> ready_condition(const json::object& object) {
    auto* status = object.if_contains("status");
    if (!status) return std::nullopt;
    auto* conditions = status->as_object().if_contains("conditions");
    if (!conditions) return std::nullopt;
    for (const auto& c : conditions->as_array())
        if (c.as_object().at("type") == "Ready") return c.as_object();
    return std::nullopt;
}

// A row count the administrator sees, over a connection of its own, so that it can be
// asked from any thread.
std::string admin_count(std::string_view sql, std::string_view arg) {
    asio::io_context io;
    return test::run(io, [&]() -> asio::awaitable<std::string> {
        auto admin = co_await pg::Connection::connect(io.get_executor(), test::pg_uri());
        if (!admin) co_return "<no connection>";
        auto row = co_await (*admin)->query_opt(sql, pg::params(std::string(arg)));
        // `row` has two layers: the query may have failed, or it may have returned no row. Either
        // gives an error text instead of a number, so a failure cannot match an expected "0".
        co_return row&&* row ? (*row)->get(0).value_or("<null>") : "<error>";
    }());
}

std::string tenant_databases(std::string_view name) {
    // The database name comes from the bouncer's name alone, without its namespace, so bouncers of
    // the same name in two namespaces map to one database.
    return admin_count("SELECT count(*) FROM pg_database WHERE datname = $1", tenant_names(name).database);
}
std::string tenant_roles(std::string_view name) {
    return admin_count("SELECT count(*) FROM pg_roles WHERE rolname = $1", tenant_names(name).role);
}

// A pool whose server never answers.
pg::Pool unreachable_pool(asio::io_context& io) {
    // Nothing is expected to listen on port 1 of the loopback address, so taking a connection
    // fails. The two timeouts keep that failure within a few seconds should the attempt hang
    // instead.
    return pg::Pool::create(io.get_executor(), "postgresql://postgres@127.0.0.1:1/postgres?connect_timeout=2",
                            {.max_size = 1, .acquire_timeout = 3s});
}

class Reconcile : public test::PassTest {
protected:
    void SetUp() override {
        test::PassTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function. Without this
        // check pass_context would go on to use a client that was never made.
        if (IsSkipped() || HasFatalFailure()) return;
        ctx_ = std::make_shared<const Context>(pass_context());
    }

    json::object put(json::object object) {
        const auto& meta = object.at("metadata").as_object();
        // Noted before the object is stored, so the tenant is dropped at the end however the test
        // leaves. `meta` refers into `object`, so the strings have to be copied before the move
        // below.
        made_.push_back({std::string(meta.at("namespace").as_string()), std::string(meta.at("name").as_string())});
        auto stored = server_.put(kube::kinds::soju_bouncer, NS, std::move(object));
        if (!stored) throw std::runtime_error("seeding failed: " + stored.error().message);
        // The object as the server holds it, not as it was passed in. Handing this to pass mimics
        // the snapshot a watch would deliver.
        return *stored;
    }

    std::optional<json::object> stored(std::string_view name) const {
        return server_.get(kube::kinds::soju_bouncer, NS, name);
    }

    // Starts the deletion as a client would: with finalizers the object stays, marked.
    json::object request_deletion(std::string_view name) {
        // This goes through the client and so appears among the recorded requests; tests that
        // count requests clear them afterwards.
        auto removed = test::run(io_, client().remove(kube::kinds::soju_bouncer, NS, name));
        if (!removed) throw std::runtime_error("delete failed: " + removed.error().text());
        // An object without finalizers is gone at once and comes back as an empty object.
        return stored(name).value_or(json::object{});
    }

    // Runs one reconcile to its end on this thread, with ctx_ unless another context is given. The
    // default is null because a default argument cannot name a non-static member. The pass gets
    // its own copy of `object`, which may be older than what the server holds.
    std::expected<Action, Error> pass(const json::object& object, std::shared_ptr<const Context> ctx = nullptr) {
        auto ptr = std::make_shared<const json::object>(object);
        return test::run(io_, reconcile(ptr, ctx ? std::move(ctx) : ctx_));
    }

    std::shared_ptr<const Context> with_pool(pg::Pool pool) const {
        // A copy, so that only this pass sees the other pool and later passes still use the
        // working one in ctx_.
        auto copy = std::make_shared<Context>(*ctx_);
        copy->db_pool = std::move(pool);
        return copy;
    }

    std::shared_ptr<const Context> ctx_;
};

TEST_F(Reconcile, an_object_without_a_namespace_is_refused_before_any_request) {
    auto object = bouncer_json("nons");
    object["metadata"].as_object().erase("namespace");
    log::Capture capture;
    auto refused = pass(object);
    ASSERT_FALSE(refused);
    // Errors from the finalizer step come wrapped; this one is raised before that step and arrives
    // bare.
    EXPECT_TRUE(refused.error().is<Error::MissingField>()) << "not wrapped in Finalizer";
    EXPECT_EQ(refused.error().text(), "invalid input: metadata.namespace");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(capture.events().empty());
    // The pool opens connections on demand, so zero open ones show that the database was never
    // approached.
    EXPECT_EQ(ctx_->db_pool.stats().open, 0u);
}

TEST_F(Reconcile, a_new_object_only_gets_the_finalizer) {
    // Another party's finalizer is already there, to show that ours is appended and the existing
    // one kept.
    auto object = put(bouncer_json("fresh", {"example.org/other"}));
    server_.clear_requests();
    auto action = pass(object);
    ASSERT_TRUE(action) << action.error().text();
    // No requeue is needed, because adding the finalizer changes the object and that change brings
    // the next pass.
    EXPECT_EQ(*action, Action::await_change());
    // One write, to the object itself and not to its /status path.
    EXPECT_EQ(writes(), std::vector<std::string>{"PATCH " + BOUNCER_PATH + "fresh"});
    EXPECT_EQ(finalizers_of(*stored("fresh")),
              (std::vector<std::string>{"example.org/other", std::string(FINALIZER_NAME)}));
    EXPECT_FALSE(ready_condition(*stored("fresh")));
    // The tenant has to wait for the finalizer. Were it made first, a deletion in between would
    // remove the object with nothing to trigger the cleanup.
    EXPECT_EQ(tenant_databases("fresh"), "0");

    // The cluster refusing the edit is the step's failure, wrapped whole.
    auto other = put(bouncer_json("refused"));
    // The fault is used up by the next matching request, so it is set after seeding and directly
    // before the pass it is meant for.
    fail_next("PATCH", BOUNCER_PATH + "refused", 403, "sojubouncers \"refused\" is forbidden");
    auto failed = pass(other);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().finalizer_failure());
    EXPECT_TRUE(
        std::holds_alternative<FinalizerFailure::AddFinalizerFailed>(failed.error().finalizer_failure()->cause()));
    EXPECT_EQ(failed.error().text(), "failed to add finalizer: sojubouncers \"refused\" is forbidden");
}

TEST_F(Reconcile, a_live_object_with_the_finalizer_is_applied_and_the_handler_adds_no_status_write) {
    // The finalizer is present from the start, so the first pass goes straight to applying.
    auto object = put(bouncer_json("live", {std::string(FINALIZER_NAME)}));
    server_.clear_requests();
    auto action = pass(object);
    ASSERT_TRUE(action) << action.error().text();
    EXPECT_EQ(*action, Action::requeue(REAPPLY_AFTER));
    auto all = writes();
    // A second status write from the code around the apply pass would make this 2.
    EXPECT_EQ(std::count(all.begin(), all.end(), STATUS_WRITE + "live/status"), 1) << "the apply pass's own";
    EXPECT_EQ(ready_condition(*stored("live"))->at("status"), "True");
    EXPECT_EQ(tenant_databases("live"), "1");
}

TEST_F(Reconcile, a_failed_apply_is_recorded_as_not_ready_with_its_own_text_even_when_that_write_is_refused) {
    // An OAuth2 Secret that does not exist fails the pass after the database Secret.
    const std::string apply_error = "kubernetes api error: secrets \"absent\" not found";
    for (bool refuse_status : {false, true}) {
        SCOPED_TRACE(refuse_status ? "status write refused" : "status write accepted");
        // A name for each round, so that a condition or tenant left by the first cannot satisfy
        // the checks of the second.
        const std::string name = refuse_status ? "status-refused" : "apply-failed";
        auto object = bouncer_json(name, {std::string(FINALIZER_NAME)});
        object["spec"].as_object()["auth"] =
            json::object{{"oauth2_url", "https://id.example.org/t"}, {"secret_ref", "absent"}};
        object = put(std::move(object));
        // Only the status path is hit, so the apply still fails for its own reason and the refusal
        // strikes while that failure is being recorded.
        if (refuse_status) fail_next("PATCH", BOUNCER_PATH + name + "/status", 500, "etcd is unhappy");
        log::Capture capture;

        auto failed = pass(object);
        ASSERT_FALSE(failed);
        // The error has three layers: Finalizer outside, ApplyFailed as its cause, and the Kube
        // error of the handler inside. The outer text is "failed to apply object: " followed by
        // the inner one.
        ASSERT_TRUE(failed.error().is<Error::Finalizer>());
        const auto* failure = failed.error().finalizer_failure();
        EXPECT_TRUE(std::holds_alternative<FinalizerFailure::ApplyFailed>(failure->cause()));
        ASSERT_TRUE(failure->handler_error());
        EXPECT_TRUE(failure->handler_error()->is<Error::Kube>());
        EXPECT_EQ(failure->handler_error()->text(), apply_error);
        // Holds in both rounds: the refused status write must not replace the error that the
        // caller gets to see.
        EXPECT_EQ(failed.error().text(), "failed to apply object: " + apply_error);

        auto condition = ready_condition(*stored(name));
        if (refuse_status) {
            // Shows that the injected fault really struck; otherwise this round would only repeat
            // the first.
            EXPECT_FALSE(condition);
        } else {
            ASSERT_TRUE(condition);
            EXPECT_EQ(condition->at("status"), "False");
            EXPECT_EQ(condition->at("reason"), "Error");
            EXPECT_EQ(condition->at("message"), json::value(apply_error));
        }
        // The entry itself logs nothing about the failure or the refused write.
        for (const auto& e : capture.events()) EXPECT_EQ(e.level, log::Level::info) << e.message;
    }
}

TEST_F(Reconcile, an_unreadable_spec_is_reported_in_the_status_and_does_not_hold_up_deletion) {
    auto object = bouncer_json("nohost", {std::string(FINALIZER_NAME)});
    // Parsing needs hostname, so the pass fails before it has a typed bouncer to work with, yet
    // the status must still be written.
    object["spec"].as_object().erase("hostname");
    object = put(std::move(object));
    auto failed = pass(object);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().finalizer_failure()->handler_error()->text(), "invalid input: spec.hostname");
    EXPECT_EQ(ready_condition(*stored("nohost"))->at("message"), "invalid input: spec.hostname");

    // The object is as unreadable as before. Cleanup must not depend on the spec, or a bouncer
    // with a bad one could never be deleted.
    auto cleaned = pass(request_deletion("nohost"));
    ASSERT_TRUE(cleaned) << cleaned.error().text();
    EXPECT_FALSE(stored("nohost"));
}

TEST_F(Reconcile, deletion_drops_the_tenant_and_releases_the_object_only_once_cleanup_succeeds) {
    auto object = put(bouncer_json("leaving", {std::string(FINALIZER_NAME)}));
    ASSERT_TRUE(pass(object));
    ASSERT_EQ(tenant_databases("leaving"), "1");
    // A snapshot taken after the deletion was requested; its deletionTimestamp is what sends the
    // pass to cleanup instead of apply.
    auto deleting = request_deletion("leaving");
    ASSERT_TRUE(deleting.at("metadata").as_object().contains("deletionTimestamp"));

    // The database server away: the finalizer stays, and nothing is written.
    server_.clear_requests();
    auto failed = pass(deleting, with_pool(unreachable_pool(io_)));
    ASSERT_FALSE(failed);
    const auto* failure = failed.error().finalizer_failure();
    ASSERT_TRUE(failure && failure->handler_error());
    EXPECT_TRUE(std::holds_alternative<FinalizerFailure::CleanupFailed>(failure->cause()));
    // The cause must be the database, so that the kept finalizer below is due to the unreachable
    // pool and not to some other failure.
    EXPECT_TRUE(failure->handler_error()->is<Error::Db>());
    EXPECT_TRUE(writes().empty());
    // While the finalizer stays the server keeps the object, and a later pass can find the tenant
    // that still has to be dropped.
    EXPECT_EQ(finalizers_of(*stored("leaving")), std::vector<std::string>{std::string(FINALIZER_NAME)});
    EXPECT_EQ(tenant_databases("leaving"), "1");

    // The next pass runs the cleanup again; now it succeeds and the object goes.
    log::Capture capture;
    // The same marked object, read afresh and run with the working pool of ctx_.
    auto done = pass(*stored("leaving"));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, Action::await_change());
    // Removing the last finalizer from an object marked for deletion is what makes the server
    // delete it.
    EXPECT_FALSE(stored("leaving"));
    EXPECT_EQ(tenant_databases("leaving"), "0");
    EXPECT_EQ(tenant_roles("leaving"), "0");
    // The whole list is compared, so an extra event or another order fails as well. The capture
    // began after the failed pass, whose events are not in it.
    EXPECT_EQ(capture.events(),
              (std::vector<log::Event>{{log::Level::info, "cleaning up", {{"name", "leaving"}}},
                                       {log::Level::info, "deprovisioned tenant database", {{"name", "leaving"}}}}));
    // The requests were last cleared before the failed pass, so this covers both cleanup passes.
    for (const auto& w : writes()) EXPECT_EQ(w.find("/status"), std::string::npos) << w;
}

TEST_F(Reconcile, a_deleted_object_without_the_finalizer_calls_nothing) {
    // The foreign finalizer keeps the object in place once deletion is requested; without one it
    // would vanish and leave no marked object to pass in.
    put(bouncer_json("gone", {"example.org/other"}));
    auto deleting = request_deletion("gone");
    server_.clear_requests();
    log::Capture capture;
    auto action = pass(deleting);
    ASSERT_TRUE(action) << action.error().text();
    EXPECT_EQ(*action, Action::await_change());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(ctx_->db_pool.stats().open, 0u);
}

TEST_F(Reconcile, each_failed_pass_logs_one_warning_and_is_tried_again_later) {
    auto nons = bouncer_json("nons");
    nons["metadata"].as_object().erase("namespace");
    auto failing = bouncer_json("failing-pass", {std::string(FINALIZER_NAME)});
    failing["spec"].as_object()["auth"] = json::object{{"oauth2_url", "x"}, {"secret_ref", "absent"}};
    failing = put(std::move(failing));
    auto fine = put(bouncer_json("fine", {std::string(FINALIZER_NAME)}));

    // Joins reconcile and error_policy as the controller does. The result is a plain Action: an
    // error is turned into one by error_policy, which also logs it.
    auto whole_pass = runtime::make_pass<Error>(
        [this](runtime::ObjectPtr o) { return reconcile(std::move(o), ctx_); },
        [this](const runtime::ObjectPtr& o, const Error& e) { return error_policy(o, e, *ctx_); });
    struct Case {
        const json::object* object;
        // nullopt means that the pass must not warn at all.
        std::optional<log::Fields> warning;
        Action action;
    };
    const Case cases[] = {
        {&nons, log::Fields{{"name", "nons"}, {"namespace", ""}, {"error", "invalid input: metadata.namespace"}},
         Action::requeue(RETRY_AFTER)},
        {&failing,
         log::Fields{{"name", "failing-pass"},
                     {"namespace", "tenants"},
                     {"error", "failed to apply object: kubernetes api error: secrets \"absent\" not found"}},
         Action::requeue(RETRY_AFTER)},
        {&fine, std::nullopt, Action::requeue(REAPPLY_AFTER)},
    };
    for (const auto& c : cases) {
        // A capture for each case, so that a warning from an earlier one is not counted again.
        log::Capture capture;
        auto action = test::run(io_, whole_pass(std::make_shared<const json::object>(*c.object)));
        // A failed pass yields an action too, which is how it comes to be retried after
        // RETRY_AFTER.
        EXPECT_EQ(action, c.action);
        std::vector<log::Event> warnings;
        // Informational events are allowed; anything from warn upwards counts, so an additional
        // error event would fail the test as well.
        for (const auto& e : capture.events())
            if (e.level >= log::Level::warn) warnings.push_back(e);
        if (!c.warning) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::warn);
        EXPECT_EQ(warnings[0].message, "reconcile failed");
        EXPECT_EQ(warnings[0].fields, *c.warning);
    }
}

// ---------------------------------------------------------------------------------------
// reconcile_cleanup on its own

TEST_F(Reconcile, cleanup_without_a_name_takes_nothing_and_cleanup_of_a_tenant_never_made_succeeds) {
    // Only the name is missing. It must be refused before a connection is taken, since the
    // tenant's names are derived from it.
    SojuBouncer nameless;
    nameless.metadata.namespace_ = std::string(NS);
    log::Capture capture;
    auto refused = test::run(io_, reconcile_cleanup(nameless, *ctx_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid input: metadata.name");
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(ctx_->db_pool.stats().open, 0u);

    SojuBouncer never;
    // Cleanup is repeated until it succeeds, so finding nothing to drop has to count as success.
    never.metadata.name = "never-provisioned";
    never.metadata.namespace_ = std::string(NS);
    auto done = test::run(io_, reconcile_cleanup(never, *ctx_));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, Action::await_change());
    EXPECT_TRUE(server_.requests().empty()) << "cleanup reads and writes no Kubernetes object";
}

TEST_F(Reconcile, cleanup_leaves_the_tenant_of_a_same_named_bouncer_elsewhere) {
    // Same bouncer name, other namespace: both owners lead to the same database and role names,
    // and only the recorded owner tells them apart.
    TenantOwner theirs{"team-b", "shared"};
    // The tenant is made directly and not through put, so it has to be noted by hand to be dropped
    // at the end.
    made_.push_back(theirs);
    auto provisioned = test::run(io_, [&]() -> asio::awaitable<std::expected<void, pg::Error>> {
        auto admin = co_await pg::Connection::connect(io_.get_executor(), test::pg_uri());
        if (!admin) co_return std::unexpected(admin.error());
        co_return co_await provision_tenant_db(**admin, theirs, "TheirPassword1");
    }());
    ASSERT_TRUE(provisioned) << provisioned.error().message;

    SojuBouncer mine;
    mine.metadata.name = "shared";
    mine.metadata.namespace_ = std::string(NS);
    // Cleanup succeeds although it drops nothing. A failure here would keep the finalizer of
    // `mine` in place for as long as the other tenant exists.
    auto done = test::run(io_, reconcile_cleanup(mine, *ctx_));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(tenant_databases("shared"), "1");
    EXPECT_EQ(tenant_roles("shared"), "1");
}

// ---------------------------------------------------------------------------------------
// The whole operator: the runtime watching, reconcile and error_policy as the program
// registers them.

class Operator : public Reconcile {
protected:
    void TearDown() override {
        // The thread exists only if start was called. It has to be joined before the base
        // TearDown, which runs io_ on this thread to drop the tenants.
        if (thread_.joinable()) {
            controller_.abort();
            thread_.join();
        }
        Reconcile::TearDown();
    }

    void start() {
        runtime::ControllerOptions options;
        options.ns = std::string(NS);
        options.max_concurrent = 4;
        // The lambdas hold this shared pointer instead of the fixture, so the context lives as
        // long as the pass that uses it.
        auto ctx = ctx_;
        auto whole_pass = runtime::make_pass<Error>(
            [ctx](runtime::ObjectPtr o) { return reconcile(std::move(o), ctx); },
            [ctx](const runtime::ObjectPtr& o, const Error& e) { return error_policy(o, e, *ctx); });
        // Spawned before the thread starts, because io_.run returns as soon as the context has no
        // work.
        controller_ = platform::async::spawn(
            io_.get_executor(), runtime::run_controller(client(), kube::kinds::soju_bouncer, options, whole_pass));
        // An io_context that has run out of work stays stopped, and run would return at once
        // without this. SetUp or an earlier pass may have left it that way.
        io_.restart();
        thread_ = std::thread([this] { io_.run(); });
    }

    // Polls `done` until it holds or 20 s have passed.
    template <class F>
    bool eventually(F done) {
        // `done` runs on the test's thread while the controller works on the other, so it should
        // ask the server or the database and leave io_ alone.
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One last look after the deadline, for a result that arrived during the final sleep.
        return done();
    }

    std::expected<json::object, kube::Error> remove_from_outside(std::string_view name) {
        // A context and client of its own: request_deletion would drive io_ from this thread while
        // the controller's thread is running it.
        asio::io_context side;
        kube::Config config;
        auto c = server_.client_config();
        config.server = c.server;
        config.ca_pem = c.ca_pem;
        config.token = c.token;
        kube::Client other(side.get_executor(), config);
        return test::run(side, other.remove(kube::kinds::soju_bouncer, NS, name));
    }

    platform::async::Task controller_;
    std::thread thread_;
};

TEST_F(Operator, a_bouncer_is_set_up_ready_and_on_deletion_its_tenant_goes_before_it_does) {
    start();
    // What the web front end writes.
    auto object = bouncer_json("alice");
    object["spec"].as_object()["hostname_cloak"] = "alice.users.example.org";
    object["spec"].as_object()["owner"] = json::object{{"sub", "u-1"}};
    put(std::move(object));

    auto ready = [&] {
        auto b = stored("alice");
        // The bouncer may not be stored or may have no condition yet; both count as not ready.
        auto c = b ? ready_condition(*b) : std::nullopt;
        return c && c->at("status") == "True";
    };
    ASSERT_TRUE(eventually(ready)) << json::serialize(stored("alice").value_or(json::object{}));
    EXPECT_EQ(finalizers_of(*stored("alice")), std::vector<std::string>{std::string(FINALIZER_NAME)});
    EXPECT_TRUE(server_.get("secrets", NS, "alice-db"));
    EXPECT_TRUE(server_.get("secrets", NS, config_secret_name("alice")));
    EXPECT_TRUE(server_.get("deployments", NS, "alice"));
    EXPECT_TRUE(server_.get("services", NS, "alice"));
    EXPECT_EQ(tenant_databases("alice"), "1");
    // The operator's own writes to the object must leave alone the fields that somebody else has
    // set in its spec.
    EXPECT_EQ(stored("alice")->at("spec").at("owner"), (json::object{{"sub", "u-1"}}));

    auto removed = remove_from_outside("alice");
    ASSERT_TRUE(removed) << removed.error().text();
    ASSERT_TRUE(eventually([&] { return !stored("alice"); })) << "the finalizer was never released";
    // Checked without waiting: the object is released only after the tenant has been dropped, so
    // seeing it gone is enough.
    EXPECT_EQ(tenant_databases("alice"), "0");
    EXPECT_EQ(tenant_roles("alice"), "0");
    // The bouncer's own objects go with their owner.
    EXPECT_TRUE(eventually([&] { return !server_.get("deployments", NS, "alice"); }));
}

}  // namespace
}  // namespace bouncer
