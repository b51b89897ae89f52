/*
 * Checks how a client configuration is put together from kubeconfig text, from the files that
 * KUBECONFIG or HOME lead to, and from a pod's service account directory. The tests write their
 * input below a temporary directory, call a loader, and compare the fields of the result or the
 * text of the error; no server is contacted. Those that go through config_from_environment change
 * environment variables, which belong to the whole process. They therefore restore them afterwards
 * and must not run at the same time as others in one process.
 */
#include "platform/kube/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace platform::kube {
namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

// Owns a directory for one test and deletes it at the end, also when a failed ASSERT leaves the
// test early. The random suffix keeps test processes running side by side apart.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("kube-config-test-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Creates the directories on the way, so names such as "certs/ca.pem" work. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk when write
    // returns.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        std::ofstream(path / name) << text;
    }
};

// Restores an environment variable when the test ends.
struct EnvVar {
    std::string name;
    // Empty when the variable was not set before, in which case the destructor removes it again
    // instead of setting it to an empty string.
    std::optional<std::string> saved;
    // A null value unsets the variable. The old value is copied first, because the pointer from
    // getenv may become invalid once the environment changes.
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // Several objects for one variable can be stacked in a test. They are destroyed in reverse
    // order, so each puts back what the one before it had set, and the first restores the original
    // value.
    ~EnvVar() {
        if (saved) {
            ::setenv(name.c_str(), saved->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
};

// "PEM" texts are not parsed here, only carried; base64 of "CA PEM" etc.
constexpr const char* ca_b64 = "Q0EgUEVN";        // CA PEM
constexpr const char* cert_b64 = "Q0VSVCBQRU0=";  // CERT PEM
constexpr const char* key_b64 = "S0VZIFBFTQ==";   // KEY PEM

// Builds a kubeconfig around the given cluster and user text. Both are pasted in as they are, so
// their lines must be indented by four spaces and end in a newline to land under "cluster:" and
// "user:". An empty context_ns or current leaves its line out. The context "other" refers to a
// cluster and a user that are not defined, for the test that needs a dangling name.
std::string kubeconfig(const std::string& cluster, const std::string& user, const std::string& context_ns = "",
                       const std::string& current = "dev") {
    return "apiVersion: v1\nkind: Config\n" + (current.empty() ? "" : "current-context: " + current + "\n") +
           "contexts:\n"
           "- name: other\n  context: {cluster: nowhere, user: nobody}\n"
           "- name: dev\n  context:\n    cluster: dev-cluster\n    user: dev-user\n" +
           (context_ns.empty() ? "" : "    namespace: " + context_ns + "\n") +
           "clusters:\n- name: dev-cluster\n  cluster:\n" + cluster + "users:\n- name: dev-user\n  user:\n" + user;
}

// Each case gives the credentials in a different form, and each field of the result is compared,
// so a value that turns up in the wrong field is noticed too.
TEST(Kubeconfig, reads_server_credentials_and_ca_of_the_current_context) {
    TempDir dir;
    dir.write("certs/ca.pem", "CA FILE");
    dir.write("certs/client.pem", "CERT FILE");
    dir.write("certs/client.key", "KEY FILE");

    struct Case {
        std::string name;
        std::string yaml;
        std::string server;
        // An empty optional here means that the field must stay unset, not that it goes unchecked.
        std::optional<std::string> ca;
        std::optional<std::string> token;
        std::optional<fs::path> token_file;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::string ns;
    };
    // The trailing slash is deliberate: the expected server has none, so the loader has to drop
    // it.
    const std::string server = "    server: https://10.1.2.3:6443/\n";
    // The case with files mixes a relative certificate path, looked up below dir.path, with an
    // absolute key path. In the token file case certs/token is never written, so loading may work
    // out its path but must not need its content.
    std::vector<Case> cases = {
        {"token and inline CA",
         kubeconfig(server + "    certificate-authority-data: " + ca_b64 + "\n", "    token: abc.def\n", "team-a"),
         "https://10.1.2.3:6443", "CA PEM", "abc.def", std::nullopt, std::nullopt, std::nullopt, "team-a"},
        {"inline client certificate, system trust",
         kubeconfig(server, std::string("    client-certificate-data: ") + cert_b64 +
                                "\n    client-key-data: " + key_b64 + "\n"),
         "https://10.1.2.3:6443", std::nullopt, std::nullopt, std::nullopt, "CERT PEM", "KEY PEM", "default"},
        {"files relative to the kubeconfig",
         kubeconfig(server + "    certificate-authority: certs/ca.pem\n",
                    "    client-certificate: certs/client.pem\n    client-key: " +
                        (dir.path / "certs/client.key").string() + "\n"),
         "https://10.1.2.3:6443", "CA FILE", std::nullopt, std::nullopt, "CERT FILE", "KEY FILE", "default"},
        {"token file", kubeconfig(server + "    insecure-skip-tls-verify: false\n", "    tokenFile: certs/token\n"),
         "https://10.1.2.3:6443", std::nullopt, std::nullopt, dir.path / "certs/token", std::nullopt, std::nullopt,
         "default"},
    };
    for (const auto& c : cases) {
        // The second argument is the directory against which relative paths in the text are
        // resolved.
        auto config = config_from_kubeconfig_text(c.yaml, dir.path);
        ASSERT_TRUE(config) << c.name << ": " << config.error().message;
        EXPECT_EQ(config->server, c.server) << c.name;
        EXPECT_EQ(config->ca_pem, c.ca) << c.name;
        EXPECT_EQ(config->token, c.token) << c.name;
        EXPECT_EQ(config->token_file, c.token_file) << c.name;
        EXPECT_EQ(config->client_cert_pem, c.cert) << c.name;
        EXPECT_EQ(config->client_key_pem, c.key) << c.name;
        EXPECT_EQ(config->default_namespace, c.ns) << c.name;
    }
}

// Each case spoils one thing, and the message must name it, so that a user can find the entry at
// fault.
TEST(Kubeconfig, names_what_is_missing_or_refused) {
    TempDir dir;
    // A valid server and a valid token, used wherever the case is about something else, so that no
    // other error can come first.
    const std::string server = "    server: https://k:6443\n";
    const std::string token = "    token: t\n";
    struct Case {
        std::string name;
        std::string yaml;
        std::string text;
    };
    // The context "other" exists but leads to the cluster "nowhere". "True" with a capital must
    // count as true as well. The text '###' is quoted because YAML would otherwise take it for a
    // comment and see no value.
    std::vector<Case> cases = {
        {"no current context", kubeconfig(server, token, "", ""), "no current-context"},
        {"unknown context", kubeconfig(server, token, "", "prod"), "context \"prod\" not found"},
        {"cluster missing", kubeconfig(server, token, "", "other"), "cluster \"nowhere\" not found"},
        {"no server", kubeconfig("    certificate-authority-data: " + std::string(ca_b64) + "\n", token),
         "cluster \"dev-cluster\" has no server"},
        {"insecure", kubeconfig(server + "    insecure-skip-tls-verify: True\n", token),
         "cluster \"dev-cluster\" sets insecure-skip-tls-verify, which is refused: TLS is always verified"},
        {"bad base64", kubeconfig(server + "    certificate-authority-data: '###'\n", token),
         "certificate-authority-data of cluster \"dev-cluster\" is not valid base64"},
        {"ca file missing", kubeconfig(server + "    certificate-authority: nope.pem\n", token),
         "cannot read certificate-authority " + (dir.path / "nope.pem").string()},
        {"no credentials", kubeconfig(server, "    {}\n"),
         "user \"dev-user\" has no token, tokenFile or client certificate"},
        {"certificate without key", kubeconfig(server, "    client-certificate-data: " + std::string(cert_b64) + "\n"),
         "has a client certificate but no client key"},
        {"exec plugin", kubeconfig(server, "    exec: {command: aws}\n"),
         "uses an exec plugin, which is not supported"},
        {"basic auth", kubeconfig(server, "    username: u\n    password: p\n"),
         "username and password, which is not supported"},
        {"not yaml", "{[", "malformed"},
        {"not a mapping", "- a\n- b\n", "not a kubeconfig"},
    };
    for (const auto& c : cases) {
        // The third argument names the source, and each message has to begin with it.
        auto config = config_from_kubeconfig_text(c.yaml, dir.path, "test.yaml");
        ASSERT_FALSE(config) << c.name;
        // No server was asked, so there is no HTTP status.
        EXPECT_EQ(config.error().status, 0) << c.name;
        EXPECT_THAT(config.error().message, HasSubstr(c.text)) << c.name;
        EXPECT_THAT(config.error().message, testing::StartsWith("test.yaml: ")) << c.name;
    }
}

// kubectl's rule: the first file to set a value wins; an entry is taken whole from the
// first file that names it, its relative paths read beside that file.
TEST(Kubeconfig, a_KUBECONFIG_list_is_merged_the_first_file_to_set_a_value_winning) {
    TempDir dir;
    // Defines the context and the cluster but not the user u1, which has to come from a later
    // file.
    dir.write("first",
              "current-context: dev\n"
              "contexts:\n- name: dev\n  context: {cluster: c1, user: u1, namespace: first-ns}\n"
              "clusters:\n- name: c1\n  cluster: {server: 'https://first:6443'}\n");
    // Its context and its cluster c1 lose to those of the first file, and only its user u1 is new.
    // It sits in a subdirectory, so that resolving "token" against the wrong file would give a
    // different path.
    dir.write("more/second",
              "current-context: prod\n"
              "contexts:\n- name: dev\n  context: {cluster: c2, user: u2}\n"
              "clusters:\n- name: c1\n  cluster: {server: 'https://second:6443'}\n"
              "users:\n- name: u1\n  user: {tokenFile: token}\n");
    // Names u1 once more, with an inline token. If entries were merged field by field, the result
    // would hold both this token and the token file of the second.
    dir.write("third", "users:\n- name: u1\n  user: {token: from-third}\n");
    // Matters when the test itself runs in a pod: the part at the end unsets KUBECONFIG, and the
    // service account could then be picked instead of the file below HOME.
    EnvVar service_host("KUBERNETES_SERVICE_HOST", nullptr);
    // The list begins with an empty entry and has a file that does not exist in the middle.
    // Neither may stop the files after it from being read.
    const std::string list = ":" + (dir.path / "first").string() + ":" + (dir.path / "absent").string() + ":" +
                             (dir.path / "more/second").string() + ":" + (dir.path / "third").string();
    EnvVar kubeconfig_var("KUBECONFIG", list.c_str());
    auto config = config_from_environment();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->server, "https://first:6443");
    EXPECT_EQ(config->default_namespace, "first-ns");
    EXPECT_EQ(config->token_file, dir.path / "more" / "token") << "relative to the file that set it";
    EXPECT_FALSE(config->token) << "the user came whole from the second file";

    // The files are read in list order whatever defines what: the current context may come
    // from a later file than its cluster.
    dir.write("only-context", "current-context: dev\n");
    // Now the user comes first, then the current context, and the context's definition and cluster
    // last. The second file is not in this list, so u1 is the one with the inline token. The
    // temporary string may go after this statement, since setenv copies it.
    EnvVar context_later("KUBECONFIG", ((dir.path / "third").string() + ":" + (dir.path / "only-context").string() +
                                        ":" + (dir.path / "first").string())
                                           .c_str());
    auto later = config_from_environment();
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->token, "from-third");

    // A single file that is missing is named in the error, whereas a list in which no file exists
    // gets a message about the whole list.
    EnvVar missing("KUBECONFIG", (dir.path / "absent").string().c_str());
    auto absent = config_from_environment();
    ASSERT_FALSE(absent);
    EXPECT_THAT(absent.error().message, HasSubstr("cannot read kubeconfig " + (dir.path / "absent").string()));
    EnvVar all_missing("KUBECONFIG", ((dir.path / "absent").string() + ":" + (dir.path / "gone").string()).c_str());
    auto none = config_from_environment();
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message, HasSubstr("none of the files exist"));

