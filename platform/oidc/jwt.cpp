/*
 * Splits compact JWS tokens into decoded parts, builds OpenSSL public keys from JWK members, and
 * checks RS256 and ES256 signatures with them. A token goes through parse_compact_jws, which keeps
 * the signed text beside the decoded header, payload and signature; a key set goes through
 * keys_from_jwks, and PublicKey::verify brings the two together. Parsing says nothing about who
 * signed, so claims may be relied on only after verify has returned true. Malformed input is
 * reported by an error text, an empty optional, null or false, and the helpers free their OpenSSL
 * objects by hand.
 */
#include "platform/oidc/jwt.hpp"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json/parse.hpp>

#include "platform/util/base64.hpp"

namespace platform::oidc {

namespace json = boost::json;

namespace {

// Shorter RSA keys are within reach of factoring; NIST retired them years ago.
constexpr int min_rsa_bits = 2048;

// Compact JWS segments are base64url without padding (RFC 7515 section 2): a segment
// with "=" or any other character outside the alphabet is not the token that was
// signed, even where a lenient decoder would read the same bytes from it.
bool is_unpadded_base64url(std::string_view part) {
    // The ranges are spelled out because isalnum depends on the locale and is undefined for
    // negative char values. An empty segment passes, as all_of holds for an empty range.
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<std::string> decode_segment(std::string_view part) {
    if (!is_unpadded_base64url(part)) return std::nullopt;
    return util::base64url_decode(part);
}

std::optional<json::object> decode_json_part(std::string_view part) {
    auto bytes = decode_segment(part);
    if (!bytes) return std::nullopt;
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON through ec instead of throwing, so bad token
    // text ends as an empty result.
    auto value = json::parse(*bytes, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return std::move(value.as_object());
}

// A member of another JSON type counts as absent: "kid": 7 reads the same as no kid.
std::optional<std::string> text_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Returns a key the caller must free, or null; params stays the caller's to free.
EVP_PKEY* pkey_from_params(const char* type, OSSL_PARAM* params) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (!ctx) return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

// Reads n and e as big-endian unsigned integers. Each step runs only if the ones before it
// succeeded, and both outcomes reach the same cleanup, which works because the OpenSSL free
// functions accept null.
EVP_PKEY* rsa_key(const std::string& n, const std::string& e) {
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* pkey = nullptr;
    if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) && (params = OSSL_PARAM_BLD_to_param(bld)))
        pkey = pkey_from_params("RSA", params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    return pkey;
}

EVP_PKEY* p256_key(const std::string& x, const std::string& y) {
    // A P-256 coordinate is exactly 32 bytes with its leading zeros kept. Without fixed lengths
    // the joined point would not show where x ends and y begins.
    if (x.size() != 32 || y.size() != 32) return nullptr;
    // The uncompressed point form is the byte 4, then x, then y: 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04" + x + y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* pkey = nullptr;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) &&
        (params = OSSL_PARAM_BLD_to_param(bld)))
        pkey = pkey_from_params("EC", params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// JWS carries an ECDSA signature as r || s; OpenSSL verifies the DER form.
std::optional<std::string> ecdsa_raw_to_der(std::string_view raw) {
    // Both reads below take 32 bytes at fixed offsets, so any other length has to be refused
    // first.
    if (raw.size() != 64) return std::nullopt;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they are freed
    // separately here; after success, freeing sig frees them too.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the output itself, hence the OPENSSL_free after the
    // bytes are copied.
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Requires exactly two dots. In "aaa.bbb.ccc" they are at 3 and 7, so the header is substr(0, 3),
// the payload substr(4, 3) and the signature starts at 8; "abc.def" has one dot and is refused.
std::expected<CompactJws, std::string> parse_compact_jws(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::unexpected("id token is not a compact JWS");
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::unexpected("id token is not a compact JWS");
    auto header = decode_json_part(token.substr(0, first));
    if (!header) return std::unexpected("id token header is not a JSON object");
    auto payload = decode_json_part(token.substr(first + 1, second - first - 1));
    if (!payload) return std::unexpected("id token payload is not a JSON object");
    auto signature = decode_segment(token.substr(second + 1));
    if (!signature) return std::unexpected("id token signature is not base64url");
    // The signing input is cut from the token as received, since serialising the decoded JSON
    // again could change spacing or member order and the signature would no longer match.
    return CompactJws{std::move(*header), std::move(*payload), std::string(token.substr(0, second)),
                      std::move(*signature)};
}

std::optional<json::object> jws_payload(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return decode_json_part(token.substr(first + 1, second - first - 1));
}

std::expected<PublicKey, std::string> PublicKey::from_jwk(const json::object& jwk) {
    PublicKey key;
    auto kty = text_member(jwk, "kty");
    if (!kty) return std::unexpected("jwk without kty");
    key.kty_ = *kty;
    // A key without a kid gets the empty text, so kid() does not tell the two cases apart.
    key.kid_ = text_member(jwk, "kid").value_or("");
    key.alg_ = text_member(jwk, "alg");
    // A JWK without "use" keeps the default and counts as a signature key; a value other than
    // "sig" rules it out.
    if (auto use = text_member(jwk, "use")) key.use_sig_ = *use == "sig";
    auto member_bytes = [&](std::string_view name) -> std::optional<std::string> {
        auto text = text_member(jwk, name);
        if (!text) return std::nullopt;
        return util::base64url_decode(*text);
    };
    EVP_PKEY* pkey = nullptr;
    if (*kty == "RSA") {
        auto n = member_bytes("n");
        auto e = member_bytes("e");
        if (!n || !e) return std::unexpected("rsa jwk without n or e");
        pkey = rsa_key(*n, *e);
    } else if (*kty == "EC") {
        // An empty optional compares unequal to a text, so a missing "crv" is refused here as
        // well.
        if (text_member(jwk, "crv") != "P-256") return std::unexpected("unsupported ec curve");
        auto x = member_bytes("x");
        auto y = member_bytes("y");
        if (!x || !y) return std::unexpected("ec jwk without x or y");
        pkey = p256_key(*x, *y);
    } else {
        return std::unexpected("unsupported key type " + *kty);
    }
    if (!pkey) return std::unexpected("jwk is not a valid public key");
    // The size is asked of the finished key, so leading zero bytes in n do not count towards it.
    // The key is not yet held by a shared_ptr and must be freed by hand.
    if (*kty == "RSA" && EVP_PKEY_get_bits(pkey) < min_rsa_bits) {
        EVP_PKEY_free(pkey);
        return std::unexpected("rsa jwk is shorter than 2048 bits");
    }
    // From here the shared_ptr owns the key: copies of a PublicKey share one EVP_PKEY, and the
    // last one frees it.
    key.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    return key;
}

// The algorithm named by the caller must fit the key type before OpenSSL is asked, so an RSA key
// is not tried on an ES256 token. ES256 signatures are first converted to DER; RS256 ones pass
// unchanged.
bool PublicKey::verify(std::string_view alg, std::string_view input, std::string_view signature) const {
    std::string der;
    if (alg == "RS256") {
        if (kty_ != "RSA") return false;
        der = std::string(signature);
    } else if (alg == "ES256") {
        if (kty_ != "EC") return false;
        auto converted = ecdsa_raw_to_der(signature);
        if (!converted) return false;
        der = std::move(*converted);
    } else {
        return false;
    }
    if (alg_ && *alg_ != alg) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for an
    // error, so the result is compared with 1 and not taken as a bool.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(pkey_.get())) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// An entry that cannot be read is skipped without failing the set, and a document without a "keys"
// array yields no keys. The order of the set is kept.
std::vector<PublicKey> keys_from_jwks(const json::value& jwks) {
    std::vector<PublicKey> out;
    if (!jwks.is_object()) return out;
    auto it = jwks.as_object().find("keys");
    if (it == jwks.as_object().end() || !it->value().is_array()) return out;
    for (const auto& k : it->value().as_array()) {
        if (!k.is_object()) continue;
        auto key = PublicKey::from_jwk(k.as_object());
        if (key && key->usable_for_signatures()) out.push_back(std::move(*key));
    }
    return out;
}

}  // namespace platform::oidc
