// The client against the in-memory API server, over verified TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <random>

#include "platform/http/tests/test_certs.hpp"
#include "platform/kube/client.hpp"
#include "testing/kube/fake_api_server.hpp"
#include "testing/support/run.hpp"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::kube::FakeApiServer;
using testing_support::kube::Fault;
namespace json = boost::json;
namespace fs = std::filesystem;

using testing_support::run_until_idle;

// Walks nested objects key by key and gives the value at the end of the path as text. A string
// comes back bare and anything else as serialized JSON, so a finalizers array reads as ["keep"]. A
// key that is not there gives "<missing>" instead of an exception, so a failed lookup shows up in
// the output of the comparison.
std::string at(const json::object& o, std::initializer_list<std::string_view> path) {
    const json::value* v = nullptr;
    const json::object* cur = &o;
    for (auto key : path) {
        // The value found in the round before was not an object, so there is nothing to look the
        // next key up in.
        if (cur == nullptr) return "<missing>";
        auto it = cur->find(key);
        if (it == cur->end()) return "<missing>";
        v = &it->value();
        // Null for anything but an object. That is fine after the last key, and the check at the
        // top of the loop catches it if another key follows.
        cur = v->if_object();
    }
    if (v == nullptr) return "<missing>";
    return v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
}

// With a short interval, periodic bookmarks can fall among the changes of the watch test, which
// therefore has to cope with any number of them.
testing_support::kube::ServerOptions fast_bookmarks() {
    testing_support::kube::ServerOptions options;
    options.bookmark_interval = 200ms;
    return options;
}

// Gives each test its own server, io_context and client. Members are destroyed in reverse order,
// so the client goes before the io_context whose executor it was given, and the server goes last.
// Keep the declarations in this order.
struct KubeFake : ::testing::Test {
    FakeApiServer server{fast_bookmarks()};
    asio::io_context io;
    // Empty until SetUp, because the client's config is taken from the server once it has started.
    std::optional<Client> client;

    // The server must start before config() is called. A failed ASSERT here makes GoogleTest skip
    // the test body, which is why the tests use client without checking it.
    void SetUp() override {
        auto started = server.start();
        ASSERT_TRUE(started) << started.error().message;
        auto made = Client::create(io.get_executor(), config());
        ASSERT_TRUE(made) << made.error().message;
        client = std::move(*made);
    }

    // Returned by value, so a test can replace the CA or the token in its copy without touching
    // the fixture's client.
    Config config() const {
        auto fake = server.client_config();
        Config config;
        config.server = fake.server;
        config.ca_pem = fake.ca_pem;
        config.token = fake.token;
        config.timeout = 5s;
        return config;
    }

    // Runs the fixture's io_context for one awaitable and hands back its result, so a test body
    // can stay an ordinary function. Code that is already a coroutine on that io_context, as in
    // the watch test, uses co_await instead.
    template <class T>
    T await(asio::awaitable<T> work) {
        return run_until_idle(io, std::move(work));
    }
};

// Server-side apply records which manager set a field. Using one name throughout is what lets a
// second apply of the same secret count as an update by the owner.
const std::string field_manager = "bouncer-operator";

