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
// role or database recorded for another bouncer and adopts one that carries no record
// (made before records existed, restored from a backup, made by hand); deprovisioning
// drops only what is recorded as ours.
//
// The administrator need not be a superuser: a role with CREATEDB and CREATEROLE, as
// managed services give, does it all once it is a member of each tenant role (for the
// ownership of the tenant's database and for ending the tenant's connections). It makes
// itself one: before PostgreSQL 16 CREATEROLE may grant any non-superuser role; from 16
// on the creator of a role holds ADMIN OPTION on it and grants itself INHERIT and SET.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bouncer-operator/src/types.hpp"
#include "platform/pg/connection.hpp"
#include "platform/pg/pool.hpp"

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

// What the server holds under a tenant's names, as provisioning and cleanup found it.
struct TenantRoleState {
    std::optional<std::string> record;  // the owner record; nullopt: none
    bool superuser = false;
    // The administrator has the role's privileges (and, from 16 on, may SET ROLE to it).
    bool usable = false;
};
struct TenantDatabaseState {
    std::string owner;                  // the role that owns it
    std::optional<std::string> record;  // the owner record; nullopt: none
};
struct TenantState {
    std::optional<TenantRoleState> role;
    std::optional<TenantDatabaseState> database;
};

// The pieces of statement text for one tenant, quoted by the connection.
struct TenantSql {
    std::string role;      // quoted identifier
    std::string database;  // quoted identifier
    std::string database_literal;
    std::string record;    // the owner record as a literal
    std::string password;  // the password (or its verifier) as a literal; empty for cleanup
};

// First release whose CREATEROLE rules need explicit INHERIT and SET grants.
inline constexpr int PG_16 = 160000;

// The statement batches that bring the tenant from `state` to provisioned, in order, or
// the reason it is refused (nothing is run then).
std::expected<std::vector<std::string>, std::string> provision_statements(const TenantState& state,
                                                                          const TenantNames& names,
                                                                          const TenantOwner& owner,
                                                                          const TenantSql& sql, int server_version);

struct CleanupPlan {
    std::vector<std::string> statements;
    // "database", "role": what belongs to somebody else and is left in place.
    std::vector<std::string> left;
};

// The statement batches of a cleanup: the tenant's connections ended, its database
// dropped, its role dropped, each only when it is ours.
CleanupPlan deprovision_statements(const TenantState& state, const TenantNames& names, const TenantOwner& owner,
                                   const TenantSql& sql, int server_version);

// Makes sure the tenant role (with this password, able to log in) and the tenant database
// (owned by the role, closed to other roles) exist and belong to `owner`. Safe to call on
// every pass.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> provision_tenant_db(platform::pg::Connection& client,
                                                                                     const TenantOwner& owner,
                                                                                     std::string_view password);

// Ends the connections to the tenant database, drops it, then drops the tenant role;
// what is already gone is no error. A role or database recorded for another bouncer is
// left in place (and logged), so removing one bouncer never takes another's data.
boost::asio::awaitable<std::expected<void, platform::pg::Error>> deprovision_tenant_db(platform::pg::Connection& client,
                                                                                       const TenantOwner& owner);

// Tried once at start-up: takes an administrator connection from `pool` and logs where
// the program stands, naming `server` (host and port, never the URI): INFO "database
// reachable" with the server's version, or WARN when the connection fails, when the
// server is older than the oldest release the statements need (13: DROP DATABASE ...
// WITH (FORCE)), or when the administrator role lacks what provisioning needs. Never
// fails: passes try again on their own.
boost::asio::awaitable<void> check_database(platform::pg::Pool pool, std::string server);

inline constexpr int PG_OLDEST = 130000;

}  // namespace bouncer
