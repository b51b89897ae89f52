/*
 * Carries a SojuBouncer from the raw JSON of one pass to a provisioned tenant database and applied
 * Kubernetes objects, or back to nothing on deletion. `reconcile` hands the object to the
 * finalizer step, which calls back into `handle_event`; that leads to `reconcile_apply` or
 * `reconcile_cleanup`. Within an apply pass the values chain: the password goes into the tenant
 * URI, the URI into the configuration text, and the hash of that text into the Deployment, so the
 * steps cannot be reordered freely. Failures travel up as `std::expected` errors, and
 * `apply_event` also writes them to the status. Nothing is kept between passes; the password is
 * read back from the cluster each time.
 */
#include "bouncer-operator/src/controller.hpp"

#include "bouncer-operator/src/db.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"
#include "platform/util/base64.hpp"
#include "platform/util/time.hpp"
#include "platform/util/utf8.hpp"

namespace bouncer {

namespace json = boost::json;
namespace kube = platform::kube;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

// A fallback for `update_status` alone: `reconcile` and `reconcile_apply` refuse a bouncer without
// a namespace.
constexpr std::string_view DEFAULT_NAMESPACE = "default";

// A value of a Secret's `data` map, decoded from base64 and then as UTF-8 lossily;
// nullopt when the key is absent or its value is not base64 (which no API server sends).
std::optional<std::string> secret_data(const json::object& secret, std::string_view key) {
    auto* data = secret.if_contains("data");
    if (!data || !data->is_object()) return std::nullopt;
    auto* value = data->get_object().if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    auto bytes = platform::util::base64_decode(value->get_string());
    if (!bytes) return std::nullopt;
    return platform::util::utf8_lossy(*bytes);
}

// Tells an absent key from one whose value cannot be decoded, which `secret_data` reports alike as
// nullopt. `password_from_secret` needs the difference to give the right error.
bool has_data_key(const json::object& secret, std::string_view key) {
    auto* data = secret.if_contains("data");
    return data && data->is_object() && data->get_object().contains(key);
}

// Takes the name out of a body that was just built, so that the name in the request URL and the
// one in the body cannot differ. Gives an empty string when there is none.
std::string name_in(const json::value& object) {
    auto* meta = object.is_object() ? object.get_object().if_contains("metadata") : nullptr;
    if (!meta || !meta->is_object()) return {};
    auto* name = meta->get_object().if_contains("name");
    return name && name->is_string() ? std::string(name->get_string()) : std::string();
}

// Arguments of co_await calls are named locals throughout: see CONTRIBUTING.md,
// "g++ 12 and coroutines".
awaitable<std::expected<void, Error>> apply(const Context& ctx, const kube::ResourceKind& kind, std::string_view ns,
                                            std::string_view name, const json::value& body) {
    // What the cluster sends back is not read: the next pass rebuilds everything anyway.
    auto applied = co_await ctx.client.apply(kind, ns, name, body, FIELD_MANAGER, true);
    if (!applied) co_return std::unexpected(Error::kube(std::move(applied).error()));
    co_return std::expected<void, Error>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Password

std::expected<std::string, Error> password_from_secret(const json::object& secret) {
    // An API server never sends stringData back, so a Secret read from the cluster is answered
    // from `data` below. An entry here that is not a string is passed over, and `data` is tried
    // next.
    if (auto* string_data = secret.if_contains("stringData"); string_data && string_data->is_object()) {
        auto* value = string_data->get_object().if_contains(DB_SECRET_PASSWORD_KEY);
        if (value && value->is_string()) return std::string(value->get_string());
    }
    // A key that is present but cannot be decoded is an error of its own, not treated as a missing
    // password.
    if (has_data_key(secret, DB_SECRET_PASSWORD_KEY)) {
        if (auto password = secret_data(secret, DB_SECRET_PASSWORD_KEY)) return std::move(*password);
        return std::unexpected(Error::missing_field("password in existing db secret is not base64"));
    }
    return std::unexpected(Error::missing_field("password key not found in existing db secret"));
}

awaitable<std::expected<std::string, Error>> get_or_create_password(const kube::Client& client, std::string_view ns,
                                                                    std::string_view bouncer_name) {
    const auto secret_name = db_secret_name(bouncer_name);
    // Two layers: the outer one is a failed request, the inner one a Secret that does not exist.
    auto secret = co_await client.get_opt(kube::kinds::secret, ns, secret_name);
    if (!secret) co_return std::unexpected(Error::kube(std::move(secret).error()));
    // A new password is made only when the Secret is known to be absent. A failed read or an
    // unreadable entry ends the pass instead, because a fresh password would replace the one
    // already in use. Until `reconcile_apply` has applied the Secret the new password is stored
    // nowhere in the cluster, so a pass that fails before that point is followed by one with a
    // different password.
    if (!*secret) co_return generate_password();
    co_return password_from_secret(**secret);
}

// ---------------------------------------------------------------------------------------
// OAuth2 URL

awaitable<std::expected<std::optional<std::string>, Error>> resolve_auth_url(const kube::Client& client,
                                                                             std::string_view ns,
                                                                             const SojuBouncer& bouncer) {
    const auto& auth = bouncer.spec.auth;
    if (!auth) co_return std::nullopt;
    // Returned without parsing, so a malformed URL is noticed only on the path with a
    // `secret_ref`.
    if (!auth->secret_ref) co_return auth->oauth2_url;

    const auto& secret_name = *auth->secret_ref;
    // Unlike the database Secret, this one is the user's to supply, so its absence fails the pass
    // rather than leading to a default.
    auto secret = co_await client.get(kube::kinds::secret, ns, secret_name);
    if (!secret) co_return std::unexpected(Error::kube(std::move(secret).error()));
    auto* data = secret->if_contains("data");
    if (!data || !data->is_object())
        co_return std::unexpected(Error::missing_field("secret " + secret_name + " has no data"));
    // A key that is missing or not base64 counts as empty; only a Secret without any `data` object
    // is an error.
    auto client_id = secret_data(*secret, "client-id").value_or("");
    auto client_secret = secret_data(*secret, "client-secret").value_or("");

    auto url = platform::url::parse(auth->oauth2_url);
    if (!url)
        co_return std::unexpected(Error::missing_field("invalid oauth2 url: " + std::string(url.error().message())));
    // The credentials are set through the parsed URL rather than spliced into its text, so a URL
    // that will not take them gives an error. With id `a` and secret `b` the result carries `a:b@`
    // before the host.
    if (!url->set_username(client_id)) co_return std::unexpected(Error::missing_field("cannot set username"));
    if (!url->set_password(client_secret)) co_return std::unexpected(Error::missing_field("cannot set password"));
    co_return std::string(url->href());
}

// ---------------------------------------------------------------------------------------
// Status

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Remembers a run of breaks and tabs until the next ordinary character, so "failed\n\thint"
    // becomes "failed hint" with one blank for the two characters. A run at the end is never
    // written out.
    bool blank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            blank = true;
            continue;
        }
        // No blank is added at the start of the text or next to a space that is already there.
        // Spaces in the text itself are all copied, so only breaks and tabs are collapsed.
        if (blank && !out.empty() && out.back() != ' ' && c != ' ') out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

SojuBouncerStatus ready_status(const SojuBouncer& bouncer, bool ready, std::string_view message,
                               std::chrono::system_clock::time_point now) {
    // The condition's status is the text "True" or "False", as Kubernetes conditions have it, not
    // a JSON boolean.
    Condition condition{
        .type_ = std::string(CONDITION_READY),
        .status = ready ? "True" : "False",
        .reason = std::string(ready ? REASON_RECONCILED : REASON_ERROR),
        .message = one_line(message),
        .last_transition_time = platform::util::rfc3339_utc(now),
    };
    // The generation is that of the object this pass was given, so a reader can tell whether the
    // status speaks of the current spec or an earlier one.
    return SojuBouncerStatus{.conditions = {std::move(condition)}, .observed_generation = bouncer.metadata.generation};
}

awaitable<std::expected<void, Error>> update_status(const kube::Client& client, const SojuBouncer& bouncer, bool ready,
                                                    std::string_view message) {
    std::string ns = bouncer.metadata.namespace_.value_or(std::string(DEFAULT_NAMESPACE));
    if (!bouncer.metadata.name) co_return std::unexpected(Error::missing_field("metadata.name"));
    // metadata.name is the one member beyond the status: an API server refuses an apply
    // body whose name does not match the URL, and an empty one does not.
    const json::value body = json::object{
        {"apiVersion", API_VERSION},
        {"kind", KIND},
        {"metadata", json::object{{"name", *bouncer.metadata.name}}},
        {"status", to_json(ready_status(bouncer, ready, message, std::chrono::system_clock::now()))},
    };
    auto written =
        co_await client.apply_status(kube::kinds::soju_bouncer, ns, *bouncer.metadata.name, body, FIELD_MANAGER, true);
    if (!written) co_return std::unexpected(Error::kube(std::move(written).error()));
    co_return std::expected<void, Error>{};
}

// ---------------------------------------------------------------------------------------
// The apply pass

awaitable<std::expected<Action, Error>> reconcile_apply(const SojuBouncer& bouncer, const Context& ctx) {
    const auto& client = ctx.client;
    // Both are checked first because the references below are taken straight from the optionals,
    // and they stay valid only as long as `bouncer` does.
    if (!bouncer.metadata.namespace_) co_return std::unexpected(Error::missing_field("metadata.namespace"));
    if (!bouncer.metadata.name) co_return std::unexpected(Error::missing_field("metadata.name"));
    const std::string& ns = *bouncer.metadata.namespace_;
    const std::string& name = *bouncer.metadata.name;
    const auto& spec = bouncer.spec;
    log::info("reconciling", {{"name", name}, {"namespace", ns}});
    // Before any request: what the cluster would refuse at the Service must not leave a
    // provisioned tenant behind.
    if (auto valid = validate_bouncer(bouncer); !valid) co_return std::unexpected(std::move(valid).error());

    // Comes before the database work, since the tenant URI, the provisioning and the Secret must
    // all carry the same password.
    auto password = co_await get_or_create_password(client, ns, name);
    if (!password) co_return std::unexpected(std::move(password).error());
    auto tenant_uri = build_tenant_uri(ctx.db_host, ctx.db_port, name, *password, ctx.db_sslmode);

    // Held to the end of the pass, the status write included, so the pool's size bounds
    // how many passes run past this point.
    auto connection = co_await ctx.db_pool.acquire();
    if (!connection) co_return std::unexpected(Error::db(connection.error().message));
    const TenantOwner owner{ns, name};
    // Runs on every pass, so it meets a tenant that already exists in all but the first. It goes
    // before the Secret is applied, so the cluster is not given a password that the database has
    // not been set up with.
    auto provisioned = co_await provision_tenant_db(**connection, owner, *password);
    if (!provisioned) co_return std::unexpected(Error::db(provisioned.error().message));

    const json::value db_secret = build_db_secret(bouncer, tenant_uri, *password);
    // From here on this local hides the function `db_secret_name`.
    const auto db_secret_name = name_in(db_secret);
    if (auto r = co_await apply(ctx, kube::kinds::secret, ns, db_secret_name, db_secret); !r)
        co_return std::unexpected(std::move(r).error());
    log::info("applied db secret", {{"name", name}});

    if (spec.tls) {
        const json::value certificate = build_certificate(bouncer);
        const auto certificate_name = name_in(certificate);
        if (auto r = co_await apply(ctx, kube::kinds::certificate, ns, certificate_name, certificate); !r)
            co_return std::unexpected(std::move(r).error());
        log::info("applied certificate", {{"name", name}});
    }

    // Read again in each pass, so changed client credentials reach the configuration with the next
    // one. A failure here leaves the configuration Secret and the Deployment as they were.
    auto auth_url = co_await resolve_auth_url(client, ns, bouncer);
    if (!auth_url) co_return std::unexpected(std::move(auth_url).error());

    // Despite the function's name the result is applied as a Secret: its text is built from the
    // tenant URI, which holds the password, and from a URL that may hold the client secret.
    auto built_config = build_configmap(bouncer, tenant_uri, *auth_url);
    if (!built_config) co_return std::unexpected(std::move(built_config).error());
    const json::value config_secret = std::move(*built_config);
    const auto config_secret_name = name_in(config_secret);
    if (auto r = co_await apply(ctx, kube::kinds::secret, ns, config_secret_name, config_secret); !r)
        co_return std::unexpected(std::move(r).error());
    log::info("applied config secret", {{"name", name}});

    // The text as built here, not as the cluster sent it back.
    auto hash = config_hash(config_text_of(config_secret.as_object()));

    // Applied after the configuration Secret, so that pods started by this change find the new
    // text in place. The hash makes a changed configuration show up as a changed Deployment, even
    // when nothing else in the spec moved.
    const json::value deployment = build_deployment(bouncer, hash, ctx.bouncer_image);
    if (auto r = co_await apply(ctx, kube::kinds::deployment, ns, name, deployment); !r)
        co_return std::unexpected(std::move(r).error());
    log::info("applied deployment", {{"name", name}});

    const json::value service = build_service(bouncer);
    if (auto r = co_await apply(ctx, kube::kinds::service, ns, name, service); !r)
        co_return std::unexpected(std::move(r).error());
    log::info("applied service", {{"name", name}});

    if (spec.route) {
        const json::value body = route_body(build_route(bouncer));
        if (auto r = co_await apply(ctx, kube::kinds::route, ns, name, body); !r)
            co_return std::unexpected(std::move(r).error());
        log::info("applied route", {{"name", name}});
    }

    // Last, so that "True" is written only when every step above succeeded. If this write fails
    // the whole pass fails, and `apply_event` then tries to record that error instead.
    if (auto r = co_await update_status(client, bouncer, true, MESSAGE_APPLIED); !r)
        co_return std::unexpected(std::move(r).error());
    log::info("reconciled", {{"name", name}});
    // Success is not final: the pass is repeated after 300 seconds, which restores objects changed
    // by others in the meantime.
    co_return Action::requeue(REAPPLY_AFTER);
}

// ---------------------------------------------------------------------------------------
// Cleanup

awaitable<std::expected<Action, Error>> reconcile_cleanup(const SojuBouncer& bouncer, const Context& ctx) {
    // Only the metadata is read here; `cleanup_event` relies on that, as it passes a bouncer with
    // an empty spec.
    if (!bouncer.metadata.name) co_return std::unexpected(Error::missing_field("metadata.name"));
    const std::string& name = *bouncer.metadata.name;
    log::info("cleaning up", {{"name", name}});

    auto connection = co_await ctx.db_pool.acquire();
    if (!connection) co_return std::unexpected(Error::db(connection.error().message));
    // The tenant is named from the name alone; the namespace only tells whose it is, so
    // that a bouncer of the same name elsewhere keeps its tenant.
    const TenantOwner owner{bouncer.metadata.namespace_.value_or(""), name};
    auto dropped = co_await deprovision_tenant_db(**connection, owner);
    // An error must be returned and not just logged: it tells the finalizer step that the cleanup
    // is not done, so the bouncer stays until a later pass succeeds.
    if (!dropped) co_return std::unexpected(Error::db(dropped.error().message));
    log::info("deprovisioned tenant database", {{"name", name}});
    co_return Action::await_change();
}

// ---------------------------------------------------------------------------------------
// The entry

namespace {

namespace runtime = platform::kube::runtime;

// Works on the raw JSON, so the name and namespace can be had even from an object that
// `parse_bouncer` rejects. Gives nullopt for a missing or non-string entry, but an empty string as
// it stands.
std::optional<std::string> metadata_text(const json::object& object, std::string_view key) {
    auto* meta = object.if_contains("metadata");
    if (!meta || !meta->is_object()) return std::nullopt;
    auto* value = meta->get_object().if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// Records a failed apply as "Ready" = "False" with the error's own text. The write's
// outcome is dropped: the apply error is what the pass failed with, and the next pass
// writes the status again.
awaitable<void> report_failure(const SojuBouncer& bouncer, const Error& error, const Context& ctx) {
    // Kept in a local because `update_status` takes a view, which has to stay valid until the
    // awaited write is over.
    const std::string message = error.text();
    (void)co_await update_status(ctx.client, bouncer, false, message);
}

awaitable<std::expected<Action, Error>> apply_event(const json::object& object, const Context& ctx) {
    auto bouncer = parse_bouncer(object);
    if (!bouncer) {
        // A spec that cannot be read is reported like any failed apply, on the object's
        // metadata alone.
        Error error = std::move(bouncer).error();
        // Without readable metadata there is no name to write a status to, so the error is only
        // returned.
        if (auto meta = parse_metadata(object)) {
            // The spec stays at its defaults, which does no harm: the status write uses the name,
            // namespace and generation and nothing from the spec.
            SojuBouncer reported;
            reported.metadata = std::move(*meta);
            co_await report_failure(reported, error, ctx);
        }
        co_return std::unexpected(std::move(error));
    }
    auto outcome = co_await reconcile_apply(*bouncer, ctx);
    // Awaited before returning, while `outcome` still owns the error passed by reference. The
    // original error is what goes back, whether or not the status write worked.
    if (!outcome) co_await report_failure(*bouncer, outcome.error(), ctx);
    co_return outcome;
}

// The cleanup path needs the metadata alone, so a bouncer whose spec cannot be read can
// still go.
awaitable<std::expected<Action, Error>> cleanup_event(const json::object& object, const Context& ctx) {
    auto meta = parse_metadata(object);
    if (!meta) co_return std::unexpected(std::move(meta).error());
    // `reconcile_cleanup` never looks at the spec, so the default one is enough.
    SojuBouncer bouncer;
    bouncer.metadata = std::move(*meta);
    co_return co_await reconcile_cleanup(bouncer, ctx);
}

// The finalizer step has already decided what kind of pass this is; any event other than a cleanup
// is taken as an apply.
awaitable<std::expected<Action, Error>> handle_event(runtime::FinalizerEvent event, const Context& ctx) {
    // `event` owns the object for the whole of this frame.
    if (event.kind == runtime::FinalizerEventKind::cleanup) co_return co_await cleanup_event(*event.object, ctx);
    co_return co_await apply_event(*event.object, ctx);
}

}  // namespace

awaitable<std::expected<Action, Error>> reconcile(runtime::ObjectPtr object, std::shared_ptr<const Context> ctx) {
    // `ctx` is held by this frame, so the handler's reference stays good through the step.
    const Context& context = *ctx;
    // Copied out before `object` is moved into the finalizer call below. An empty namespace is
    // refused like a missing one.
    auto ns = metadata_text(*object, "namespace");
    if (!ns || ns->empty()) co_return std::unexpected(Error::missing_field("metadata.namespace"));

    kube::Client api = context.client;
    std::string finalizer_name(FINALIZER_NAME);
    // The lambda is not a coroutine itself: it only starts `handle_event`, which keeps the
    // reference in its own frame. That reference is good because `ctx` lives in this frame until
    // the step has been awaited.
    auto handler = [&context](runtime::FinalizerEvent event) { return handle_event(std::move(event), context); };
    auto outcome = co_await runtime::finalizer<Error>(api, kube::kinds::soju_bouncer, std::move(*ns),
                                                      std::move(finalizer_name), std::move(object), std::move(handler));
    // Wraps failures of the step itself as well as those of the handler. Only apply failures have
    // been written to the status by now; a failed cleanup or finalizer change shows only in the
    // returned error and in the log line of `error_policy`.
    if (!outcome) co_return std::unexpected(Error::finalizer(std::move(outcome).error()));
    co_return *outcome;
}

// Reads the names from the raw JSON, with empty text for what is missing, so an object that could
// not be parsed is still logged.
Action error_policy(const runtime::ObjectPtr& object, const Error& error, const Context&) {
    log::warn("reconcile failed", {{"name", metadata_text(*object, "name").value_or("")},
                                   {"namespace", metadata_text(*object, "namespace").value_or("")},
                                   {"error", error.text()}});
    // The delay is 30 seconds however often the bouncer has failed, since no count of attempts is
    // kept.
    return Action::requeue(RETRY_AFTER);
}

}  // namespace bouncer