// The value must already be base64, as Kubernetes requires under a Secret's data. The namespace is
// written into the metadata as well, so a secret meant for another namespace needs the third
// argument.
json::object secret(std::string_view name, std::string_view base64_value, std::string_view ns = "team-a") {
    return json::object{{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", name}, {"namespace", ns}}},
                        {"data", {{"password", base64_value}}}};
}

// Looks at the same absent secret through both calls: get turns it into a 404 error, while get_opt
// succeeds with an empty optional. Hence the result and the optional inside it are checked
// separately.
TEST_F(KubeFake, reading_a_missing_object_fails_with_the_servers_message_and_get_opt_is_empty) {
    auto missing = await(client->get(kinds::secret, "team-a", "a-db"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().reason, "NotFound");
    EXPECT_EQ(missing.error().text(), "secrets \"a-db\" not found");

    auto absent = await(client->get_opt(kinds::secret, "team-a", "a-db"));
    ASSERT_TRUE(absent) << absent.error().message;
    EXPECT_FALSE(absent->has_value());

    // Stored directly in the server, so the reads are tested without relying on the client's own
    // writes.
    ASSERT_TRUE(server.put(kinds::secret, "team-a", secret("a-db", "cHc=")));
    auto present = await(client->get_opt(kinds::secret, "team-a", "a-db"));
    ASSERT_TRUE(present) << present.error().message;
    ASSERT_TRUE(present->has_value());
    // The first dereference opens the result, the second the optional that get_opt puts in it.
    EXPECT_EQ(at(**present, {"metadata", "name"}), "a-db");
}

// Three applies to one secret: the first creates it, the second by the same manager changes it,
// and the third by another manager without force has to fail.
TEST_F(KubeFake, apply_creates_then_updates_and_sends_exactly_the_apply_request) {
    auto created = await(client->apply(kinds::secret, "team-a", "a-db", secret("a-db", "b25l"), field_manager));
    ASSERT_TRUE(created) << created.error().message;
    // Kept only to be compared for inequality after the second apply. Resource versions are opaque
    // strings, so no order between them is assumed.
    const std::string first_rv = at(*created, {"metadata", "resourceVersion"});

    // Exactly one request means that apply sends its patch without reading the object first.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, "/api/v1/namespaces/team-a/secrets/a-db");
    // This content type is what makes a PATCH a server-side apply. A JSON body fits it, since JSON
    // can be read as YAML.
    EXPECT_EQ(requests[0].content_type, "application/apply-patch+yaml");
    EXPECT_EQ(requests[0].param("fieldManager"), field_manager);
    EXPECT_EQ(requests[0].param("force"), "true");
    // Parsed before comparing, so the order of keys and the spacing in the body do not matter.
    EXPECT_EQ(json::parse(requests[0].body), json::value(secret("a-db", "b25l")));

    auto updated = await(client->apply(kinds::secret, "team-a", "a-db", secret("a-db", "dHdv"), field_manager));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_NE(at(*updated, {"metadata", "resourceVersion"}), first_rv);
    auto stored = server.get(kinds::secret, "team-a", "a-db");
    ASSERT_TRUE(stored);
    EXPECT_EQ(at(*stored, {"data", "password"}), "dHdv");

    // Without force another manager's fields are a conflict, reported as such.
    json::object other = secret("a-db", "dGhyZWU=");
    // The password belongs to field_manager after the two applies above, so a different value from
    // "someone-else" collides with it. The final argument switches force off.
    auto conflict = await(client->apply(kinds::secret, "team-a", "a-db", other, "someone-else", false));
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().is_conflict()) << conflict.error().status << " " << conflict.error().message;
    // Without force the parameter is left out of the query, not sent as "false".
    EXPECT_FALSE(server.requests().back().param("force").has_value());
}

// The applied body changes the spec as well as the status. Only the status may reach the stored
// object, so the hostname has to stay "alice.example".
TEST_F(KubeFake, apply_to_the_status_subresource_changes_only_the_status) {
    json::object bouncer{{"apiVersion", "chat.velmora/v1alpha1"},
                         {"kind", "SojuBouncer"},
                         {"metadata", {{"name", "alice"}, {"namespace", "team-a"}}},
                         {"spec", {{"hostname", "alice.example"}}}};
    ASSERT_TRUE(server.put(kinds::soju_bouncer, "team-a", bouncer));
    json::object status{{"apiVersion", "chat.velmora/v1alpha1"},
                        {"kind", "SojuBouncer"},
                        {"metadata", {{"name", "alice"}}},
                        {"spec", {{"hostname", "changed.example"}}},
                        {"status", {{"conditions", json::array{{{"type", "Ready"}, {"status", "True"}}}}}}};
    auto applied = await(client->apply_status(kinds::soju_bouncer, "team-a", "alice", status, field_manager));
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(server.requests().back().path, "/apis/chat.velmora/v1alpha1/namespaces/team-a/sojubouncers/alice/status");
    auto stored = server.get(kinds::soju_bouncer, "team-a", "alice");
    ASSERT_TRUE(stored);
    EXPECT_EQ(at(*stored, {"spec", "hostname"}), "alice.example");
    // The conditions are an array, so at() returns JSON text and the type is looked for with its
    // quotes.
    EXPECT_THAT(at(*stored, {"status", "conditions"}), HasSubstr("\"Ready\""));
}

// A JSON patch takes effect as a whole or not at all. The same append is sent twice, first behind
// a test that does not match the stored object and then behind one that does.
TEST_F(KubeFake, a_json_patch_whose_test_fails_changes_nothing) {
    json::object bouncer{{"apiVersion", "chat.velmora/v1alpha1"},
                         {"kind", "SojuBouncer"},
                         {"metadata", {{"name", "bob"}, {"namespace", "team-a"}, {"finalizers", json::array{"keep"}}}},
                         {"spec", {{"hostname", "bob.example"}}}};
    ASSERT_TRUE(server.put(kinds::soju_bouncer, "team-a", bouncer));

    // The stored finalizers are ["keep"], but this patch expects ["other"]. Its first operation
    // fails, so the append after it must not happen either.
    auto stale = json::parse(R"([{"op":"test","path":"/metadata/finalizers","value":["other"]},
                               {"op":"add","path":"/metadata/finalizers/-","value":"mine"}])")
                     .as_array();
    auto refused = await(client->json_patch(kinds::soju_bouncer, "team-a", "bob", stale));
    ASSERT_FALSE(refused);
    // Any 4xx is accepted, so the test does not depend on which code the server picks for a failed
    // test operation.
    EXPECT_GE(refused.error().status, 400);
    EXPECT_LT(refused.error().status, 500);
    EXPECT_FALSE(refused.error().text().empty());
    EXPECT_EQ(at(*server.get(kinds::soju_bouncer, "team-a", "bob"), {"metadata", "finalizers"}), R"(["keep"])");
    EXPECT_EQ(server.requests().back().content_type, "application/json-patch+json");

    // Now the expected value matches. The "-" at the end of the path means the position after the
    // last element, which gives ["keep","mine"].
    auto fresh = json::parse(R"([{"op":"test","path":"/metadata/finalizers","value":["keep"]},
                               {"op":"add","path":"/metadata/finalizers/-","value":"mine"}])")
                     .as_array();
    auto patched = await(client->json_patch(kinds::soju_bouncer, "team-a", "bob", fresh));
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ(at(*patched, {"metadata", "finalizers"}), R"(["keep","mine"])");

    // A merge patch names only what changes. The object had no labels, so the labels object is
    // created along with its entry.
    auto merged = await(client->merge_patch(kinds::soju_bouncer, "team-a", "bob",
                                            json::parse(R"({"metadata":{"labels":{"tier":"free"}}})")));
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(at(*merged, {"metadata", "labels", "tier"}), "free");
    EXPECT_EQ(server.requests().back().content_type, "application/merge-patch+json");
}

