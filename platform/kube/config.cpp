#include "platform/kube/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/util/base64.hpp"

namespace platform::kube {

namespace {

Error config_error(std::string message) { return Error{0, "", std::move(message)}; }

std::string in_quotes(std::string_view s) {
    std::string out(1, '"');
    out.append(s);
    out += '"';
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return out.str();
}

std::string trim(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(s[start])) ++start;
    return s.substr(start);
}

// Standard padded base64; blanks and line breaks (a folded YAML scalar) are skipped.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
    }
    return platform::util::base64_decode(compact);
}

std::optional<std::string> scalar(const YAML::Node& node, const char* key) {
    if (!node || !node.IsMap()) return std::nullopt;
    YAML::Node child = node[key];
    if (!child || !child.IsScalar()) return std::nullopt;
    return child.as<std::string>();
}

// A kubeconfig as kubectl sees a list of files: the first file to set a value wins.
// current-context comes from the first file that names one; a cluster, user or context
// is taken whole from the first file that defines its name, and the relative paths in
// it are read from beside that file.
struct Entry {
    YAML::Node body;
    std::filesystem::path base;
};

struct Merged {
    std::optional<std::string> current_context;
    std::map<std::string, Entry> clusters, users, contexts;
    std::string origin;  // the file names, for error texts
};

void merge_entries(const YAML::Node& root, const char* list, const char* inner, const std::filesystem::path& base,
                   std::map<std::string, Entry>& into) {
    YAML::Node entries = root[list];
    if (!entries || !entries.IsSequence()) return;
    for (const auto& entry : entries) {
        auto name = scalar(entry, "name");
        if (!name || into.contains(*name)) continue;
        YAML::Node body = entry[inner];
        into.emplace(*name, Entry{body && body.IsMap() ? body : YAML::Node(YAML::NodeType::Map), base});
    }
}

// Adds one file's document under what earlier files set.
std::expected<void, Error> merge(Merged& merged, const YAML::Node& root, const std::filesystem::path& base,
                                 const std::string& origin) {
    if (!root || !root.IsMap())
        return std::unexpected(config_error(origin + ": not a kubeconfig (no mapping at the top)"));
    if (auto current = scalar(root, "current-context"); current && !current->empty() && !merged.current_context)
        merged.current_context = *current;
    merge_entries(root, "clusters", "cluster", base, merged.clusters);
    merge_entries(root, "users", "user", base, merged.users);
    merge_entries(root, "contexts", "context", base, merged.contexts);
    merged.origin += (merged.origin.empty() ? "" : ", ") + origin;
    return {};
}

