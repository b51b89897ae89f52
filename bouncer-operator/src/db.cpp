#include "bouncer-operator/src/db.hpp"

#include <mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/log/log.hpp"
#include "platform/util/base64.hpp"
#include "platform/util/random.hpp"

namespace bouncer {

namespace pg = platform::pg;
using boost::asio::awaitable;

namespace {

constexpr std::size_t MAX_IDENTIFIER = 63;
constexpr std::size_t HASH_DIGITS = 20;
constexpr std::size_t READABLE_MAX = MAX_IDENTIFIER - TENANT_PREFIX.size() - 1 - HASH_DIGITS;

constexpr std::string_view PASSWORD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_plain(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

std::string tenant_identifier(std::string_view name) {
    std::string out(TENANT_PREFIX);
    bool plain = !name.empty() && name.size() <= MAX_IDENTIFIER - TENANT_PREFIX.size();
    for (char c : name) plain = plain && is_plain(c);
    if (plain) {
        for (char c : name) out.push_back(c == '-' ? '_' : c);
        return out;
    }
    for (char c : name.substr(0, READABLE_MAX)) out.push_back(is_plain(c) && c != '-' ? c : '_');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
    out.push_back('-');
    out += hex(digest, HASH_DIGITS / 2);
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xf]);
        }
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

// The SCRAM-SHA-256 verifier of a password, in the form PostgreSQL stores: the server
// takes such a text as the password's verifier instead of hashing it again.
std::expected<std::string, pg::Error> scram_verifier(std::string_view password);

// Deriving a verifier costs about a millisecond of CPU, and every pass sets the role's
// password again; the verifier of a role's current password is kept, keyed by a digest
// of the password, so that only a new password costs a derivation.
class VerifierCache {
public:
    std::expected<std::string, pg::Error> get(const std::string& role, std::string_view password) {
        auto digest = sha256_hex(password);
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(role);
            if (it != entries_.end() && it->second.first == digest) return it->second.second;
        }
        auto verifier = scram_verifier(password);
        if (!verifier) return verifier;
        std::lock_guard lock(mutex_);
        if (entries_.size() >= MAX_ENTRIES) entries_.clear();
        entries_[role] = {std::move(digest), *verifier};
        return verifier;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 100000;
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<std::string, std::string>> entries_;
};

VerifierCache& verifier_cache() {
    static VerifierCache cache;
    return cache;
}

// The password as the statement that sets it carries it. For ASCII passwords (which
// SCRAM's SASLprep leaves unchanged) that is the verifier computed here, so the clear
// password never travels in statement text, where the server's statement log would keep
// it. Other passwords go as they are, for the server to prepare and hash as clients do.
std::expected<std::string, pg::Error> password_for_server(const std::string& role, std::string_view password) {
    for (unsigned char c : password)
        if (c >= 0x80) return std::string(password);
    return verifier_cache().get(role, password);
}

std::expected<std::string, pg::Error> scram_verifier(std::string_view password) {
    constexpr int iterations = 4096;
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::unexpected(pg::Error{"no random bytes for a salt"});
    unsigned char salted[SHA256_DIGEST_LENGTH];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, iterations,
                          EVP_sha256(), sizeof salted, salted) != 1)
        return std::unexpected(pg::Error{"cannot derive the password verifier"});
    auto hmac = [&](std::string_view label, unsigned char* out) {
        unsigned int len = SHA256_DIGEST_LENGTH;
        return HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(label.data()),
                    label.size(), out, &len) != nullptr;
    };
    unsigned char client_key[SHA256_DIGEST_LENGTH], server_key[SHA256_DIGEST_LENGTH];
    unsigned char stored_key[SHA256_DIGEST_LENGTH];
    if (!hmac("Client Key", client_key) || !hmac("Server Key", server_key))
        return std::unexpected(pg::Error{"cannot derive the password verifier"});
    SHA256(client_key, sizeof client_key, stored_key);
    OPENSSL_cleanse(salted, sizeof salted);
    OPENSSL_cleanse(client_key, sizeof client_key);
    auto b64 = [](const unsigned char* p, std::size_t n) {
        return platform::util::base64_encode(std::string_view(reinterpret_cast<const char*>(p), n));
    };
    return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + b64(salt, sizeof salt) + "$" +
           b64(stored_key, sizeof stored_key) + ":" + b64(server_key, sizeof server_key);
}