// Two secrets are created in team-a, one of them with a finalizer, and one is put in team-b. The
// counts then tell a list of one namespace (2) from a list of all of them (3).
TEST_F(KubeFake, create_list_and_remove_with_a_finalizer) {
    json::object held = secret("held", "eA==");
    held["metadata"].as_object()["finalizers"] = json::array{"example.org/hold"};
    ASSERT_TRUE(await(client->create(kinds::secret, "team-a", held)));
    ASSERT_TRUE(await(client->create(kinds::secret, "team-a", secret("plain", "eQ=="))));
    ASSERT_TRUE(server.put(kinds::secret, "team-b", secret("elsewhere", "eg==", "team-b")));

    auto in_ns = await(client->list(kinds::secret, "team-a"));
    ASSERT_TRUE(in_ns) << in_ns.error().message;
    EXPECT_EQ(in_ns->items.size(), 2u);
    EXPECT_FALSE(in_ns->resource_version.empty());
    // For a list, an empty namespace means every namespace, and the path loses its
    // "namespaces/..." part.
    auto everywhere = await(client->list(kinds::secret, ""));
    ASSERT_TRUE(everywhere);
    EXPECT_EQ(everywhere->items.size(), 3u);
    EXPECT_EQ(server.requests().back().path, "/api/v1/secrets");

    // Deleting an object that has finalizers only marks it with a deletionTimestamp, and the call
    // still succeeds. Success of remove therefore does not mean that the object is gone.
    auto removed = await(client->remove(kinds::secret, "team-a", "held"));
    ASSERT_TRUE(removed) << removed.error().message;
    auto still = server.get(kinds::secret, "team-a", "held");
    ASSERT_TRUE(still);  // the finalizer keeps it
    EXPECT_NE(at(*still, {"metadata", "deletionTimestamp"}), "<missing>");
    ASSERT_TRUE(await(client->remove(kinds::secret, "team-a", "plain")));
    EXPECT_FALSE(server.get(kinds::secret, "team-a", "plain"));
}

