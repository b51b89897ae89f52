#pragma once
// JSON Web Signature checks for ID tokens: the compact serialisation, JWK public
// keys, and RS256 / ES256 signatures verified with OpenSSL. Internal to platform/oidc
// but kept apart so that it can be tested without a provider.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace platform::oidc {

// A compact JWS split and decoded; nothing checked but its form.
struct CompactJws {
    boost::json::object header;
    boost::json::object payload;
    std::string signing_input;  // "<header>.<payload>" as received
    std::string signature;      // raw bytes
};

std::expected<CompactJws, std::string> parse_compact_jws(std::string_view token);

// The payload of a compact JWS as a JSON object, without any check of the signature:
// for reading claims of a token that has already been verified.
std::optional<boost::json::object> jws_payload(std::string_view token);

// One public key from a JWK Set.
class PublicKey {
public:
    // Reads an RSA ("kty":"RSA") or P-256 ("kty":"EC","crv":"P-256") public key.
    static std::expected<PublicKey, std::string> from_jwk(const boost::json::object& jwk);

    const std::string& kid() const { return kid_; }
    const std::string& kty() const { return kty_; }
    // The JWK's "alg", when it names one.
    const std::optional<std::string>& alg() const { return alg_; }
    bool usable_for_signatures() const { return use_sig_; }

    // Whether `signature` is a valid `alg` signature of `input` under this key.
    bool verify(std::string_view alg, std::string_view input, std::string_view signature) const;

private:
    std::string kid_;
    std::string kty_;
    std::optional<std::string> alg_;
    bool use_sig_ = true;
    std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// Keys of a JWK Set that this layer can use; keys of other types are left out.
std::vector<PublicKey> keys_from_jwks(const boost::json::value& jwks);

inline bool is_supported_alg(std::string_view alg) { return alg == "RS256" || alg == "ES256"; }

}  // namespace platform::oidc