const Entry* find_entry(const std::map<std::string, Entry>& entries, const std::string& name) {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

std::filesystem::path relative_to(const std::filesystem::path& base, const std::string& path) {
    std::filesystem::path p(path);
    return p.is_absolute() ? p : base / p;
}

// Inline `<key>-data` (base64) or a file at `<key>`.
std::expected<std::optional<std::string>, Error> pem_entry(const YAML::Node& node, const std::string& key,
                                                           const std::filesystem::path& base,
                                                           const std::string& owner) {
    if (auto data = scalar(node, (key + "-data").c_str())) {
        auto decoded = decode_base64(*data);
        if (!decoded) return std::unexpected(config_error(key + "-data of " + owner + " is not valid base64"));
        return decoded;
    }
    if (auto path = scalar(node, key.c_str())) {
        auto full = relative_to(base, *path);
        auto text = read_file(full);
        if (!text) {
            return std::unexpected(
                config_error("cannot read " + key + " " + full.string() + " of " + owner + ": " + text.error()));
        }
        return std::optional<std::string>(std::move(*text));
    }
    return std::optional<std::string>{};
}

std::expected<Config, Error> resolve_kubeconfig(const Merged& merged) {
    const std::string& origin = merged.origin;
    auto fail = [&](const std::string& what) { return std::unexpected(config_error(origin + ": " + what)); };

    const auto& context_name = merged.current_context;
    if (!context_name) return fail("no current-context");
    const Entry* context_entry = find_entry(merged.contexts, *context_name);
    if (!context_entry) return fail("context " + in_quotes(*context_name) + " not found");
    const YAML::Node* context = &context_entry->body;

    auto cluster_name = scalar(*context, "cluster");
    if (!cluster_name) return fail("context " + in_quotes(*context_name) + " names no cluster");
    const Entry* cluster_entry = find_entry(merged.clusters, *cluster_name);
    if (!cluster_entry) return fail("cluster " + in_quotes(*cluster_name) + " not found");
    const YAML::Node* cluster = &cluster_entry->body;
    const std::string cluster_owner = "cluster " + in_quotes(*cluster_name);

    Config config;
    auto server = scalar(*cluster, "server");
    if (!server || server->empty()) return fail(cluster_owner + " has no server");
    config.server = *server;
    while (config.server.ends_with('/')) config.server.pop_back();
    // Any YAML spelling of true (true, True, yes, on) counts.
    if (YAML::Node insecure = (*cluster)["insecure-skip-tls-verify"]; insecure && insecure.as<bool>(true)) {
        return fail(cluster_owner + " sets insecure-skip-tls-verify, which is refused: TLS is always verified");
    }
    auto ca = pem_entry(*cluster, "certificate-authority", cluster_entry->base, cluster_owner);
    if (!ca) return fail(ca.error().message);
    config.ca_pem = std::move(*ca);

    if (auto ns = scalar(*context, "namespace"); ns && !ns->empty()) config.default_namespace = *ns;

    auto user_name = scalar(*context, "user");
    if (!user_name) return fail("context " + in_quotes(*context_name) + " names no user");
    const Entry* user_entry = find_entry(merged.users, *user_name);
    if (!user_entry) return fail("user " + in_quotes(*user_name) + " not found");
    const YAML::Node* user = &user_entry->body;
    const auto& base = user_entry->base;
    const std::string user_owner = "user " + in_quotes(*user_name);
    if ((*user)["exec"]) return fail(user_owner + " uses an exec plugin, which is not supported");
    if ((*user)["auth-provider"]) return fail(user_owner + " uses an auth-provider, which is not supported");

    if (auto token = scalar(*user, "token"); token && !token->empty()) config.token = *token;
    if (auto file = scalar(*user, "tokenFile"); file && !file->empty()) config.token_file = relative_to(base, *file);
    auto cert = pem_entry(*user, "client-certificate", base, user_owner);
    if (!cert) return fail(cert.error().message);
    auto key = pem_entry(*user, "client-key", base, user_owner);
    if (!key) return fail(key.error().message);
    if (cert->has_value() != key->has_value()) {
        return fail(user_owner + (cert->has_value() ? " has a client certificate but no client key"
                                                    : " has a client key but no client certificate"));
    }
    config.client_cert_pem = std::move(*cert);
    config.client_key_pem = std::move(*key);
    if (!config.token && !config.token_file && !config.client_cert_pem) {
        if (scalar(*user, "username") || scalar(*user, "password")) {
            return fail(user_owner + " uses a username and password, which is not supported");
        }
        return fail(user_owner + " has no token, tokenFile or client certificate");
    }
    return config;
}

}  // namespace