// Plays a whole watch in one coroutine and notes each step as a string, so a single comparison at
// the end checks both content and order. A step that goes wrong leaves a different entry in the
// list.
TEST_F(KubeFake, watch_yields_events_and_reports_an_expired_version_as_gone) {
    auto listed = await(client->list(kinds::secret, "team-a"));
    ASSERT_TRUE(listed) << listed.error().message;

    // ASSERT macros contain a plain return, which a coroutine cannot have, so failures go into the
    // list. The captures live in the temporary lambda, which lasts until the end of this
    // statement. That is long enough only because await runs the coroutine to completion here; an
    // awaitable kept for later would read dead captures.
    auto seen = await([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // Starting from the version of the list leaves no gap: whatever changes after the list is
        // delivered by the watch.
        auto watch = co_await client->watch(kinds::secret, "team-a", listed->resource_version);
        if (!watch) co_return std::vector<std::string>{"watch: " + watch.error().message};
        // Read while the watch is still the client's latest request.
        const auto req = server.requests().back();
        out.push_back("query watch=" + req.param("watch").value_or("") +
                      " bookmarks=" + req.param("allowWatchBookmarks").value_or("") +
                      " rv=" + (req.param("resourceVersion") == listed->resource_version ? "list" : "other"));

        (void)server.put(kinds::secret, "team-a", secret("w", "MQ=="));
        (void)server.put(kinds::secret, "team-a", secret("w", "Mg=="));
        // Sent before the delete, so the check for at least one bookmark does not depend on the
        // timer.
        server.send_bookmark();
        (void)server.remove(kinds::secret, "team-a", "w");
        // Bookmarks also come on their own every few hundred milliseconds, so they are
        // counted apart from the changes.
        int bookmarks = 0;
        // The query line and three changes make four entries. A complaint about a bookmark counts
        // too, which ends the loop early and fails the comparison.
        while (out.size() < 4) {
            auto ev = co_await watch->next();
            // A failed result is an error, while a successful result holding no event is the end
            // of the stream.
            if (!ev || !*ev) {
                out.push_back(ev ? "ended early" : "error: " + ev.error().message);
                co_return out;
            }
            if ((*ev)->type == WatchEventType::bookmark) {
                ++bookmarks;
                // The watch must take over the version a bookmark carries, since that is the point
                // from which a later watch resumes.
                if (at((*ev)->object, {"metadata", "resourceVersion"}) != watch->resource_version()) {
                    out.push_back("bookmark version not taken");
                }
                continue;
            }
            // Indexed by the numeric value of the event type, so the order here has to follow the
            // enum's.
            static constexpr const char* names[] = {"added", "modified", "deleted", "bookmark"};
            out.push_back(std::string(names[static_cast<int>((*ev)->type)]) + " " +
                          at((*ev)->object, {"metadata", "name"}));
        }
        // Saved as the place to resume from, once the stream has ended.
        const std::string last_rv = watch->resource_version();
        server.end_watches();
        // A bookmark may still be waiting ahead of the end of the stream. It is skipped, and the
        // first thing that is not a bookmark decides the entry.
        for (;;) {
            auto end = co_await watch->next();
            if (end && *end && (*end)->type == WatchEventType::bookmark) continue;
            out.push_back(end && !*end ? "end" : "no end");
            break;
        }
        if (bookmarks == 0) out.push_back("no bookmark");

        // Watching on from the last version works; once history is gone, it is 410.
        auto again = co_await client->watch(kinds::secret, "team-a", last_rv);
        out.push_back(again ? "rewatched" : "rewatch failed: " + again.error().message);
        // The listed version is older than the three changes above. With the history dropped, the
        // server can no longer replay them from there.
        server.compact_history();
        auto expired = co_await client->watch(kinds::secret, "team-a", listed->resource_version);
        if (expired) {
            // The server may say it in the stream instead of the answer.
            auto ev = co_await expired->next();
            out.push_back(!ev && ev.error().is_gone() ? "gone" : "not gone");
        } else {
            out.push_back(expired.error().is_gone() ? "gone" : "not gone: " + expired.error().message);
        }
        co_return out;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"query watch=1 bookmarks=true rv=list", "added w", "modified w",
                                              "deleted w", "end", "rewatched", "gone"}));
}

