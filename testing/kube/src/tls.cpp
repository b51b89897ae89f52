/*
 * Makes a short-lived certificate authority and a server certificate signed by it, and returns
 * both with the server's private key as PEM text, without touching the disk. make_certificates
 * builds the CA first, since make_cert needs the issuer's name, key identifier and key for the
 * second certificate. Failures come back as text that openssl_error draws from the library's error
 * queue.
 */
#include "testing/kube/src/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testing/support/openssl.hpp"

namespace testing_support::kube::detail {

namespace {

using testing_support::bio_text;
using testing_support::Owned;

// Takes the oldest queued error, usually the nearest to the cause, and clears the rest so that a
// later failure does not report them.
std::string openssl_error(std::string_view what) {
    std::string s(what);
    if (auto e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += ": ";
        s += buf;
    }
    ERR_clear_error();
    return s;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context lets OpenSSL work out values that depend on a certificate: "hash" reads the
    // subject's public key, "keyid" the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A null issuer makes the certificate self-signed, and issuer_key must then be the private half of
// key.
std::expected<Owned<X509>, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer,
                                                  EVP_PKEY* issuer_key, bool ca) {
    Owned<X509> cert(X509_new());
    if (!cert) return std::unexpected(openssl_error("X509_new"));
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    Owned<BIGNUM> serial(BN_new());
    if (!serial || !BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return std::unexpected(openssl_error("serial number"));
    // Starting an hour back allows for clocks that differ a little; the end is 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // The subject must already be set here, as a self-signed certificate copies its own as the
    // issuer.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Clients match the host they dialled against the alternative names. "keyid:always" needs
        // a key identifier in the issuer, which the CA got from the shared line above.
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok) return std::unexpected(openssl_error("certificate extensions"));
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
    return cert;
}

template <class F>
std::string to_pem(F write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // An empty string stands for failure, which make_certificates tests after encoding.
    if (!bio || !write(bio.get())) return {};
    return bio_text(bio.get());
}

}  // namespace

std::expected<Certificates, std::string> make_certificates() {
    Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!ca_key || !key) return std::unexpected(openssl_error("EVP_EC_gen"));
    auto ca = make_cert(ca_key.get(), "fake-kube-api CA", nullptr, ca_key.get(), true);
    if (!ca) return std::unexpected(ca.error());
    auto cert = make_cert(key.get(), "localhost", ca->get(), ca_key.get(), false);
    if (!cert) return std::unexpected(cert.error());
    Certificates out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()) == 1; });
    out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()) == 1; });
    out.key_pem = to_pem(
        [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    if (out.ca_pem.empty() || out.cert_pem.empty() || out.key_pem.empty())
        return std::unexpected(openssl_error("PEM encoding"));
    return out;
}

}  // namespace testing_support::kube::detail
