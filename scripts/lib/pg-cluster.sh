# Throwaway PostgreSQL 15 cluster on loopback, for tests and benchmarks.
# pg_cluster_start sets PG_CLUSTER_URI (superuser, password authentication) and
# PG_CLUSTER_ADMIN_URI: a role with CREATEDB CREATEROLE and nothing more, the
# administrator a managed PostgreSQL service hands out. The superuser only bootstraps it.
# pg_cluster_stop stops it and removes its folder, made in PG_CLUSTER_PARENT (else /tmp).
# PG_CLUSTER_PORT is its port.

pg_cluster_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin; do
    [ -x "$d/initdb" ] && { echo "$d"; return; }
  done
  command -v initdb >/dev/null && { dirname "$(command -v initdb)"; return; }
  echo "pg-cluster: PostgreSQL 15 server binaries not found" >&2
  return 1
}

pg_cluster_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}

pg_cluster_start() {
  local bin password port sockets
  bin=$(pg_cluster_bin)
  # Known before anything starts, so that pg_cluster_stop can stop a start cut short.
  PG_CLUSTER_BIN=$bin
  PG_CLUSTER_DIR=$(mktemp -d "${PG_CLUSTER_PARENT:-/tmp}/pg-cluster.XXXXXX")
  # A Unix socket's path holds at most 107 bytes; in a deep folder the cluster serves TCP
  # only, which is all its URIs use.
  sockets=$PG_CLUSTER_DIR
  [ ${#PG_CLUSTER_DIR} -le 90 ] || sockets=
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  PG_CLUSTER_RUN=()
  if [ "$(id -u)" -eq 0 ]; then
    # initdb refuses to run as root.
    chown postgres: "$PG_CLUSTER_DIR"
    PG_CLUSTER_RUN=(runuser -u postgres --)
  fi
  printf '%s\n' "$password" >"$PG_CLUSTER_DIR/pw"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_CLUSTER_DIR/pw"
  "${PG_CLUSTER_RUN[@]}" "$bin/initdb" -D "$PG_CLUSTER_DIR/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$PG_CLUSTER_DIR/pw" -E UTF8 --locale=C.UTF-8 >"$PG_CLUSTER_DIR/initdb.log" 2>&1 \
    || { cat "$PG_CLUSTER_DIR/initdb.log" >&2; return 1; }
  rm -f "$PG_CLUSTER_DIR/pw"
  for _ in 1 2 3 4 5; do
    port=$(pg_cluster_free_port)
    if "${PG_CLUSTER_RUN[@]}" "$bin/pg_ctl" -D "$PG_CLUSTER_DIR/data" -w -t 60 -l "$PG_CLUSTER_DIR/server.log" \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$sockets' -c max_connections=300 -c fsync=off" \
        start >/dev/null; then
      PG_CLUSTER_PORT=$port
      export PG_CLUSTER_PORT
      PG_CLUSTER_URI="postgresql://postgres:$password@127.0.0.1:$port/postgres?sslmode=disable"
      export PG_CLUSTER_URI
      pg_cluster_create_admin "$port" || return 1
      return 0
    fi
  done
  cat "$PG_CLUSTER_DIR/server.log" >&2
  return 1
}

# A non-superuser administrator, as managed services give one: it may create databases
# and roles, and nothing else.
pg_cluster_create_admin() {
  local port=$1 admin_password
  admin_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  "$PG_CLUSTER_BIN/psql" -X -q -v ON_ERROR_STOP=1 -d "$PG_CLUSTER_URI" \
      -v pw="$admin_password" >"$PG_CLUSTER_DIR/admin.log" 2>&1 <<'SQL' \
    || { cat "$PG_CLUSTER_DIR/admin.log" >&2; return 1; }
CREATE ROLE cluster_admin LOGIN CREATEDB CREATEROLE PASSWORD :'pw';
SQL
  PG_CLUSTER_ADMIN_URI="postgresql://cluster_admin:$admin_password@127.0.0.1:$port/postgres?sslmode=disable"
  export PG_CLUSTER_ADMIN_URI
}

pg_cluster_stop() {
  [ -n "${PG_CLUSTER_DIR:-}" ] || return 0
  "${PG_CLUSTER_RUN[@]}" "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_CLUSTER_DIR"
  PG_CLUSTER_DIR=
}
