# Shared by the project's scripts: paths, building, a free loopback port, a throwaway cluster.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_service() {  # build_service BUILD_DIR [extra cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" 2>&1 | grep -Ev '^\[ *[0-9]+%\]|^-- |Consolidate compiler generated' || true
  [[ ${PIPESTATUS[0]} -eq 0 ]]
}

free_port() {  # a TCP port on loopback that nothing listens on
  local p pass lo=0 hi=0
  # Preferably not one the kernel hands out to outgoing connections: a client's connection in
  # TIME_WAIT on it (which the probe below cannot see) makes a server's bind fail, as when the
  # tests restart the cluster after thousands of connections.
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  for pass in outside-ephemeral any; do
    for p in $(seq "${1:-55432}" 65000); do
      [[ $pass == outside-ephemeral ]] && ((p >= lo && p <= hi)) && continue
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
  done
  return 1
}

start_cluster() {  # start_cluster VAR_PREFIX: sets PG_DIR and PG_PORT, stops it on exit
  PG_DIR=$(mktemp -d /tmp/velmor-pg.XXXXXX)
  PG_PORT=$(free_port "${1:-55432}")
  trap 'stop_cluster' EXIT
  "$root/scripts/pg-cluster.sh" init "$PG_DIR" "$PG_PORT"
}

stop_cluster() {
  [[ -n "${PG_DIR:-}" ]] && "$root/scripts/pg-cluster.sh" destroy "$PG_DIR"
  PG_DIR=
}
