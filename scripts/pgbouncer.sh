#!/usr/bin/env bash
# A throwaway PgBouncer on loopback in front of a PostgreSQL server, for the end-to-end tests:
# its ini (from scripts/pgbouncer.ini.in) and userlist (role "velmor" of scripts/pg-cluster.sh)
# live in DIR.
#   pgbouncer.sh start   DIR PORT PG_PORT [POOL_SIZE]   write the files, start it, wait until it
#                                                       listens on 127.0.0.1:PORT (pool size 4)
#   pgbouncer.sh stop    DIR                            end it by the pid in its pidfile
#   pgbouncer.sh destroy DIR                            stop it and remove DIR
# pgbouncer refuses to run as root: when run as root, it runs as the postgres OS user.
set -euo pipefail

cmd=${1:?usage: pgbouncer.sh start|stop|destroy DIR [PORT PG_PORT [POOL_SIZE]]}
dir=${2:?pgbouncer directory}
template="$(cd "$(dirname "$0")" && pwd)/pgbouncer.ini.in"

as_owner=()
if [[ $(id -u) -eq 0 ]]; then as_owner=(runuser -u postgres --); fi

stop() {
  local pid
  pid=$(cat "$dir/pgbouncer.pid" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "pgbouncer.sh: pgbouncer $pid did not stop" >&2
  return 1
}

case "$cmd" in
  start)
    port=${3:?port} pg_port=${4:?PostgreSQL port} pool_size=${5:-4}
    mkdir -p "$dir"
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@PG_PORT@|$pg_port|g" \
        -e "s|@POOL_SIZE@|$pool_size|g" "$template" >"$dir/pgbouncer.ini"
    echo '"velmor" "velmor-test-pw"' >"$dir/userlist.txt"
    chmod 600 "$dir/userlist.txt"
    if [[ $(id -u) -eq 0 ]]; then chown -R postgres:postgres "$dir"; fi
    "${as_owner[@]}" pgbouncer -d -q "$dir/pgbouncer.ini"
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then exit 0; fi
      sleep 0.1
    done
    cat "$dir/pgbouncer.log" >&2 2>/dev/null || true
    echo "pgbouncer.sh: pgbouncer does not listen on port $port" >&2
    exit 1 ;;
  stop)
    stop ;;
  destroy)
    stop || true
    rm -rf "$dir" ;;
  *)
    echo "pgbouncer.sh: unknown command $cmd" >&2; exit 2 ;;
esac
