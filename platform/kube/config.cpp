#include "platform/kube/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The `inner` map of the entry named `name` in the list `list` (entries of the
// form {name: ..., inner: {...}}).
std::optional<YAML::Node> named_entry(const YAML::Node& root, const char* list, const char* inner,
                                      const std::string& name) {
  YAML::Node entries = root[list];
  if (!entries || !entries.IsSequence()) return std::nullopt;
  for (const auto& entry : entries) {
    if (scalar(entry, "name") == name) {
      YAML::Node body = entry[inner];
      if (body && body.IsMap()) return body;
      return YAML::Node(YAML::NodeType::Map);
    }
  }
  return std::nullopt;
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

std::expected<Config, Error> parse_kubeconfig(const YAML::Node& root, const std::filesystem::path& base,
                                              const std::string& origin) {
  auto fail = [&](const std::string& what) { return std::unexpected(config_error(origin + ": " + what)); };
  if (!root || !root.IsMap()) return fail("not a kubeconfig (no mapping at the top)");

  auto context_name = scalar(root, "current-context");
  if (!context_name || context_name->empty()) return fail("no current-context");
  auto context = named_entry(root, "contexts", "context", *context_name);
  if (!context) return fail("context " + in_quotes(*context_name) + " not found");

  auto cluster_name = scalar(*context, "cluster");
  if (!cluster_name) return fail("context " + in_quotes(*context_name) + " names no cluster");
  auto cluster = named_entry(root, "clusters", "cluster", *cluster_name);
  if (!cluster) return fail("cluster " + in_quotes(*cluster_name) + " not found");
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
  auto ca = pem_entry(*cluster, "certificate-authority", base, cluster_owner);
  if (!ca) return fail(ca.error().message);
  config.ca_pem = std::move(*ca);

  if (auto ns = scalar(*context, "namespace"); ns && !ns->empty()) config.default_namespace = *ns;

  auto user_name = scalar(*context, "user");
  if (!user_name) return fail("context " + in_quotes(*context_name) + " names no user");
  auto user = named_entry(root, "users", "user", *user_name);
  if (!user) return fail("user " + in_quotes(*user_name) + " not found");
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
    YAML::Node root = YAML::Load(std::string(yaml));
    return parse_kubeconfig(root, base_dir, std::string(origin));
  } catch (const YAML::Exception& e) {
    return std::unexpected(config_error(std::string(origin) + ": malformed: " + e.what()));
  }
}

std::expected<Config, Error> config_from_kubeconfig_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(config_error("cannot read kubeconfig " + path.string() + ": " + text.error()));
  return config_from_kubeconfig_text(*text, path.parent_path(), path.string());
}

std::expected<Config, Error> config_from_kubeconfig() {
  if (auto list = env("KUBECONFIG")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      std::string_view first = rest.substr(0, rest.find(':'));
      if (!first.empty()) return config_from_kubeconfig_file(std::filesystem::path(first));
      rest.remove_prefix(1);
    }
  }
  auto home = env("HOME");
  if (!home) return std::unexpected(config_error("no kubeconfig: KUBECONFIG and HOME are not set"));
  return config_from_kubeconfig_file(std::filesystem::path(*home) / ".kube" / "config");
}

std::expected<Config, Error> config_from_environment() {
  if (env("KUBERNETES_SERVICE_HOST")) return config_in_cluster();
  return config_from_kubeconfig();
}

}  // namespace platform::kube
