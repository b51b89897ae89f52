#pragma once
// Starts the loopback OpenID Connect provider (provider.mjs, on Node.js) for a test
// and stops it when the handle goes.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace testing_oidc {

struct ProviderOptions {
    std::string realm = "test";
    std::string client_id = "bot";
    std::string client_secret = "test-client-secret";
    std::vector<std::string> redirect_uris;
    std::vector<std::string> post_logout_redirect_uris;
    // Login name to the claims the provider gives that user.
    boost::json::object users;
    std::string id_token_alg = "RS256";
};

class TestProvider {
public:
    // Waits until the provider listens. Fails when node or the npm package is missing
    // (run `npm ci` in testing/oidc) or the provider does not come up.
    static std::expected<TestProvider, std::string> start(const ProviderOptions& options);

    TestProvider(TestProvider&& other) noexcept;
    TestProvider& operator=(TestProvider&&) = delete;
    ~TestProvider();

    const std::string& issuer() const { return issuer_; }  // http://127.0.0.1:PORT/realms/<realm>
    std::uint16_t port() const { return port_; }

private:
    TestProvider() = default;
    int pid_ = -1;
    std::string issuer_;
    std::uint16_t port_ = 0;
};

// Whether a missing peer must fail the test rather than skip it.
bool peers_required();

}  // namespace testing_oidc