// Sends the same apply once for each fault and expects the injected status and message back
// unchanged.
TEST_F(KubeFake, injected_failures_reach_the_caller_with_status_reason_and_message) {
    struct Case {
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {500, "etcdserver: request timed out"},
        {403, "secrets \"a-db\" is forbidden: no"},
        {429, "too many requests"},
        {409, "Operation cannot be fulfilled"},
    };
    for (const auto& c : cases) {
        Fault fault;
        fault.method = "PATCH";
        fault.path = "/api/v1/namespaces/team-a/secrets/a-db";
        fault.status = c.status;
        fault.message = c.message;
        // Injected just before the call it is meant for, so one fault at most is pending in any
        // round.
        server.inject_fault(fault);
        auto got = await(client->apply(kinds::secret, "team-a", "a-db", secret("a-db", "cA=="), field_manager));
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(got.error().text(), c.message);
        // The case sets no reason, so the test asks only that there is one, not which.
        EXPECT_FALSE(got.error().reason.empty()) << c.status;
    }
    // Faults were used up one each: the next apply goes through.
    EXPECT_TRUE(await(client->apply(kinds::secret, "team-a", "a-db", secret("a-db", "cA=="), field_manager)));
}

// Tries two configurations that do not trust the server's certificate: one with an unrelated CA,
// one with no CA given, which leaves the system's trust store.
TEST_F(KubeFake, the_server_certificate_is_verified_against_the_configured_ca) {
    auto other_ca = platform::http::test_support::make_ca("some other ca");
    auto wrong = config();
    wrong.ca_pem = other_ca.ca.cert_pem;
    auto system_trust = config();
    system_trust.ca_pem.reset();
    for (const auto& cfg : {wrong, system_trust}) {
        auto c = Client::create(io.get_executor(), cfg);
        // Creating the client succeeds, because the CA itself is well formed. The mismatch shows
        // only in the TLS handshake of the first call.
        ASSERT_TRUE(c);
        auto got = await(c->get(kinds::secret, "team-a", "a-db"));
        ASSERT_FALSE(got);
        // Status 0 stands for a failure without any HTTP answer.
        EXPECT_EQ(got.error().status, 0);
        EXPECT_THAT(got.error().text(), HasSubstr("certificate verify failed"));
    }
    // The handshake fails before a request goes out, so the server has recorded nothing.
    EXPECT_TRUE(server.requests().empty());
}

