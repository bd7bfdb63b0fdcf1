#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster on loopback, for the demo, the tests and the benchmarks.
#   pg-cluster.sh init  DIR PORT   create and start it (superuser "postgres" over the socket in DIR,
#                                  role "velmor" with password "velmor-test-pw" over TCP)
#   pg-cluster.sh start DIR        start it again after a stop
#   pg-cluster.sh stop  DIR        fast shutdown
#   pg-cluster.sh destroy DIR      stop it and remove DIR
#   pg-cluster.sh psql  DIR [ARGS] psql as the superuser
#   pg-cluster.sh replica PRIMARY_DIR DIR PORT
#                                  a hot standby of the running cluster in PRIMARY_DIR, streaming
#                                  from it over its socket as "postgres" (initdb's pg_hba.conf lets
#                                  local replication in); its own DIR and PORT, removed by destroy
#   pg-cluster.sh promote DIR      turn a standby into a primary; returns once it accepts writes
# When run as root, the server runs as the postgres OS user.
set -euo pipefail

cmd=${1:?usage: pg-cluster.sh init|start|stop|destroy|psql|replica|promote DIR [PORT]}
dir=${2:?cluster directory}
bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}

as_owner=()
if [[ $(id -u) -eq 0 ]]; then as_owner=(runuser -u postgres --); fi
run() { "${as_owner[@]}" "$@"; }

port_of() { sed -n "s/^port = '\?\([0-9]*\).*/\1/p" "${1:-$dir}/data/postgresql.auto.conf" 2>/dev/null | tail -1; }

case "$cmd" in
  init)
    port=${3:?port}
    mkdir -p "$dir"
    if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$dir"; fi
    run "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # A self-signed certificate, so that encrypted connections can be tested too.
    run openssl req -new -x509 -days 30 -nodes -subj "/CN=localhost" \
        -keyout "$dir/data/server.key" -out "$dir/data/server.crt" >/dev/null 2>&1
    cat >>"$dir/data/postgresql.auto.conf" <<CONF
ssl = on
listen_addresses = '127.0.0.1,::1'
port = $port
unix_socket_directories = '$dir'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 256MB
log_min_messages = warning
wal_level = logical
max_replication_slots = 20
max_wal_senders = 20
CONF
    run "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    run "$bindir/psql" -X -q -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE velmor LOGIN SUPERUSER PASSWORD 'velmor-test-pw'" >/dev/null
    ;;
  start)
    run "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ;;
  stop)
    run "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null ;;
  destroy)
    if [[ -f "$dir/data/postmaster.pid" ]]; then
      run "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir" ;;
  replica)
    # The copy brings the primary's configuration and certificate; the lines appended after
    # pg_basebackup's primary_conninfo give the standby its own port and socket directory.
    primary=$dir
    dir=${3:?standby directory}
    port=${4:?port}
    mkdir -p "$dir"
    if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$dir"; fi
    run "$bindir/pg_basebackup" -h "$primary" -p "$(port_of "$primary")" -U postgres \
        -D "$dir/data" -R -X stream -c fast >"$dir/basebackup.log" 2>&1 ||
      { cat "$dir/basebackup.log" >&2; exit 1; }
    cat >>"$dir/data/postgresql.auto.conf" <<CONF
port = $port
unix_socket_directories = '$dir'
CONF
    run "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ;;
  promote)
    run "$bindir/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null ;;
  psql)
    shift 2
    run "$bindir/psql" -X -q -h "$dir" -p "$(port_of)" -U postgres -v ON_ERROR_STOP=1 "$@" ;;
  *)
    echo "pg-cluster.sh: unknown command $cmd" >&2; exit 2 ;;
esac
