#pragma once
// Throwaway certificates for tests: a CA and leaf certificates signed by it.

#include <string>
#include <vector>

namespace platform::http::test_support {

struct KeyPair {
    std::string cert_pem;
    std::string key_pem;
};

struct TestCa {
    KeyPair ca;
    // Issues a leaf certificate; `sans` are "DNS:name" or "IP:addr" entries.
    KeyPair issue(const std::string& common_name, const std::vector<std::string>& sans, bool client = false) const;
};

TestCa make_ca(const std::string& common_name);

}  // namespace platform::http::test_support
