/*
 * Builds short-lived EC certificates in memory with OpenSSL and hands them out as PEM text.
 * make_ca produces a self-signed authority; TestCa::issue parses that PEM again and signs a leaf
 * with it. Both start from new_cert, then set the issuer, add the extensions and sign last,
 * because the signature covers everything set before it. OpenSSL objects are held in Owned, and
 * failed checks throw.
 */
#include "platform/http/tests/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "testing/support/openssl.hpp"

namespace platform::http::test_support {
namespace {

using testing_support::bio_text;
using testing_support::Owned;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string key_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase arguments leave the key unencrypted, so it can be loaded
    // without a password prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
    return bio_text(bio.get());
}

Owned<EVP_PKEY> read_key(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying, so pem must outlive it.
    // Unreadable text gives a null key, which the caller has to check.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Owned<X509> read_cert(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values such as "hash" be computed from the subject's public key, so that
    // key must be set before this is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Owned<X509> new_cert(EVP_PKEY* key, const std::string& cn) {
    Owned<X509> cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit cleared, the encoded serial number needs no extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

}  // namespace

TestCa make_ca(const std::string& common_name) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "ca key");
    auto cert = new_cert(key.get(), common_name);
    // Issuer and subject are the same name, and the key below signs its own certificate: this
    // makes it a root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign ca");
    return TestCa{KeyPair{cert_pem(cert.get()), key_pem(key.get())}};
}

KeyPair TestCa::issue(const std::string& common_name, const std::vector<std::string>& sans, bool client) const {
    auto ca_key = read_key(ca.key_pem);
    auto ca_cert = read_cert(ca.cert_pem);
    check(ca_key && ca_cert, "read ca");
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "leaf key");
    auto cert = new_cert(key.get(), common_name);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // A leaf serves one role only, so a server certificate does not pass as a client one.
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
    if (!sans.empty()) {
        std::string list;
        for (const auto& san : sans) list += (list.empty() ? "" : ",") + san;
        add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, list);
    }
    // Signed with the CA's key, not the leaf's own; X509_sign returns the signature size, so
    // success is a positive number.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
    return KeyPair{cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace platform::http::test_support