// "usable": the administrator has the role's privileges; from 16 on it must also be
// able to SET ROLE to it (CREATE DATABASE ... OWNER asks for that).
constexpr std::string_view ROLE_QUERY =
    "SELECT shobj_description(oid, 'pg_authid') AS owner, rolsuper, pg_has_role(oid, 'USAGE') AS usable "
    "FROM pg_roles WHERE rolname = $1";
constexpr std::string_view ROLE_QUERY_16 =
    "SELECT shobj_description(oid, 'pg_authid') AS owner, rolsuper, "
    "pg_has_role(oid, 'USAGE') AND pg_has_role(oid, 'SET') AS usable "
    "FROM pg_roles WHERE rolname = $1";
constexpr std::string_view DATABASE_QUERY =
    "SELECT pg_get_userbyid(datdba) AS dba, shobj_description(oid, 'pg_database') AS owner "
    "FROM pg_database WHERE datname = $1";

std::expected<TenantSql, pg::Error> quote(const pg::Connection& c, const TenantNames& names, const TenantOwner& owner) {
    auto role = c.escape_identifier(names.role);
    if (!role) return std::unexpected(role.error());
    auto database = c.escape_identifier(names.database);
    if (!database) return std::unexpected(database.error());
    auto database_literal = c.escape_literal(names.database);
    if (!database_literal) return std::unexpected(database_literal.error());
    auto record = c.escape_literal(owner_record(owner));
    if (!record) return std::unexpected(record.error());
    return TenantSql{std::move(*role), std::move(*database), std::move(*database_literal), std::move(*record), {}};
}

// Statement texts are named locals throughout: see CONTRIBUTING.md, "g++ 12 and
// coroutines".

awaitable<std::expected<TenantState, pg::Error>> inspect(pg::Connection& c, const TenantNames& names) {
    TenantState state;
    const std::string_view role_query = c.server_version() >= PG_16 ? ROLE_QUERY_16 : ROLE_QUERY;
    auto role_params = pg::params(names.role);
    auto role = co_await c.query_opt(role_query, std::move(role_params));
    if (!role) co_return std::unexpected(role.error());
    if (*role) {
        state.role = TenantRoleState{
            .record = (*role)->get("owner"),
            .superuser = (*role)->get("rolsuper") == "t",
            .usable = (*role)->get("usable") == "t",
        };
    }
    auto database_params = pg::params(names.database);
    auto database = co_await c.query_opt(DATABASE_QUERY, std::move(database_params));
    if (!database) co_return std::unexpected(database.error());
    if (*database) {
        state.database =
            TenantDatabaseState{.owner = (*database)->get("dba").value_or(""), .record = (*database)->get("owner")};
    }
    co_return state;
}

enum class Whose { ours, unrecorded, other };

Whose whose(const std::optional<std::string>& record, const std::string& ours) {
    if (!record) return Whose::unrecorded;
    return *record == ours ? Whose::ours : Whose::other;
}

// Membership of the tenant role for the administrator. Before 16 the member inherits
// by its own INHERIT attribute (on by default) and CREATEROLE may grant any
// non-superuser role; from 16 on INHERIT and SET are options of the grant, which the
// administrator may make for the roles it holds ADMIN OPTION on (those it created).
std::string membership_grant(const TenantSql& sql, int server_version) {
    std::string grant = "GRANT " + sql.role + " TO CURRENT_USER";
    if (server_version >= PG_16) grant += " WITH INHERIT TRUE, SET TRUE";
    return grant;
}

// Only what was found to be ours is dropped at cleanup: recorded as ours, or a database
// left unrecorded by a pass cut off just after it created it (owned by our role).
bool database_is_ours(const TenantState& state, const TenantNames& names, const std::string& record) {
    if (!state.database) return false;
    switch (whose(state.database->record, record)) {
    case Whose::ours:
        return true;
    case Whose::other:
        return false;
    case Whose::unrecorded:
        return state.database->owner == names.role && state.role && state.role->record == record;
    }
    return false;
}

}  // namespace

TenantNames tenant_names(std::string_view bouncer_name) {
    auto id = tenant_identifier(bouncer_name);
    return {id, id};
}

std::string owner_record(const TenantOwner& owner) { return "SojuBouncer " + owner.namespace_ + "/" + owner.name; }

std::string generate_password() { return platform::util::random_string(PASSWORD_ALPHABET, TENANT_PASSWORD_LENGTH); }

std::string build_tenant_uri(std::string_view host, std::uint16_t port, std::string_view bouncer_name,
                             std::string_view password, std::string_view sslmode) {
    auto names = tenant_names(bouncer_name);
    std::string host_part(host);
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) host_part = "[" + host_part + "]";
    return "postgres://" + percent_encode(names.role) + ":" + percent_encode(password) + "@" + host_part + ":" +
           std::to_string(port) + "/" + percent_encode(names.database) + "?sslmode=" + percent_encode(sslmode);
}

