/*
 * Generates a fresh RSA or P-256 key pair in memory, signs JSON payloads with its private half and
 * exports its public half as a JWK. sign() builds a header and hands it to sign_with_header(),
 * which encodes both parts and gets the signature from raw_signature(). The algorithm name stored
 * at construction picks the branch in key generation, JWK export and signature format, so the
 * three agree. jwks_of() gathers the public halves of several keys into one key set.
 */
#pragma once
// Test keys that sign ID tokens the way a provider does, and publish themselves as JWKs.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/util/base64.hpp"

namespace platform::oidc::testing_support {

class TestKey {
public:
    // alg "RS256" or "ES256"; rsa_bits sizes an RS256 key.
    TestKey(std::string alg, std::string kid, unsigned rsa_bits = 2048) : alg_(std::move(alg)), kid_(std::move(kid)) {
        // Any name other than "RS256" gets a P-256 key. The test reads alg_ because the parameter
        // has already been moved from.
        EVP_PKEY* key = alg_ == "RS256" ? EVP_RSA_gen(rsa_bits) : EVP_EC_gen("P-256");
        if (!key) throw std::runtime_error("key generation failed");
        // Copies of a TestKey share this one key pair, freed with the last of them.
        key_.reset(key, EVP_PKEY_free);
    }

    const std::string& alg() const { return alg_; }
    const std::string& kid() const { return kid_; }

    boost::json::object jwk() const {
        boost::json::object out;
        out["kid"] = kid_;
        out["use"] = "sig";
        out["alg"] = alg_;
        if (alg_ == "RS256") {
            out["kty"] = "RSA";
            out["n"] = util::base64url_encode(bn_param(OSSL_PKEY_PARAM_RSA_N));
            out["e"] = util::base64url_encode(bn_param(OSSL_PKEY_PARAM_RSA_E));
        } else {
            // An uncompressed P-256 point is a 0x04 byte, 32 bytes of x and 32 of y: 65 in all, so
            // x starts at 1 and y at 33.
            unsigned char point[65];
            std::size_t len = 0;
            EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
            std::string p(reinterpret_cast<char*>(point), len);
            out["kty"] = "EC";
            out["crv"] = "P-256";
            out["x"] = util::base64url_encode(p.substr(1, 32));
            out["y"] = util::base64url_encode(p.substr(33, 32));
        }
        return out;
    }

    // A compact JWS of the payload; `header_alg` overrides the header's "alg".
    std::string sign(const boost::json::object& payload, std::string header_alg = {}) const {
        // The override changes only the header text: an RS256 key given "ES256" still makes an RSA
        // signature.
        boost::json::object header{{"alg", header_alg.empty() ? alg_ : header_alg}, {"typ", "JWT"}, {"kid", kid_}};
        return sign_with_header(header, payload);
    }

    // A compact JWS with exactly this header.
    std::string sign_with_header(const boost::json::object& header, const boost::json::object& payload) const {
        std::string input = util::base64url_encode(boost::json::serialize(header)) + "." +
                            util::base64url_encode(boost::json::serialize(payload));
        return input + "." + util::base64url_encode(raw_signature(input));
    }

    std::string raw_signature(const std::string& input) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
        // With no buffer this call only reports the maximum size. A DER signature may come out
        // shorter, hence the resize after the second call.
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        if (alg_ == "RS256") return sig;
        // DER to r || s, each 32 bytes.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        std::string raw(64, '\0');
        // Padding keeps the halves in place: a 31-byte r gets one leading zero, and s still starts
        // at byte 32.
        BN_bn2binpad(ECDSA_SIG_get0_r(ec), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(ec), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(ec);
        return raw;
    }

private:
    std::string bn_param(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_.get(), name, &bn);
        // Sized to the minimal big-endian form, without leading zeros: 65537 gives the three bytes
        // 01 00 01.
        std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
        BN_free(bn);
        return out;
    }

    std::string alg_;
    std::string kid_;
    std::shared_ptr<EVP_PKEY> key_;
};

inline boost::json::object jwks_of(const std::vector<const TestKey*>& keys) {
    boost::json::array list;
    for (const auto* k : keys) list.push_back(k->jwk());
    return boost::json::object{{"keys", list}};
}

}  // namespace platform::oidc::testing_support
