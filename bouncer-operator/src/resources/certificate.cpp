/*
 * Builds the cert-manager Certificate that requests a bouncer's TLS key pair, from the DNS names
 * and issuer in spec.tls. The Secret it is issued into has the name that the Deployment's tls
 * volume refers to.
 */
#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

json::object build_certificate(const SojuBouncer& bouncer) {
    const auto& name = name_of(bouncer);
    json::array dns_names;
    json::object issuer_ref;
    // Without spec.tls the object is still built, with an empty dnsNames and issuerRef, so whether
    // a Certificate is wanted is for the caller to decide.
    if (bouncer.spec.tls) {
        for (const auto& n : bouncer.spec.tls->dns_names) dns_names.emplace_back(n);
        issuer_ref = json::object{
            {"name", bouncer.spec.tls->issuer_ref.name},
            {"kind", bouncer.spec.tls->issuer_ref.kind},
            {"group", "cert-manager.io"},
        };
    }
    return json::object{
        {"apiVersion", "cert-manager.io/v1"},
        {"kind", "Certificate"},
        {"metadata", to_json(owned_meta(bouncer, tls_name(name)))},
        {"spec",
         json::object{
             // The Deployment mounts this Secret at TLS_DIR.
             {"secretName", tls_name(name)},
             {"dnsNames", std::move(dns_names)},
             {"issuerRef", std::move(issuer_ref)},
         }},
    };
}

}  // namespace bouncer
