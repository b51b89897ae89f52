#pragma once
// Where the Kubernetes API server is and how to authenticate to it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/error.hpp"

namespace platform::kube {

struct Config {
    std::string server;                 // e.g. https://10.0.0.1:443
    std::optional<std::string> ca_pem;  // trusted CAs; none: the system's trust store
    std::optional<std::string> token;   // bearer token
    // Bearer token kept in a file that is rotated underneath us (a pod's service
    // account token): re-read whenever the file changes. Wins over `token`.
    std::optional<std::filesystem::path> token_file;
    std::optional<std::string> client_cert_pem;
    std::optional<std::string> client_key_pem;
    std::string default_namespace = "default";
    std::chrono::milliseconds timeout{30000};  // per request
    // Idle connections kept to the API server for reuse. A program that runs N requests
    // at once wants N: beyond that every burst pays new TLS handshakes.
    std::size_t max_idle_connections = 8;
};

inline constexpr std::string_view service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";

// From a service account folder (`token`, `ca.crt`, optional `namespace`) and the
// API server's address as the pod sees it.
std::expected<Config, Error> config_from_service_account(std::string_view host, std::string_view port,
                                                         const std::filesystem::path& dir);

// In a pod: KUBERNETES_SERVICE_HOST / KUBERNETES_SERVICE_PORT and the mounted
// service account.
std::expected<Config, Error> config_in_cluster();

// From a kubeconfig's text; relative file paths in it are taken from `base_dir`,
// `origin` names the file in error texts. The current context is used.
std::expected<Config, Error> config_from_kubeconfig_text(std::string_view yaml, const std::filesystem::path& base_dir,
                                                         std::string_view origin = "kubeconfig");

std::expected<Config, Error> config_from_kubeconfig_file(const std::filesystem::path& path);

// Several kubeconfig files merged as kubectl merges them: the first file to set a value
// wins (current-context; each cluster, user and context by name, taken whole); files
// that do not exist are passed over unless the list has only one.
std::expected<Config, Error> config_from_kubeconfig_files(const std::vector<std::filesystem::path>& paths);

// The files of a KUBECONFIG value (colon-separated; empty items and repeats dropped).
std::vector<std::filesystem::path> kubeconfig_list(std::string_view list);

// The files named by KUBECONFIG, merged, else ~/.kube/config.
std::expected<Config, Error> config_from_kubeconfig();

// As kubectl and controllers choose: a set KUBECONFIG, else the pod's service account
// when KUBERNETES_SERVICE_HOST is set, else ~/.kube/config.
std::expected<Config, Error> config_from_environment();

}  // namespace platform::kube
