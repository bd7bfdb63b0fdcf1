#!/usr/bin/env bash
# The benchmark suite: the service against its two references, in one invocation.
#   /health          against nginx answering the same body (the ceiling);
#   /matching/find   against pgbench running the service's candidate statement, prepared, over
#                    the same seeded database (the floor: what the database alone needs to produce
#                    and ship the rows), at 10,000, 100,000 and 1,000,000 open rides;
#   plus the service's peak memory and the /health latency while 30 searches run.
# Prints the table, writes docs/benchmarks.md and docs/benchmarks.png, and stops everything it
# started, also on failure.
#
#   bench/run.sh [options]
#     --netns NAME     run inside network namespace NAME (created if missing, loopback brought
#                      up), so that port 5000 and the cluster's port are private: needs root
#     --sizes "A B C"  numbers of open rides (default "10000 100000 1000000"; multiples of 10)
#     --seconds S      length of a /health run, and the aim for a search run (default 10)
#     --repeat R       runs of each service/reference pair, alternating (default 2)
#     --no-docs        print the table only; leave docs/ alone
#     --keep           keep the run directory (logs, request logs, raw results)
#     --profile[=perf|callgrind]   profile the service instead (bench/profile.sh)
#   Environment: BUILD_DIR (default build-bench), BENCH_BINARY (use this binary, no build),
#   BENCH_SKIP_INSTALL=1 (do not call scripts/install-deps.sh --bench).
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
sizes="10000 100000 1000000"
seconds=10
repeat=2
write_docs=1
netns=
args=("$@")
while (($#)); do
  case "$1" in
    --netns) netns=$2; shift ;;
    --netns=*) netns=${1#*=} ;;
    --sizes) sizes=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --no-docs) write_docs=0 ;;
    --keep) export KEEP_WORK=1 ;;
    --profile | --profile=*) ;;
    -h | --help) sed -n '2,21p' "$self" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

export BENCH_INVOCATION=${BENCH_INVOCATION:-bench/run.sh${args[*]:+ ${args[*]}}}
if [[ -n "$netns" ]]; then
  rest=()
  skip=0
  for a in "${args[@]}"; do
    if ((skip)); then skip=0; continue; fi
    case "$a" in --netns) skip=1 ;; --netns=*) ;; *) rest+=("$a") ;; esac
  done
  ip netns add "$netns" 2>/dev/null || true
  ip netns exec "$netns" ip link set lo up
  exec ip netns exec "$netns" "$self" "${rest[@]}"
fi
for a in "${args[@]}"; do
  case "$a" in
    --profile) exec "$(dirname "$self")/profile.sh" ;;
    --profile=*) exec "$(dirname "$self")/profile.sh" "${a#--profile=}" ;;
  esac
done

source "$(dirname "$self")/lib.sh"
run_start=$(date +%s)
bench_setup
build_bench_service
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]]; then
  commit+=" with uncommitted changes under src/"
fi
start_bench_cluster
write_pgbench_script
results_header
start_nginx
log "run directory $work; PostgreSQL on port $pg_port, nginx on port $nginx_port"

{
  echo "started=\"$(date '+%Y-%m-%d %H:%M:%S %Z')\""
  printf 'invocation=%q\n' "$BENCH_INVOCATION"
  printf 'commit=%q\n' "$commit"
  echo "sizes=\"$sizes\""
  echo "seconds=$seconds"
  echo "repeat=$repeat"
  echo "statement_bytes=$statement_bytes"
  echo "nginx_port=$nginx_port"
  echo "pg_port=$pg_port"
} >"$work/meta.env"

health_url="http://127.0.0.1:$service_port/health"
find_url="http://127.0.0.1:$service_port/matching/find" # trips.lua supplies the query

health_suite() {
  check_health_bodies
  local rep c
  # A short unrecorded run against each first: connections, caches and the CPU's clocks.
  wrk -t2 -c32 -d2s "$health_url" >/dev/null
  wrk -t2 -c32 -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null
  log_lines "$work/service-requests.log" >/dev/null
  log_lines "$work/nginx-access.log" >/dev/null
  for c in 32 1; do
    for rep in $(seq "$repeat"); do
      wrk_run health 0 service "$c" "$rep" seconds "$seconds" "$health_url"
      wrk_run health 0 nginx "$c" "$rep" seconds "$seconds" "http://127.0.0.1:$nginx_port/health"
    done
  done
  for rep in $(seq "$repeat"); do
    probe_run probe-health 0 service "$rep" "$seconds" /health "$service_port"
    probe_run probe-health 0 nginx "$rep" "$seconds" /health "$nginx_port"
  done
}

