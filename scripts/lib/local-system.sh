# shellcheck shell=bash
# The whole system on this machine, all on loopback and all throwaway: a PostgreSQL
# cluster whose administrator is no superuser (as a managed server gives), the in-memory
# Kubernetes API server, the bouncer operator, the local OpenID provider with a demo user,
# and the bot service. It applies the example SojuBouncer, waits for Ready, checks the
# tenant database and a sign-in, and prints what to try next.
#
# local_system_run BUILD_DIR MODE   MODE "serve" runs until Ctrl-C; "check" stops once
#                                   everything answered (exit 0) or at the first failing
#                                   step (exit 1, naming it).
# Everything it makes lives in one folder under BUILD_DIR, removed when it stops; the
# logs stay there when a step failed.

# shellcheck source=scripts/lib/pg-cluster.sh
source "$(dirname "${BASH_SOURCE[0]}")/pg-cluster.sh"

LS_EXAMPLE=bouncer-operator/deploy/examples/sojubouncer.yaml
LS_NAMESPACE=default
LS_DEMO_USER=demo
LS_READY_LIMIT_S=60

ls_now_us() { local t=${EPOCHREALTIME//[.,]/}; echo "$((10#$t))"; }
ls_seconds() { local us=$1; printf '%d.%ds' $((us / 1000000)) $((us / 100000 % 10)); }
# A path as the user sees it: relative to the checkout when inside it.
ls_show() { local p=$1; [[ $p == "$LS_ROOT"/* ]] && p=${p#"$LS_ROOT"/}; echo "$p"; }

# One step: ls_step NAME LOG; then ls_ok DETAIL or ls_fail WHAT.
# On a terminal the step shows while it runs, and its result line takes its place.
ls_step() {
  LS_STEP=$1 LS_LOG=$2 LS_STEP_T0=$(ls_now_us)
  if [ -t 1 ]; then printf '  ..           %s' "$LS_STEP"; fi
}
ls_clear() { if [ -t 1 ]; then printf '\r\033[K'; fi; }
ls_ok() {
  ls_clear
  printf '  ok %7s  %s%s\n' "$(ls_seconds $(($(ls_now_us) - LS_STEP_T0)))" "$LS_STEP" "${1:+: $1}"
}
ls_fail() {
  LS_FAILED=1
  ls_clear
  {
    printf 'FAIL %7s  %s: %s\n' "$(ls_seconds $(($(ls_now_us) - LS_STEP_T0)))" "$LS_STEP" "$1"
    if [ -n "$LS_LOG" ] && [ -s "$LS_LOG" ]; then
      echo "     log: $(ls_show "$LS_LOG"); its last lines:"
      tail -n 25 "$LS_LOG" | sed 's/^/     | /'
    elif [ -n "$LS_LOG" ]; then
      echo "     log: $(ls_show "$LS_LOG") (empty)"
    fi
  } >&2
  exit 1
}

# A program of ours in the background, its output in its log: ls_spawn NAME LOG CMD...
ls_spawn() {
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 </dev/null 8>&- 9>&- &
  LS_PIDS+=("$!")
  LS_NAMES+=("$name")
  LS_LOGS+=("$log")
}
# Fails the step when a program it started has ended: ls_alive PID NAME.
ls_alive() {
  kill -0 "$1" 2>/dev/null && return 0
  local rc=0
  wait "$1" 2>/dev/null || rc=$?
  ls_fail "$2 exited (code $rc)"
}

ls_cleanup() {
  local rc=$?
  trap '' INT TERM HUP
  # Whatever fails here (a closed terminal to write to, a process already gone), the rest
  # of the cleanup still runs.
  set +e
  # A signal can come while a step's output goes to its log: back to the terminal.
  exec 1>&8 2>&9
  local stopped=''
  [ "$LS_MODE" = serve ] && [ "$rc" -ge 129 ] && [ "$rc" -le 143 ] && stopped=1
  if [ -n "$stopped" ]; then
    ls_clear
    echo "stopping..." >&2
  fi
  local i pid deadline
  # The last started goes first: the bot before its provider, the operator before the
  # API server and the database it works on.
  for ((i = ${#LS_PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${LS_PIDS[i]}" 2>/dev/null || true; done
  # The operator gives running passes 10 s and is gone 15 s after the signal at the latest.
  deadline=$(($(ls_now_us) + 20000000))
  for pid in "${LS_PIDS[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$(ls_now_us)" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pg_cluster_stop
  if [ -n "${LS_RUN:-}" ] && [ -d "$LS_RUN" ]; then
    if [ -n "${LS_FAILED:-}" ]; then
      # Keep the logs to read; the rest (keys, kubeconfig, cookies) goes.
      find "$LS_RUN" -mindepth 1 ! -name '*.log' -delete 2>/dev/null || true
      echo "the logs are kept in $(ls_show "$LS_RUN")" >&2
    else
      rm -rf "$LS_RUN"
    fi
  fi
  if [ -n "$stopped" ]; then echo "stopped; everything it started is gone" >&2; fi
  exit "$rc"
}

ls_random() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }

# The API server's REST API: ls_api METHOD PATH [curl arguments...]; the body on stdout.
ls_api() {
  local method=$1 path=$2
  shift 2
  curl -sS --fail-with-body --max-time 10 --cacert "$LS_RUN/api-ca.pem" -H "@$LS_RUN/api-auth" \
    -X "$method" "$LS_API$path" "$@"
}

# One request of the sign-in: ls_http JAR METHOD URL [curl arguments...]. Sets HTTP_STATUS,
# HTTP_LOCATION (resolved) and leaves the body in $LS_RUN/http-body.
ls_http() {
  local jar=$1 method=$2 url=$3 out
  shift 3
  out=$(curl -sS --max-time 10 -b "$jar" -c "$jar" -o "$LS_RUN/http-body" -X "$method" \
    -w '%{http_code} %{redirect_url}' "$@" "$url" 2>>"$LS_LOG") || ls_fail "no answer from $url"
  HTTP_STATUS=${out%% *}
  HTTP_LOCATION=${out#* }
  echo "$method $url -> $HTTP_STATUS $HTTP_LOCATION" >>"$LS_LOG"
}
ls_expect() {
  local status=$1 what=$2
  [ "$HTTP_STATUS" = "$status" ] || ls_fail "$what: answered $HTTP_STATUS where $status was expected"
}

local_system_run() {
  local build=$1
  LS_MODE=$2
  LS_ROOT=$(pwd)
  LS_T0=$(ls_now_us)
  LS_PIDS=() LS_NAMES=() LS_LOGS=() LS_FAILED='' LS_RUN='' LS_LOG=''
  exec 8>&1 9>&2
  trap ls_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  mkdir -p "$build"
  LS_RUN=$(mktemp -d "$build/run.XXXXXX")
  # The PostgreSQL server runs as postgres when we are root: it must reach its folder.
  chmod 711 "$LS_RUN"
  local run=$LS_RUN
  echo "The local system, all on loopback; its files are in $(ls_show "$run") until it stops."

  ls_step "packages (scripts/setup run)" "$run/setup.log"
  scripts/setup run >"$LS_LOG" 2>&1 || ls_fail "installing the packages failed"
  ls_ok

  ls_step "OpenID provider packages (npm ci in testing/oidc)" "$run/npm.log"
  if [ ! -f testing/oidc/node_modules/oidc-provider/package.json ]; then
    (cd testing/oidc && npm ci --no-audit --no-fund) >"$LS_LOG" 2>&1 || ls_fail "npm ci failed"
    ls_ok
  else
    ls_ok "already installed"
  fi

  ls_step "build (the first time takes some minutes)" "$run/build.log"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >"$LS_LOG" 2>&1 \
      || ls_fail "cmake could not configure $(ls_show "$build")"
  fi
  cmake --build "$build" --parallel "$(nproc)" --target bouncer-operator bot fake-kube-apiserver >>"$LS_LOG" 2>&1 \
    || ls_fail "the build failed"
  ls_ok "bouncer-operator, bot and fake-kube-apiserver in $(ls_show "$build")"
  # What follows holds keys and passwords: for our eyes only.
  umask 077

  # --- PostgreSQL ---------------------------------------------------------------------
  ls_step "PostgreSQL" "$run/postgres.log"
  PG_CLUSTER_PARENT=$run pg_cluster_start >"$LS_LOG" 2>&1 || ls_fail "the cluster did not start"
  local bot_db_password
  bot_db_password=$(ls_random)
  "$PG_CLUSTER_BIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$PG_CLUSTER_URI" -v pw="$bot_db_password" \
      >>"$LS_LOG" 2>&1 <<'SQL' || ls_fail "the bot's role and database could not be made"
CREATE ROLE bots LOGIN PASSWORD :'pw';
CREATE DATABASE bots OWNER bots;
SQL
  ls_ok "127.0.0.1:$PG_CLUSTER_PORT; the operator connects as cluster_admin (CREATEDB CREATEROLE, no superuser), the bot to its database bots"

  # --- the in-memory API server -------------------------------------------------------
  ls_step "Kubernetes API server (in memory)" "$run/kube-apiserver.log"
  local kubeconfig=$run/kubeconfig
  ls_spawn "the API server" "$LS_LOG" \
    "$build/testing/kube/fake-kube-apiserver" --port 0 --kubeconfig "$kubeconfig" --namespace "$LS_NAMESPACE"
  local api_pid=${LS_PIDS[-1]} i
  for ((i = 0; i < 300; i++)); do
    [ -s "$kubeconfig" ] && grep -q "serving" "$LS_LOG" && break
    ls_alive "$api_pid" "the API server"
    sleep 0.1
  done
  [ -s "$kubeconfig" ] || ls_fail "no kubeconfig after 30 s"
  LS_API=$(yq -r '.clusters[0].cluster.server' "$kubeconfig")
  yq -r '.clusters[0].cluster."certificate-authority-data" // ""' "$kubeconfig" | base64 -d >"$run/api-ca.pem"
  printf 'Authorization: Bearer %s\n' "$(yq -r '.users[0].user.token' "$kubeconfig")" >"$run/api-auth"
  ls_api GET /version >/dev/null 2>>"$LS_LOG" || ls_fail "$LS_API does not answer"
  ls_ok "$LS_API"

  # --- the operator -------------------------------------------------------------------
  ls_step "bouncer-operator" "$run/bouncer-operator.log"
  # The tenant connections stay on loopback, where the server speaks no TLS.
  ls_spawn "bouncer-operator" "$LS_LOG" env \
    DATABASE_URL="$PG_CLUSTER_ADMIN_URI" TENANT_DB_HOST=127.0.0.1 TENANT_DB_PORT="$PG_CLUSTER_PORT" \
    TENANT_DB_SSLMODE=disable KUBECONFIG="$kubeconfig" WATCH_NAMESPACE="$LS_NAMESPACE" \
    "$build/bouncer-operator/bouncer-operator"
  local operator_pid=${LS_PIDS[-1]}
  sleep 0.3
  ls_alive "$operator_pid" "bouncer-operator"
  ls_ok "watching namespace $LS_NAMESPACE"

  # --- the OpenID provider and the bot ------------------------------------------------
  ls_step "OpenID provider" "$run/oidc-provider.log"
  local bot_port client_secret demo_password
  bot_port=$(pg_cluster_free_port) || ls_fail "no free port for the bot"
  local bot_url=http://127.0.0.1:$bot_port
  client_secret=$(ls_random)
  LS_DEMO_PASSWORD=$(ls_random | head -c 12)
  demo_password=$LS_DEMO_PASSWORD
  local provider_settings
  provider_settings=$(jq -cn --arg redirect "$bot_url/auth/callback" --arg base "$bot_url" \
    --arg secret "$client_secret" --arg user "$LS_DEMO_USER" --arg password "$demo_password" '{
      realm: "velmora", client_id: "bot", client_secret: $secret,
      redirect_uris: [$redirect], post_logout_redirect_uris: [$base],
      users: {($user): {email: ($user + "@example.test"), name: "Demo User"}},
      passwords: {($user): $password}}')
  ls_spawn "the OpenID provider" "$LS_LOG" node testing/oidc/provider.mjs "$provider_settings"
  local oidc_pid=${LS_PIDS[-1]} issuer=
  for ((i = 0; i < 300; i++)); do
    issuer=$(grep -m1 -o '"issuer":"[^"]*"' "$LS_LOG" | cut -d'"' -f4) || true
    [ -n "$issuer" ] && break
    ls_alive "$oidc_pid" "the OpenID provider"
    sleep 0.1
  done
  [ -n "$issuer" ] || ls_fail "it did not come up in 30 s"
  ls_ok "$issuer, demo user $LS_DEMO_USER"

  ls_step "bot service" "$run/bot.log"
  ls_spawn "the bot service" "$LS_LOG" env \
    DATABASE_URL="postgresql://bots:$bot_db_password@127.0.0.1:$PG_CLUSTER_PORT/bots?sslmode=disable" \
    OIDC_ISSUER_URL="$issuer" OIDC_CLIENT_ID=bot OIDC_CLIENT_SECRET="$client_secret" \
    OIDC_REDIRECT_URL="$bot_url/auth/callback" PUBLIC_BASE_URL="$bot_url" \
    BOT_LISTEN_ADDRESS=127.0.0.1 BOT_LISTEN_PORT="$bot_port" \
    "$build/bot/bot"
  local bot_pid=${LS_PIDS[-1]} code=000
  for ((i = 0; i < 300; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$bot_url/my") || true
    [ "$code" != 000 ] && break
    ls_alive "$bot_pid" "the bot service"
    sleep 0.1
  done
  [ "$code" != 000 ] || ls_fail "$bot_url does not answer after 30 s"
  ls_ok "$bot_url"

  # --- the example bouncer ------------------------------------------------------------
  ls_step "apply $LS_EXAMPLE" "$run/apply.log"
  local name resource
  name=$(yq -r '.metadata.name' "$LS_EXAMPLE")
  resource=/apis/chat.velmora/v1alpha1/namespaces/$LS_NAMESPACE/sojubouncers/$name
  # The API server takes apply bodies as JSON. The field manager is kubectl's, so that
  # `kubectl apply --server-side` of the edited example takes over without a conflict.
  yq . "$LS_EXAMPLE" >"$run/example.json" 2>>"$LS_LOG" || ls_fail "yq cannot read the example"
  ls_api PATCH "$resource?fieldManager=kubectl&force=true" -H 'Content-Type: application/apply-patch+yaml' \
    --data-binary "@$run/example.json" >>"$LS_LOG" 2>&1 || ls_fail "the API server refused the example"
  ls_ok "sojubouncer/$name"

  ls_step "sojubouncer/$name Ready" "$run/bouncer-operator.log"
  local ready="" deadline=$(($(ls_now_us) + LS_READY_LIMIT_S * 1000000)) object
  while :; do
    object=$(ls_api GET "$resource" 2>/dev/null) || object='{}'
    ready=$(jq -r '[.status.conditions[]? | select(.type == "Ready")][0] // {} | .status // ""' <<<"$object")
    [ "$ready" = True ] && break
    ls_alive "$operator_pid" "bouncer-operator"
    if [ "$(ls_now_us)" -gt "$deadline" ]; then
      ls_fail "not Ready after ${LS_READY_LIMIT_S} s: $(jq -c '[.status.conditions[]? | select(.type == "Ready")][0] // "no Ready condition"' <<<"$object")"
    fi
    sleep 0.2
  done
  ls_ok "Ready=True"

  ls_step "tenant database" "$run/tenant-db.log"
  local uri tenant
  uri=$(ls_api GET "/api/v1/namespaces/$LS_NAMESPACE/secrets/$name-db" 2>>"$LS_LOG" | jq -r '.data.uri // "" | @base64d') \
    || ls_fail "no Secret $name-db"
  [ -n "$uri" ] || ls_fail "the Secret $name-db holds no uri"
  tenant=$("$PG_CLUSTER_BIN/psql" -X -At -v ON_ERROR_STOP=1 -d "$uri" -c 'SELECT current_database()' 2>>"$LS_LOG") \
    || ls_fail "the URI in the Secret $name-db does not connect"
  ls_ok "$tenant accepts the URI of the Secret $name-db"

  ls_step "sign-in as $LS_DEMO_USER" "$run/signin.log"
  local bot_jar=$run/bot.cookies idp_jar=$run/provider.cookies interaction
  : >"$bot_jar"
  : >"$idp_jar"
  ls_http "$bot_jar" GET "$bot_url/auth/login"
  ls_expect 307 "/auth/login"
  [[ $HTTP_LOCATION == "$issuer/"* ]] || ls_fail "/auth/login sent the browser to $HTTP_LOCATION, not to the provider"
  ls_http "$idp_jar" GET "$HTTP_LOCATION"
  ls_expect 303 "the provider's authorization endpoint"
  interaction=$HTTP_LOCATION
  ls_http "$idp_jar" POST "$interaction" --data-urlencode prompt=login --data-urlencode "login=$LS_DEMO_USER" \
    --data-urlencode "password=not-$demo_password"
  ls_expect 401 "the login form with a wrong password"
  ls_http "$idp_jar" POST "$interaction" --data-urlencode prompt=login --data-urlencode "login=$LS_DEMO_USER" \
    --data-urlencode "password=$demo_password"
  ls_expect 303 "the login form"
  ls_http "$idp_jar" GET "$HTTP_LOCATION"
  ls_expect 303 "the provider's return to the authorization"
  [[ $HTTP_LOCATION == "$bot_url/auth/callback?"* ]] || ls_fail "the provider sent the browser to $HTTP_LOCATION"
  ls_http "$bot_jar" GET "$HTTP_LOCATION"
  ls_expect 307 "the callback"
  [ "$HTTP_LOCATION" = "$bot_url/my" ] || ls_fail "the callback sent the browser to $HTTP_LOCATION, not to /my"
  ls_http "$bot_jar" GET "$bot_url/my"
  ls_expect 200 "/my"
  grep -q "Signed in as $LS_DEMO_USER@example.test" "$run/http-body" || ls_fail "/my does not show the demo user"
  rm -f "$bot_jar" "$idp_jar" "$run/http-body"
  ls_ok "/my shows $LS_DEMO_USER@example.test"

  local total
  total=$(ls_seconds $(($(ls_now_us) - LS_T0)))
  if [ "$LS_MODE" = check ]; then
    echo "check passed in $total: the example bouncer is Ready, its tenant database accepts its URI, and a sign-in reaches /my"
    exit 0
  fi

  cat <<EOF

Ready in $total. In another terminal:

  export KUBECONFIG=$kubeconfig
  kubectl get sojubouncers
  kubectl get secret,deploy,svc -l app.kubernetes.io/instance=$name
  psql "\$(kubectl get secret $name-db -o jsonpath='{.data.uri}' | base64 -d)"

Sign in at $bot_url/auth/login as $LS_DEMO_USER, password $demo_password
(the provider at $issuer; after sign-in the page is $bot_url/my).

Logs: $(ls_show "$run")/*.log. Ctrl-C stops everything and removes $(ls_show "$run").
EOF

  local who rc
  while :; do
    rc=0
    wait -n -p who "${LS_PIDS[@]}" || rc=$?
    for i in "${!LS_PIDS[@]}"; do
      if [ "${LS_PIDS[i]}" = "${who:-}" ]; then
        LS_STEP=${LS_NAMES[i]} LS_LOG=${LS_LOGS[i]} LS_STEP_T0=$(ls_now_us)
        ls_fail "stopped on its own (code $rc)"
      fi
    done
  done
}