    // With the variable unset, the loader turns to .kube/config below HOME.
    EnvVar no_kubeconfig("KUBECONFIG", nullptr);
    EnvVar home("HOME", dir.path.c_str());
    dir.write(".kube/config", kubeconfig("    server: https://home:6443\n", "    token: t\n"));
    auto from_home = config_from_environment();
    ASSERT_TRUE(from_home) << from_home.error().message;
    EXPECT_EQ(from_home->server, "https://home:6443");
}

// An operator in a pod can be pointed at another cluster.
TEST(Kubeconfig, an_explicit_KUBECONFIG_wins_over_the_service_account) {
    TempDir dir;
    dir.write("elsewhere", kubeconfig("    server: https://elsewhere:6443\n", "    token: t\n"));
    // Both service variables are set, so the service account is a real alternative and the result
    // shows which source comes first.
    EnvVar host("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    EnvVar port("KUBERNETES_SERVICE_PORT", "443");
    EnvVar kubeconfig_var("KUBECONFIG", (dir.path / "elsewhere").string().c_str());
    auto config = config_from_environment();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->server, "https://elsewhere:6443");
}

// Reads the three files of a service account. The CA's text is loaded, while for the token only
// the path is kept.
TEST(ServiceAccount, reads_the_mounted_service_account) {
    TempDir dir;
    dir.write("token", "tok\n");
    dir.write("ca.crt", "CLUSTER CA");
    // The newline must be trimmed, or it would end up in the namespace.
    dir.write("namespace", "bouncers\n");
    auto config = config_from_service_account("10.96.0.1", "443", dir.path);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->server, "https://10.96.0.1:443");
    EXPECT_EQ(config->ca_pem, "CLUSTER CA");
    EXPECT_EQ(config->token_file, dir.path / "token");
    EXPECT_FALSE(config->token);  // read per request, since the kubelet rotates it
    EXPECT_EQ(config->default_namespace, "bouncers");

    // An IPv6 address needs brackets in a URL, because its own colons could not be told from the
    // one before the port.
    auto v6 = config_from_service_account("fd00::1", "6443", dir.path);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->server, "https://[fd00::1]:6443");

    // The namespace file is optional: without it the loader falls back to "default" instead of
    // failing.
    fs::remove(dir.path / "namespace");
    EXPECT_EQ(config_from_service_account("h", "1", dir.path)->default_namespace, "default");
}