find_suite() {  # find_suite N
  local n=$1 db=velmor_$1 rep wave single k k1 client_kb avail_kb clients
  # Warm-up: a wave of 8 concurrent searches brings the tables into memory and has the pool
  # open and prepare connections beyond the 5 it keeps. Where 32 connections would finish a
  # search in under twice the run length, a second warm-up of about 3 s at 32 connections opens
  # all 30 of the pool's connections and gives the steady rate, which sets how many searches a
  # run makes. Over more rides a wave of 32 would take minutes, so the first measured run opens
  # the remaining connections (some milliseconds each, against a run of a minute or more).
  wrk_run warm "$n" service 8 1 count 1 "$find_url" "warm-up wave"
  wave=$(awk -v s="$wrk_seconds_last" 'BEGIN { print 4 * s }')
  if awk -v w="$wave" -v s="$seconds" 'BEGIN { exit !(w < 2 * s) }'; then
    local kw
    kw=$(awk -v w="$wave" 'BEGIN { k = int(3 / w + 0.5); print (k < 1 ? 1 : k) }')
    wait_idle
    wrk_run warm "$n" service 32 2 count "$kw" "$find_url" "warm-up, searches per connection: $kw"
    wave=$(awk -v s="$wrk_seconds_last" -v k="$kw" 'BEGIN { print s / k }')
  fi
  wait_idle
  wrk_run warm "$n" service 1 1 count 3 "$find_url" "warm-up, one connection"
  single=$(awk -v s="$wrk_seconds_last" 'BEGIN { print s / 3 }')
  k=$(awk -v s="$seconds" -v w="$wave" 'BEGIN { k = int(s / w + 0.5); print (k < 1 ? 1 : k) }')
  k1=$(awk -v s="$seconds" -v w="$single" 'BEGIN { k = int(s / w + 0.5); print (k < 3 ? 3 : k) }')
  # pgbench holds each result whole; keep its clients within a quarter of the free memory.
  client_kb=$(pgbench_client_kb "$db" "$(awk -v t="$single" 'BEGIN { print (t < 1 ? 3 : 1) }')")
  avail_kb=$(awk '/^MemAvailable/ { print $2 }' /proc/meminfo)
  clients=32
  while ((clients > 1 && clients * client_kb > avail_kb / 4)); do clients=$((clients / 2)); done
  {
    echo "wave_$n=$(printf '%.3f' "$wave")"
    echo "single_$n=$single"
    echo "k_$n=$k"
    echo "k1_$n=$k1"
    echo "pgbench_client_kb_$n=$client_kb"
    echo "pgbench_clients_$n=$clients"
    echo "seed_seconds_$n=$seed_seconds"
    echo "seed_counts_$n=\"$(cat "$work/seed-$n.txt")\""
  } >>"$work/meta.env"
  log "n=$n: 32 concurrent searches take about $wave s, one search $single s; runs of $k search(es) per connection at 32, $k1 at 1; pgbench: $clients clients (one holds $((client_kb / 1024)) MB)"

  local t0
  t0=$(date +%s.%N)
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run find "$n" service 32 "$rep" count "$k" "$find_url"
    wait_idle
    pgbench_run find "$n" "$clients" "$rep" $((32 * k)) "$db" "32 connections' work over $clients clients"
    if ((clients < 32)); then
      # The same work at pgbench's concurrency too: fewer statements running at once change what
      # each costs the database, so only this pair compares like with like.
      wait_idle
      wrk_run find "$n" service "$clients" "$rep" count $((32 * k / clients)) "$find_url" \
        "32 connections' work over $clients connections, as pgbench"
    fi
  done
  echo "rss_c32_hwm_kb_$n=$(service_hwm)" >>"$work/meta.env"
  echo "rss_c32_sampled_kb_$n=$(sampled_rss_since "$t0")" >>"$work/meta.env"
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run find "$n" service 1 "$rep" count "$k1" "$find_url"
    wait_idle
    pgbench_run find "$n" 1 "$rep" "$k1" "$db"
  done
}

# /health latency, one connection, while 30 connections search without pause.
mixed_suite() {  # mixed_suite N
  local n=$1 wave k rep before after
  wave=$(awk -F= -v key="wave_$n" '$1 == key { print $2 }' "$work/meta.env")
  # Three measurements per repeat (the probe on one connection, on fresh connections, and wrk).
  k=$(awk -v s="$seconds" -v r="$repeat" -v w="$wave" 'BEGIN { k = int((3 * r * s + 8) / w) + 1; print k }')
  wait_idle
  wrk_count_start mixed "$n" service 30 1 count "$k" "$find_url"
  sleep 3
  for rep in $(seq "$repeat"); do
    before="$(wrk_count_inflight) connections searching, $(active_queries) statements running"
    probe_run mixed-health 0 service "$rep" "$seconds" /health "$service_port" "" \
      "during searches over $n rides"
    probe_run mixed-health-fresh 0 service "$rep" "$seconds" /health "$service_port" --fresh \
      "during searches over $n rides"
    wrk_run mixed-health-wrk 0 service 1 "$rep" seconds "$seconds" "$health_url" "during searches over $n rides"
    after="$(wrk_count_inflight) connections searching, $(active_queries) statements running"
    log "  searches at start: $before; at end: $after"
  done
  # The searches still running are not waited for: the service is stopped next, which ends them.
  kill -INT "$wrk_pid"
  wait "$wrk_pid" || true
}

first=1
for n in $sizes; do
  ((n % 10 == 0)) || die "sizes must be multiples of 10 ($n)"
  log "== $n open rides"
  seed_database "$n"
  start_service "velmor_$n"
  if ((first)); then
    log "== /health against nginx"
    health_suite
    first=0
  fi
  log "== /matching/find over $n open rides against pgbench"
  find_suite "$n"
  if [[ "$n" == "$(tr ' ' '\n' <<<"$sizes" | sort -n | tail -1)" ]]; then
    log "== /health while 30 searches over $n rides run"
    mixed_suite "$n"
  fi
  echo "final_hwm_kb_$n=$(service_hwm)" >>"$work/meta.env"
  stop_service
done

echo "elapsed_seconds=$(($(date +%s) - run_start))" >>"$work/meta.env"
"$bench/report.sh" "$work" "$write_docs"
log "done in $(($(date +%s) - run_start)) s"