namespace {

// Another session created the role or database between our look and our CREATE.
bool lost_creation_race(const pg::Error& e) {
    return e.sqlstate == "42710"      // duplicate_object (a role)
           || e.sqlstate == "42P04"   // duplicate_database
           || e.sqlstate == "23505";  // unique_violation on the catalog's name index
}

// A pass creates at most two objects, so it can lose at most two races.
constexpr int MAX_PROVISION_ATTEMPTS = 3;

awaitable<std::expected<void, pg::Error>> run_all(pg::Connection& client, const std::vector<std::string>& batches) {
    for (const auto& sql : batches) {
        auto ran = co_await client.batch(sql);
        if (!ran) co_return std::unexpected(ran.error());
    }
    co_return std::expected<void, pg::Error>{};
}

awaitable<std::expected<void, pg::Error>> provision_once(pg::Connection& client, const TenantOwner& owner,
                                                         std::string_view password) {
    auto names = tenant_names(owner.name);
    auto sql = quote(client, names, owner);
    if (!sql) co_return std::unexpected(sql.error());
    auto stored = password_for_server(names.role, password);
    if (!stored) co_return std::unexpected(stored.error());
    auto secret = client.escape_literal(*stored);
    if (!secret) co_return std::unexpected(secret.error());
    sql->password = std::move(*secret);

    auto state = co_await inspect(client, names);
    if (!state) co_return std::unexpected(state.error());
    auto batches = provision_statements(*state, names, owner, *sql, client.server_version());
    if (!batches) co_return std::unexpected(pg::Error{std::move(batches).error()});
    co_return co_await run_all(client, *batches);
}

}  // namespace

awaitable<std::expected<void, pg::Error>> provision_tenant_db(pg::Connection& client, const TenantOwner& owner,
                                                              std::string_view password) {
    // Losing a creation race means another pass made the object meanwhile: look again,
    // and whoever won decides, through the owner record, whether it is ours.
    for (int attempt = 1;; ++attempt) {
        auto provisioned = co_await provision_once(client, owner, password);
        if (provisioned || attempt == MAX_PROVISION_ATTEMPTS || !lost_creation_race(provisioned.error()))
            co_return provisioned;
    }
}

awaitable<std::expected<void, pg::Error>> deprovision_tenant_db(pg::Connection& client, const TenantOwner& owner) {
    auto names = tenant_names(owner.name);
    auto sql = quote(client, names, owner);
    if (!sql) co_return std::unexpected(sql.error());
    auto state = co_await inspect(client, names);
    if (!state) co_return std::unexpected(state.error());

    auto plan = deprovision_statements(*state, names, owner, *sql, client.server_version());
    for (const auto& what : plan.left) {
        platform::log::warn("tenant belongs to another bouncer, left in place",
                            {{"name", owner.name},
                             {"namespace", owner.namespace_},
                             {what, what == "database" ? names.database : names.role}});
    }
    co_return co_await run_all(client, plan.statements);
}

std::expected<std::vector<std::string>, std::string> provision_statements(const TenantState& state,
                                                                          const TenantNames& names,
                                                                          const TenantOwner& owner,
                                                                          const TenantSql& sql, int server_version) {
    const auto record = owner_record(owner);
    // Every refusal comes before any statement: a tenant that is not ours is not touched.
    if (state.role) {
        if (whose(state.role->record, record) == Whose::other)
            return std::unexpected("tenant role " + names.role + " belongs to another bouncer");
        // Adopting it would publish a superuser's password in the tenant's Secret.
        if (state.role->superuser) return std::unexpected("tenant role " + names.role + " is a superuser");
    }
    if (state.database && whose(state.database->record, record) == Whose::other)
        return std::unexpected("tenant database " + names.database + " belongs to another bouncer");

    std::vector<std::string> batches;
    const auto grant = membership_grant(sql, server_version);
    if (!state.role) {
        // One implicit transaction: a role never exists without its record.
        batches.push_back("CREATE ROLE " + sql.role + " LOGIN PASSWORD " + sql.password + "; COMMENT ON ROLE " +
                          sql.role + " IS " + sql.record + "; " + grant);
    } else {
        // The password is set again every pass: a pass that failed before publishing its
        // password may have left the role with one nobody knows.
        std::string role_sql = "ALTER ROLE " + sql.role + " WITH LOGIN PASSWORD " + sql.password;
        if (!state.role->record) role_sql += "; COMMENT ON ROLE " + sql.role + " IS " + sql.record;
        if (!state.role->usable) role_sql += "; " + grant;
        batches.push_back(std::move(role_sql));
    }

    // PUBLIC may connect to every database by default; a tenant's is its own alone.
    const std::string record_database = "COMMENT ON DATABASE " + sql.database + " IS " + sql.record +
                                        "; REVOKE ALL ON DATABASE " + sql.database + " FROM PUBLIC";
    if (!state.database) {
        // CREATE DATABASE runs outside any transaction, so the record follows it apart.
        batches.push_back("CREATE DATABASE " + sql.database + " OWNER " + sql.role);
        batches.push_back(record_database);
    } else if (!state.database->record) {
        std::string adopt;
        if (state.database->owner != names.role)
            adopt = "ALTER DATABASE " + sql.database + " OWNER TO " + sql.role + "; ";
        batches.push_back(adopt + record_database);
    }
    return batches;
}

