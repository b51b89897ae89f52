#pragma once

// Tenant roles and databases: one of each per bouncer on the PostgreSQL server, made and
// dropped over an administrator connection.
//
// Names come from the bouncer's name alone. PostgreSQL cuts identifiers at 63 bytes and
// compares them byte for byte, so the mapping keeps short plain names readable and gives
// every other name a hashed form that no other bouncer name can give:
//   - a name of 1 to 58 characters from [a-z0-9-]: "soju_" + the name, hyphens as '_';
//   - any other name: "soju_" + up to 37 readable characters + '-' + 20 hexadecimal
//     digits of the name's SHA-256. Plain forms never hold a '-', so the two forms
//     never meet.
// The prefix keeps tenants apart from the server's own roles and databases ("postgres",
// "template1").
//
// Since names ignore the namespace, the server records which bouncer a role and a
// database belong to (a COMMENT naming its namespace and name). Provisioning refuses a
// role or database recorded for another bouncer; deprovisioning leaves it alone.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/connection.hpp"
#include "types.hpp"

namespace bouncer {

inline constexpr std::string_view TENANT_PREFIX = "soju_";
inline constexpr std::size_t TENANT_PASSWORD_LENGTH = 32;

// The bouncer a tenant role and database belong to.
struct TenantOwner {
    std::string namespace_;
    std::string name;
};

struct TenantNames {
    std::string role;
    std::string database;
};

TenantNames tenant_names(std::string_view bouncer_name);

// The text recorded on a tenant's role and database.
std::string owner_record(const TenantOwner& owner);

// A new password of ASCII letters and digits from the CSPRNG.
std::string generate_password();

// postgres://role:password@host:port/database?sslmode=...; user, password and database
// percent-encoded, an IPv6 host in brackets.
std::string build_tenant_uri(std::string_view host, std::uint16_t port, std::string_view bouncer_name,
                             std::string_view password, std::string_view sslmode = DEFAULT_DB_SSLMODE);

// Makes sure the tenant role (with this password, able to log in) and the tenant database
// (owned by the role, closed to other roles) exist and belong to `owner`. Safe to call on
// every pass.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> provision_tenant_db(
    platform::pg::Connection& client, const TenantOwner& owner, std::string_view password);

// Ends the connections to the tenant database, drops it, then drops the tenant role;
// what is already gone is no error. A role or database recorded for another bouncer is
// left in place (and logged), so removing one bouncer never takes another's data.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> deprovision_tenant_db(
    platform::pg::Connection& client, const TenantOwner& owner);

}  // namespace bouncer
