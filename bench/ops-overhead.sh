#!/usr/bin/env bash
# What the operations listener costs: /health and search throughput of one keep-alive client
# (bench/tools/latency_probe) with VELMOR_OPS_ADDR set and Prometheus scraping /metrics every
# second, against the listener off, alternating in one run over one seeded database.
#   bench/ops-overhead.sh [--netns NAME] [--seconds S] [--repeat R] [--rides N]
#     --netns NAME   run inside network namespace NAME (port 5000 private; needs root)
#     --seconds S    length of each run (default 10)
#     --repeat R     on/off pairs per endpoint (default 3)
#     --rides N      open rides seeded in one city (default 10000)
#   Environment: BENCH_BINARY (use this binary, no build), BUILD_DIR (default build-bench).
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
args=("$@")
netns= seconds=10 repeat=3 rides=10000
while (($#)); do
  case "$1" in
    --netns) netns=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --rides) rides=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$self"; exit 0 ;;
    *) echo "ops-overhead.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
source "$(dirname "$self")/lib.sh"
[[ -n $netns ]] && enter_netns "$netns" "$self" "${args[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-ops-bench.XXXXXX")
mkdir -p "$work/logs"
trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for t in prometheus curl "$pgbin/psql"; do
  command -v "$t" >/dev/null || die "$t is missing (scripts/install-deps.sh installs it)"
done
if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then
  die "something listens on port $service_port already; use --netns NAME"
fi
build_bench_service

start_bench_cluster
db=velmor_ops
pg_psql -d postgres -c "CREATE DATABASE $db" >/dev/null
pg_psql -d "$db" -v n="$rides" -v cities=1 -f "$root/db/schema.sql" -f "$bench/seed.sql" >/dev/null
read -r olat olng dlat dlng < <(pg_psql -d "$db" -tA -F ' ' -c \
  'SELECT "oLat", "oLng", "dLat", "dLng" FROM bench_trip ORDER BY i LIMIT 1')
search="/matching/find?originLat=$olat&originLng=$olng&destLat=$dlat&destLng=$dlng"
log "seeded $rides open rides; search $search"

ops_port=$(free_port 19100)
prom_port=$(free_port 19190)
cat >"$work/prometheus.yml" <<CONF
global: {scrape_interval: 1s, scrape_timeout: 1s}
scrape_configs:
  - job_name: velmor
    static_configs: [{targets: ['127.0.0.1:$ops_port']}]
CONF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prom" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/logs/prometheus.log" 2>&1 &
prom_pid=$!
track "$prom_pid"

url="postgresql://velmor:velmor-test-pw@127.0.0.1:$pg_port/$db?sslmode=disable"
run_service() {  # run_service on|off
  if [[ $1 == on ]]; then
    VELMOR_OPS_ADDR=127.0.0.1:$ops_port DATABASE_URL=$url "$bin" >/dev/null 2>>"$work/service.log" &
  else
    DATABASE_URL=$url "$bin" >/dev/null 2>>"$work/service.log" &
  fi
  svc_pid=$!
  track "$svc_pid"
  await_service 100 0.1
  if [[ $1 == on ]]; then  # until Prometheus has scraped it at least once
    for _ in $(seq 100); do
      curl -fs "http://127.0.0.1:$prom_port/api/v1/query?query=up%7Bjob%3D%22velmor%22%7D" |
        grep -q '"value":\[[0-9.]*,"1"\]' && break
      sleep 0.2
    done
  fi
}

printf 'endpoint\tlistener\trun\treq/s\tp50 ms\tp99 ms\n' >"$work/results.tsv"
measure() {  # measure ENDPOINT PATH on|off REP
  local out=$work/logs/$1-$3-$4.txt line kv
  "$probe" 127.0.0.1 "$service_port" "$2" "$seconds" >"$out" 2>&1 || { cat "$out" >&2; die "probe failed"; }
  line=$(grep -m1 '^RESULT ' "$out")
  local probe_requests probe_p50_us probe_p99_us
  for kv in ${line#RESULT }; do printf -v "probe_${kv%%=*}" '%s' "${kv#*=}"; done
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$3" "$4" "$((probe_requests / seconds))" \
    "$(awk -v u="$probe_p50_us" 'BEGIN { printf "%.3f", u / 1000 }')" \
    "$(awk -v u="$probe_p99_us" 'BEGIN { printf "%.3f", u / 1000 }')" | tee -a "$work/results.tsv" >&2
}

for rep in $(seq "$repeat"); do
  for mode in off on; do
    run_service "$mode"
    measure health /health "$mode" "$rep"
    measure search "$search" "$mode" "$rep"
    stop_service
  done
done
scrapes=$(curl -fs "http://127.0.0.1:$prom_port/api/v1/query?query=count_over_time(up%7Bjob%3D%22velmor%22%7D%5B1h%5D)" |
  sed -n 's/.*"value":\[[0-9.]*,"\([0-9]*\)"\].*/\1/p')
echo
echo "Prometheus scraped the ops listener ${scrapes:-?} times; medians over $repeat runs of $seconds s:"
for key in "health off" "health on" "search off" "search on"; do
  read -r ep mode <<<"$key"
  vals=$(awk -F'\t' -v e="$ep" -v m="$mode" '$1 == e && $2 == m { print $4 }' "$work/results.tsv" | sort -n)
  median=$(awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }' <<<"$vals")
  printf '  %-7s listener %-3s %8s req/s  (runs: %s)\n' "$ep" "$mode" "$median" "$(echo $vals)"
done
