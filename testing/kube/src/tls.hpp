#pragma once

#include <expected>
#include <string>

namespace testing_support::kube::detail {

struct Certificates {
    std::string ca_pem;
    std::string cert_pem;  // for 127.0.0.1 and localhost, signed by the CA
    std::string key_pem;
};

// A fresh CA and server certificate (EC P-256), made at every start.
std::expected<Certificates, std::string> make_certificates();

}  // namespace testing_support::kube::detail