// One client lives through a token change on the server. It has to fail while the file still holds
// the old token and work again once the file is replaced, without being rebuilt.
TEST_F(KubeFake, a_rotated_token_file_is_read_again) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kube-token-" + std::to_string(rd()));
    fs::create_directories(dir);
    // The file ends in a newline, which must not become part of the token the client sends.
    auto write_token = [&](const std::string& token) {
        // As the kubelet does: a new file swapped in by rename.
        std::ofstream(dir / "token.new") << token << "\n";
        fs::rename(dir / "token.new", dir / "token");
    };
    write_token(server.token());
    auto cfg = config();
    // The inline token is removed so that the file is the only source of credentials.
    cfg.token.reset();
    cfg.token_file = dir / "token";
    auto c = Client::create(io.get_executor(), cfg);
    ASSERT_TRUE(c);
    EXPECT_TRUE(await(c->get_opt(kinds::secret, "team-a", "x")));

    // Only the server knows the new token at this point, so the client's call must come back as
    // 401.
    server.set_token("rotated-token");
    auto stale = await(c->get_opt(kinds::secret, "team-a", "x"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().status, 401);

    write_token("rotated-token");
    auto fresh = await(c->get_opt(kinds::secret, "team-a", "x"));
    EXPECT_TRUE(fresh) << fresh.error().message;
    fs::remove_all(dir);
}

// Takes the way from a kubeconfig on disk to a working client. The secret does not exist, but
// get_opt counts that as success, so the last check is only about reaching the server.
TEST_F(KubeFake, a_kubeconfig_for_the_server_is_read_and_reaches_it) {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kube-kubeconfig-" + std::to_string(rd()));
    fs::create_directories(dir);
    ASSERT_TRUE(server.write_kubeconfig(dir / "config", "team-a"));
    auto cfg = config_from_kubeconfig_file(dir / "config");
    // Removed before the result is checked, so a failure leaves nothing behind. It also means that
    // the client below has to work from the config alone, without the file.
    fs::remove_all(dir);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->default_namespace, "team-a");
    auto c = Client::create(io.get_executor(), *cfg);
    ASSERT_TRUE(c) << c.error().message;
    auto got = await(c->get_opt(kinds::secret, c->default_namespace(), "a-db"));
    EXPECT_TRUE(got) << got.error().message;
}

// Runs 32 coroutines on four threads, each applying a secret and reading it back through a copy of
// one client.
TEST_F(KubeFake, concurrent_calls_from_several_threads_share_one_client) {
    // The test needs a client of its own here, because the fixture's client is tied to io and not
    // to this pool.
    asio::thread_pool pool(4);
    auto made = Client::create(pool.get_executor(), config());
    ASSERT_TRUE(made);
    Client shared = *made;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 32; ++i) {
        // co_spawn keeps the lambda alive while its coroutine runs, so the captured client and
        // index stay valid. They are captured by value, since i changes with each round.
        results.push_back(asio::co_spawn(
            pool,
            [shared, i]() -> asio::awaitable<std::string> {
                // A name for each coroutine keeps the applies from touching the same object.
                std::string name = "s" + std::to_string(i);
                auto applied =
                    co_await shared.apply(kinds::secret, "team-a", name, secret(name, "eA=="), field_manager);
                if (!applied) co_return "apply " + name + ": " + applied.error().message;
                auto got = co_await shared.get(kinds::secret, "team-a", name);
                if (!got) co_return "get " + name + ": " + got.error().message;
                co_return "";
            },
            asio::use_future));
    }
    // get() waits for its coroutine and rethrows what it threw. An empty string means success, and
    // anything else names the call that failed.
    for (auto& r : results) EXPECT_EQ(r.get(), "");
    pool.join();
    EXPECT_EQ(server.list(kinds::secret, "team-a").size(), 32u);
}

}  // namespace
}  // namespace platform::kube
