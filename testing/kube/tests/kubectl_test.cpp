// The real kubectl against the server, for what a newcomer types. kubectl is found on
// PATH; without it the tests skip, except under CI=true where that is a failure. Each
// test gives kubectl a kubeconfig and a HOME (its cache) of its own, so that it never
// reads or writes the user's.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/kube/fake_api_server.hpp"

namespace testing_support::kube {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Tries the directories of PATH from left to right and returns the first executable kubectl. When
// no colon is left, substr(0, npos) takes the rest and the loop stops after it. An unset or empty
// PATH skips the loop and gives nullopt.
std::optional<fs::path> find_kubectl() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "kubectl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// status is the exit code, or -1 when the command could not be started or did not exit by itself.
struct Outcome {
    int status;
    std::string output;  // stdout and stderr together
};

// Ties a started server, a scratch directory and the kubectl that was found together. The
// directory serves as HOME and holds the manifests that file() writes and the kubeconfig that
// kubectl() points to, so a test can send kubectl to another server by overwriting that one file.
class Kubectl : public ::testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from here, and the test body is then not run, but TearDown
    // still is. dir_ is set only once kubectl is found, so an empty one tells TearDown that there
    // is nothing to remove.
    void SetUp() override {
        auto kubectl = find_kubectl();
        if (!kubectl) {
            if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
                FAIL() << "kubectl is not on PATH";
            GTEST_SKIP() << "kubectl is not on PATH";
        }
        kubectl_ = *kubectl;
        // The process id and the test name keep tests that run at the same time apart. Ids are
        // reused, so a directory left by an earlier run may have the same name; it is removed
        // first, lest its kubectl cache and manifests leak into this run.
        dir_ = fs::temp_directory_path() / ("kubectl-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_.write_kubeconfig(dir_ / "config", "tenants"));
    }
    void TearDown() override {
        server_.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Writing a name again replaces the old text and gives the same path, so a test can change a
    // manifest and apply it again. The temporary stream is closed at the end of its statement, so
    // the text is written out before kubectl reads it.
    fs::path file(std::string_view name, std::string_view text) {
        auto path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    // Runs through a shell, so args is split at spaces and may carry several flags. A
    // --request-timeout in args comes after the default of 20s and overrides it, as the watch test
    // needs. No member is changed, so a test may run this on another thread while it drives the
    // server.
    Outcome kubectl(const std::string& args) {
        const std::string command = "env KUBECONFIG=" + (dir_ / "config").string() + " HOME=" + dir_.string() + " " +
                                    kubectl_.string() + " --request-timeout=20s " + args + " 2>&1";
        Outcome r{-1, {}};
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return r;
        std::array<char, 4096> buf{};
        while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) r.output.append(buf.data(), n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    FakeApiServer server_;
    fs::path kubectl_;
    fs::path dir_;
};

// Names no namespace, so kubectl takes tenants from the kubeconfig. with() replaces the first
// match and is case-sensitive, so the key in small letters is passed over and the value in
// capitals is found.
constexpr std::string_view secret_yaml = R"(apiVersion: v1
kind: Secret
metadata:
  name: demo
stringData:
  password: PASSWORD
)";

constexpr std::string_view bouncer_yaml = R"(apiVersion: chat.velmora/v1alpha1
kind: SojuBouncer
metadata:
  name: b1
spec:
  hostname: irc.example.org
  title: TITLE
)";

// Has two containers, so that a change to one shows whether the other survives the patch, and two
// documents, so that one apply creates a Deployment and a Service.
constexpr std::string_view app_yaml = R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: b1
spec:
  replicas: 1
  selector:
    matchLabels: {app: b1}
  template:
    metadata:
      labels: {app: b1}
    spec:
      containers:
        - name: soju
          image: IMAGE
          ports:
            - {name: irc, containerPort: 6667}
        - name: sidecar
          image: busybox:1
---
apiVersion: v1
kind: Service
metadata:
  name: b1
spec:
  selector: {app: b1}
  ports:
    - {name: irc, port: 6667, targetPort: irc}
)";

// Replaces the first match only. The placeholder must be present: find would otherwise give npos,
// and replace throws std::out_of_range for that position.
std::string with(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string s(text);
    s.replace(s.find(placeholder), placeholder.size(), value);
    return s;
}

std::string data_of(const json::object& secret, std::string_view key) {
    return std::string(secret.at("data").at(key).as_string());
}

TEST_F(Kubectl, applies_files_again_when_they_change_client_side_and_server_side) {
    auto secret = file("secret.yaml", with(secret_yaml, "PASSWORD", "hunter2"));
    auto r = kubectl("apply -f " + secret.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("secret/demo created"), std::string::npos) << r.output;
    file("secret.yaml", with(secret_yaml, "PASSWORD", "hunter3"));
    r = kubectl("apply -f " + secret.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("secret/demo configured"), std::string::npos) << r.output;
    // The manifest carries stringData, but the stored object has the value base64-encoded under
    // data, so this compares with the encoding of the second password.
    EXPECT_EQ(data_of(*server_.get("secrets", "tenants", "demo"), "password"), "aHVudGVyMw==");

    // A second apply of a built-in kind is a strategic merge patch: containers by name.
    auto app = file("app.yaml", with(app_yaml, "IMAGE", "soju:1"));
    r = kubectl("apply -f " + app.string());
    ASSERT_EQ(r.status, 0) << r.output;
    file("app.yaml", with(app_yaml, "IMAGE", "soju:2"));
    r = kubectl("apply -f " + app.string());
    ASSERT_EQ(r.status, 0) << r.output;
    // A copy, so that the values checked below do not depend on how long the result of get lives.
    const auto containers =
        server_.get("deployments", "tenants", "b1")->at("spec").at("template").at("spec").at("containers");
    EXPECT_EQ(containers.at(0).at("image"), "soju:2");
    EXPECT_EQ(containers.at(1).at("image"), "busybox:1");
    const auto& requests = server_.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& q) {
        return q.method == "PATCH" && q.content_type == "application/strategic-merge-patch+json";
    }));

    // Custom resources get a merge patch; the server validates what kubectl leaves to it.
    auto bouncer = file("b1.yaml", with(bouncer_yaml, "TITLE", "first"));
    r = kubectl("apply -f " + bouncer.string());
    ASSERT_EQ(r.status, 0) << r.output;
    file("b1.yaml", with(bouncer_yaml, "TITLE", "second"));
    r = kubectl("apply -f " + bouncer.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(server_.get("sojubouncers", "tenants", "b1")->at("spec").at("title"), "second");

    file("b1.yaml", with(bouncer_yaml, "TITLE", "third"));
    r = kubectl("apply --server-side -f " + bouncer.string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("serverside-applied"), std::string::npos) << r.output;
    auto stored = *server_.get("sojubouncers", "tenants", "b1");
    EXPECT_EQ(stored.at("spec").at("title"), "third");
    bool applied = false;
    for (const auto& m : stored.at("metadata").at("managedFields").as_array())
        if (m.at("manager") == "kubectl" && m.at("operation") == "Apply") applied = true;
    EXPECT_TRUE(applied) << json::serialize(stored.at("metadata").at("managedFields"));

    // What the schema refuses, kubectl reports with the field.
    auto bad = file("bad.yaml", with(bouncer_yaml, "  title: TITLE\n", "  listeners: oops\n"));
    r = kubectl("apply -f " + bad.string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("spec.listeners"), std::string::npos) << r.output;
    // The value carries a newline and two spaces, which put network beside title under spec, where
    // the schema has no such field.
    auto unknown = file("unknown.yaml", with(bouncer_yaml, "TITLE", "x\n  network: libera"));
    r = kubectl("apply -f " + unknown.string());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("unknown field \"spec.network\""), std::string::npos) << r.output;
}