std::expected<Config, Error> config_from_service_account(std::string_view host, std::string_view port,
                                                         const std::filesystem::path& dir) {
    if (host.empty()) return std::unexpected(config_error("KUBERNETES_SERVICE_HOST is not set"));
    if (port.empty()) return std::unexpected(config_error("KUBERNETES_SERVICE_PORT is not set"));
    Config config;
    std::string h(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    config.server = "https://" + h + ":" + std::string(port);

    auto ca_path = dir / "ca.crt";
    auto ca = read_file(ca_path);
    if (!ca)
        return std::unexpected(config_error("cannot read service account CA " + ca_path.string() + ": " + ca.error()));
    config.ca_pem = std::move(*ca);

    auto token_path = dir / "token";
    std::error_code ec;
    if (!std::filesystem::exists(token_path, ec)) {
        return std::unexpected(config_error("service account token " + token_path.string() + " is missing"));
    }
    config.token_file = token_path;

    auto ns_path = dir / "namespace";
    if (std::filesystem::exists(ns_path, ec)) {
        auto ns = read_file(ns_path);
        if (!ns) {
            return std::unexpected(
                config_error("cannot read service account namespace " + ns_path.string() + ": " + ns.error()));
        }
        if (auto trimmed = trim(*ns); !trimmed.empty()) config.default_namespace = trimmed;
    }
    return config;
}

std::expected<Config, Error> config_in_cluster() {
    return config_from_service_account(env("KUBERNETES_SERVICE_HOST").value_or(""),
                                       env("KUBERNETES_SERVICE_PORT").value_or(""),
                                       std::filesystem::path(service_account_dir));
}

std::expected<Config, Error> config_from_kubeconfig_text(std::string_view yaml, const std::filesystem::path& base_dir,
                                                         std::string_view origin) {
    try {
        Merged merged;
        if (auto added = merge(merged, YAML::Load(std::string(yaml)), base_dir, std::string(origin)); !added)
            return std::unexpected(std::move(added.error()));
        return resolve_kubeconfig(merged);
    } catch (const YAML::Exception& e) {
        return std::unexpected(config_error(std::string(origin) + ": malformed: " + e.what()));
    }
}

std::expected<Config, Error> config_from_kubeconfig_file(const std::filesystem::path& path) {
    return config_from_kubeconfig_files({path});
}

std::expected<Config, Error> config_from_kubeconfig_files(const std::vector<std::filesystem::path>& paths) {
    Merged merged;
    std::vector<std::string> absent;
    for (const auto& path : paths) {
        std::error_code ec;
        // As kubectl does, a file of the list that does not exist is passed over.
        if (paths.size() > 1 && !std::filesystem::exists(path, ec)) {
            absent.push_back(path.string());
            continue;
        }
        auto text = read_file(path);
        if (!text)
            return std::unexpected(config_error("cannot read kubeconfig " + path.string() + ": " + text.error()));
        try {
            if (auto added = merge(merged, YAML::Load(*text), path.parent_path(), path.string()); !added)
                return std::unexpected(std::move(added.error()));
        } catch (const YAML::Exception& e) {
            return std::unexpected(config_error(path.string() + ": malformed: " + e.what()));
        }
    }
    if (merged.origin.empty()) {
        std::string names;
        for (const auto& a : absent) names += (names.empty() ? "" : ", ") + a;
        return std::unexpected(config_error("no kubeconfig: none of the files exist: " + names));
    }
    return resolve_kubeconfig(merged);
}

std::vector<std::filesystem::path> kubeconfig_list(std::string_view list) {
    std::vector<std::filesystem::path> out;
    while (!list.empty()) {
        auto colon = list.find(':');
        auto item = list.substr(0, colon);
        // kubectl reads each file once, at its first place in the list.
        bool seen = false;
        for (const auto& p : out) seen = seen || p == std::filesystem::path(item);
        if (!item.empty() && !seen) out.emplace_back(item);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return out;
}

std::expected<Config, Error> config_from_kubeconfig() {
    if (auto list = env("KUBECONFIG")) {
        auto paths = kubeconfig_list(*list);
        if (!paths.empty()) return config_from_kubeconfig_files(paths);
    }
    auto home = env("HOME");
    if (!home) return std::unexpected(config_error("no kubeconfig: KUBECONFIG and HOME are not set"));
    return config_from_kubeconfig_file(std::filesystem::path(*home) / ".kube" / "config");
}

std::expected<Config, Error> config_from_environment() {
    // An explicitly set KUBECONFIG wins, so that an operator in a pod can be pointed at
    // another cluster; then the pod's service account; then ~/.kube/config.
    if (auto list = env("KUBECONFIG"); list && !kubeconfig_list(*list).empty()) return config_from_kubeconfig();
    if (env("KUBERNETES_SERVICE_HOST")) return config_in_cluster();
    return config_from_kubeconfig();
}

}  // namespace platform::kube