CleanupPlan deprovision_statements(const TenantState& state, const TenantNames& names, const TenantOwner& owner,
                                   const TenantSql& sql, int server_version) {
    const auto record = owner_record(owner);
    CleanupPlan plan;
    const bool role_ours = state.role && state.role->record == record;
    const bool database_ours = database_is_ours(state, names, record);

    // The tenant's ownership of its database and its sessions become the
    // administrator's through membership; a role made by an earlier version, or by a
    // superuser, may lack it.
    if (role_ours && !state.role->usable) plan.statements.push_back(membership_grant(sql, server_version));

    if (state.database && !database_ours) {
        plan.left.emplace_back("database");
    } else if (database_ours) {
        // The tenant's sessions end first; WITH (FORCE) covers those that arrive between
        // the two statements. Only sessions the administrator may end are asked for, so
        // that a session it may not end fails the drop with the server's own reason.
        plan.statements.push_back(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + sql.database_literal +
            " AND pid <> pg_backend_pid() AND pg_has_role(usesysid, 'USAGE')");
        plan.statements.push_back("DROP DATABASE IF EXISTS " + sql.database + " WITH (FORCE)");
    }

    // A database left in place and owned by our role keeps the role: it cannot go first.
    const bool role_holds_left_database = state.database && !database_ours && state.database->owner == names.role;
    if (state.role && (!role_ours || role_holds_left_database)) {
        plan.left.emplace_back("role");
    } else if (role_ours) {
        plan.statements.push_back("DROP ROLE IF EXISTS " + sql.role);
    }
    return plan;
}

namespace {

std::string single_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\t' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

constexpr std::string_view ADMIN_QUERY =
    "SELECT current_setting('server_version_num') AS version, rolsuper, rolcreatedb, rolcreaterole, rolinherit "
    "FROM pg_roles WHERE rolname = current_user";

}  // namespace

awaitable<void> check_database(pg::Pool pool, std::string server) {
    namespace log = platform::log;
    auto connection = co_await pool.acquire();
    if (!connection) {
        log::warn("database unreachable", {{"database", server}, {"error", single_line(connection.error().message)}});
        co_return;
    }
    auto row = co_await (*connection)->query_opt(ADMIN_QUERY);
    if (!row || !*row) {
        log::warn("database unreachable",
                  {{"database", server}, {"error", row ? "no administrator role" : single_line(row.error().message)}});
        co_return;
    }
    const auto version = (*connection)->server_version();
    const auto& r = **row;
    const auto version_text = r.get("version").value_or("");
    if (version < PG_OLDEST) {
        log::warn("database server too old: PostgreSQL 13 or later is needed",
                  {{"database", server}, {"server_version", version_text}});
        co_return;
    }
    if (r.get("rolsuper") != "t") {
        std::string missing;
        auto need = [&](std::string_view column, std::string_view what) {
            if (r.get(column) != "t") missing += (missing.empty() ? "" : " ") + std::string(what);
        };
        need("rolcreatedb", "CREATEDB");
        need("rolcreaterole", "CREATEROLE");
        // Before 16 a member inherits the privileges of its roles only with INHERIT.
        if (version < PG_16) need("rolinherit", "INHERIT");
        if (!missing.empty()) {
            log::warn("administrator role lacks privileges",
                      {{"database", server}, {"server_version", version_text}, {"missing", missing}});
            co_return;
        }
    }
    log::info("database reachable", {{"database", server}, {"server_version", version_text}});
}

}  // namespace bouncer