TEST_F(Kubectl, lists_by_short_names_with_printer_columns_watches_and_shows_yaml) {
    ASSERT_EQ(kubectl("apply -f " + file("secret.yaml", with(secret_yaml, "PASSWORD", "pw")).string()).status, 0);
    ASSERT_EQ(kubectl("apply -f " + file("app.yaml", with(app_yaml, "IMAGE", "soju:1")).string()).status, 0);
    ASSERT_EQ(kubectl("apply -f " + file("b1.yaml", with(bouncer_yaml, "TITLE", "t")).string()).status, 0);

    auto r = kubectl("get sojubouncers");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("NAME")) << r.output;
    for (auto part : {"HOSTNAME", "READY", "AGE", "b1", "irc.example.org"})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << " in\n" << r.output;
    EXPECT_EQ(r.output.find("MESSAGE"), std::string::npos) << "priority columns only with -o wide:\n" << r.output;
    r = kubectl("get sojubouncers -o wide");
    EXPECT_NE(r.output.find("MESSAGE"), std::string::npos) << r.output;

    r = kubectl("get deploy,svc,secret");
    ASSERT_EQ(r.status, 0) << r.output;
    for (auto part : {"deployment.apps/b1", "service/b1", "secret/demo", "UP-TO-DATE", "PORT(S)", "6667/TCP", "Opaque"})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << " in\n" << r.output;

    // A watch shows each change as a row with the same columns.
    auto watching =
        std::async(std::launch::async, [&] { return kubectl("get sojubouncers --watch --request-timeout=3s"); });
    // The watch runs on its own thread until its 3s request timeout ends it, so the change has to
    // fall inside that time. The pause of one second lets it list the old row first; about two
    // seconds remain for the new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto b1 = *server_.get("sojubouncers", "tenants", "b1");
    b1["spec"].as_object()["hostname"] = "irc2.example.org";
    ASSERT_TRUE(server_.put("sojubouncers", "tenants", b1));
    r = watching.get();
    EXPECT_NE(r.output.find("HOSTNAME"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("irc2.example.org"), std::string::npos) << r.output;

    r = kubectl("get sojubouncer b1 -o yaml");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hostname: irc2.example.org"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kind: SojuBouncer"), std::string::npos) << r.output;
}