// Host, port, CA and token are each left out in turn, and the error must name the variable or the
// full path of the file.
TEST(ServiceAccount, names_what_is_missing) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string host, port;
        // Whether the file is written for the case. Where a variable is missing both files exist,
        // so only the variable can be the cause.
        bool ca, token;
        std::string text;
    };
    std::vector<Case> cases = {
        {"no host", "", "443", true, true, "KUBERNETES_SERVICE_HOST is not set"},
        {"no port", "h", "", true, true, "KUBERNETES_SERVICE_PORT is not set"},
        {"no ca", "h", "443", false, true, "cannot read service account CA " + (dir.path / "ca.crt").string()},
        {"no token", "h", "443", true, false, "service account token " + (dir.path / "token").string() + " is missing"},
    };
    for (const auto& c : cases) {
        // The cases share one directory, so files left from the round before would hide what is
        // missing now. Removing a file that does not exist is not an error, which makes the first
        // round work.
        fs::remove(dir.path / "ca.crt");
        fs::remove(dir.path / "token");
        if (c.ca) dir.write("ca.crt", "CA");
        if (c.token) dir.write("token", "t");
        auto config = config_from_service_account(c.host, c.port, dir.path);
        ASSERT_FALSE(config) << c.name;
        EXPECT_THAT(config.error().message, HasSubstr(c.text)) << c.name;
    }
}

// With KUBECONFIG unset and a HOME without a kubeconfig, the service host has to lead to the
// service account.
TEST(ServiceAccount, in_cluster_is_chosen_when_the_service_host_is_set) {
    EnvVar host("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    EnvVar port("KUBERNETES_SERVICE_PORT", "443");
    EnvVar kubeconfig_var("KUBECONFIG", nullptr);
    EnvVar home("HOME", "/nonexistent");
    auto config = config_from_environment();
    std::error_code ec;
    // The test may itself run in a pod, where the real mount exists and loading succeeds. The
    // error code overload keeps a directory that cannot be looked into from throwing.
    if (fs::exists(fs::path(service_account_dir) / "ca.crt", ec)) {
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->server, "https://10.96.0.1:443");
        return;
    }
    // Outside a pod what fails is the service account, not the kubeconfig.
    ASSERT_FALSE(config);
    // The path in the message shows which source was tried.
    EXPECT_THAT(config.error().message, HasSubstr(std::string(service_account_dir)));
}

}  // namespace
}  // namespace platform::kube