TEST_F(Kubectl, waits_for_a_condition_describes_and_deletes) {
    ASSERT_EQ(kubectl("apply -f " + file("b1.yaml", with(bouncer_yaml, "TITLE", "t")).string()).status, 0);
    auto waiting = std::async(std::launch::async,
                              [&] { return kubectl("wait --for=condition=Ready sojubouncer/b1 --timeout=20s"); });
    // Let it begin to watch, then make the bouncer ready as the operator would.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The whole object is read and put back, so the spec stays. This put takes the status with it,
    // whereas a PUT over HTTP to the object's own path drops the status.
    auto b1 = *server_.get("sojubouncers", "tenants", "b1");
    b1["status"] = json::parse(R"({"conditions":[{"type":"Ready","status":"True","reason":"Applied","message":"ok",
                                   "lastTransitionTime":"2027-01-01T00:00:00Z"}]})");
    ASSERT_TRUE(server_.put("sojubouncers", "tenants", b1));
    auto r = waiting.get();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("condition met"), std::string::npos) << r.output;

    r = kubectl("get sojubouncers");
    EXPECT_NE(r.output.find("True"), std::string::npos) << r.output;
    r = kubectl("describe sojubouncer b1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Hostname:"), std::string::npos) << r.output;
    r = kubectl("delete sojubouncer b1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(server_.get("sojubouncers", "tenants", "b1"));
}

TEST_F(Kubectl, works_over_plain_http_without_a_token) {
    FakeApiServer plain({.tls = false});
    ASSERT_TRUE(plain.start());
    // Overwrites the kubeconfig from SetUp, so that kubectl() now talks to plain and not to
    // server_.
    ASSERT_TRUE(plain.write_kubeconfig(dir_ / "config", "tenants"));
    auto r = kubectl("apply -f " + file("b1.yaml", with(bouncer_yaml, "TITLE", "t")).string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(plain.get("sojubouncers", "tenants", "b1"));
    r = kubectl("get sojubouncers");
    EXPECT_NE(r.output.find("irc.example.org"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace testing_support::kube
