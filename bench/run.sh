#!/usr/bin/env bash
# The benchmark suite: the service against its references, in one invocation.
#   /health          against nginx answering the same body (the ceiling);
#   /matching/find   in the full mode (the default), against pgbench running the service's
#                    candidate statement, prepared, over the same seeded database (the floor: what
#                    the database alone needs to produce and ship the rows);
#                    in the nearby mode (VELMOR_SEARCH=nearby, with db/nearby-index.sql), against
#                    pgbench running the candidate statement with both ends asked of PostGIS
#                    geography columns by ST_DWithin over a GiST index of the origin;
#                    in the memory mode (VELMOR_SEARCH=memory, with db/memory-publication.sql),
#                    against the nearby mode of the same run: searches, the start-up copy's time,
#                    resident memory per open ride (over a memory-mode process with an empty
#                    copy), peak memory; the delay from a change's commit until the probe search
#                    shows it while 32 connections search and 1,000 changes a second are applied
#                    (bench/tools/change_probe.cpp), and the rate at which the copy takes in one
#                    transaction's changes, with the /health latency meanwhile;
#                    at 10,000, 100,000 and 1,000,000 open rides in one city and 10,000,000 over
#                    ten cities (the full mode and its reference only up to --full-max);
#   plus the service's peak memory and the /health latency while 30 searches run.
# Prints the table, writes docs/benchmarks.md and docs/benchmarks.png, and stops everything it
# started, also on failure.
#
#   bench/run.sh [options]
#     --netns NAME     run inside network namespace NAME (created if missing, loopback brought
#                      up), so that port 5000 and the cluster's port are private: needs root
#     --sizes "A B C"  sizes: N open rides in one city, or NxC for N over C cities (1 to 10)
#                      (default "10000 100000 1000000 10000000x10"; N a multiple of 10 x C)
#     --full-max N     the full mode and its pgbench reference run only up to N open rides
#                      (default 1000000: over ten million a run would take hours)
#     --seconds S      length of a /health run, and the aim for a search run (default 10)
#     --change-seconds S  length of the memory mode's change-to-visible run (default 20)
#     --no-memory      leave the memory mode out
#     --repeat R       runs of each service/reference pair, alternating (default 2)
#     --no-docs        print the table only; leave docs/ alone
#     --keep           keep the run directory (logs, request logs, raw results)
#     --profile[=perf|callgrind] [--mode full|nearby|memory] [--docs]
#                      profile the service instead (bench/profile.sh)
#   Environment: BUILD_DIR (default build-bench), BENCH_BINARY (use this binary, no build),
#   BENCH_SKIP_INSTALL=1 (do not call scripts/install-deps.sh --bench).
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
sizes="10000 100000 1000000 10000000x10"
full_max=1000000
seconds=10
repeat=2
write_docs=1
change_seconds=20
memory=1
netns=
args=("$@")
while (($#)); do
  case "$1" in
    --netns) netns=$2; shift ;;
    --netns=*) netns=${1#*=} ;;
    --sizes) sizes=$2; shift ;;
    --full-max) full_max=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --repeat) repeat=$2; shift ;;
    --change-seconds) change_seconds=$2; shift ;;
    --no-memory) memory=0 ;;
    --no-docs) write_docs=0 ;;
    --keep) export KEEP_WORK=1 ;;
    --profile | --profile=* | --docs) ;;
    --mode) shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$self"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

export BENCH_INVOCATION=${BENCH_INVOCATION:-bench/run.sh${args[*]:+ ${args[*]}}}
source "$(dirname "$self")/lib.sh"
[[ -z "$netns" ]] || enter_netns "$netns" "$self" "${args[@]}"
profile_args=()
profile=0
skip=0
for a in "${args[@]}"; do
  if ((skip)); then profile_args+=("$a"); skip=0; continue; fi
  case "$a" in
    --profile) profile=1 ;;
    --profile=*) profile=1; profile_args+=("${a#--profile=}") ;;
    --mode) profile_args+=("$a"); skip=1 ;;
    --docs) profile_args+=("$a") ;;
  esac
done
((profile)) && exec "$(dirname "$self")/profile.sh" "${profile_args[@]}"

run_start=$(date +%s)
bench_setup
build_bench_service
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n "$(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]]; then
  commit+=" with uncommitted changes under src/"
fi
start_bench_cluster
write_pgbench_scripts
results_header
start_nginx
log "run directory $work; PostgreSQL on port $pg_port, nginx on port $nginx_port"

{
  echo "started=\"$(date '+%Y-%m-%d %H:%M:%S %Z')\""
  printf 'invocation=%q\n' "$BENCH_INVOCATION"
  printf 'commit=%q\n' "$commit"
  echo "sizes=\"$sizes\""
  echo "full_max=$full_max"
  echo "seconds=$seconds"
  echo "repeat=$repeat"
  echo "memory=$memory"
  echo "change_seconds=$change_seconds"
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

# search_pace KIND N: warm-up searches against the running service, recorded as KIND, and the
# run lengths they give. A wave of 8 concurrent searches brings the tables into memory and has
# the pool open and prepare connections beyond the 5 it keeps. Where 32 connections would finish
# a search in under twice the run length, warm-ups of about 3 s at 32 connections open all 30 of
# the pool's connections and give the steady rate, which sets how many searches a run makes: two
# of them at least, as the first one's rate includes the opening of connections, which weighs
# where a search takes milliseconds, and more (four at most) until one lasts 1.5 s. Over more rides a wave of 32 would take minutes, so the first
# measured run opens the remaining connections (some milliseconds each, against a run of a
# minute or more). On one connection, 3 searches, and where they take under a second, about 2 s
# more, again (three times at most) until a warm-up lasts a second.
# Sets pace_wave and pace_single (seconds for 32 concurrent searches, for one), pace_k and
# pace_k1 (searches per connection of a run at 32 connections and at 1), and writes them to
# meta.env as PREFIXwave_N, PREFIXsingle_N, PREFIXk_N and PREFIXk1_N.
search_pace() {  # search_pace KIND N PREFIX
  local kind=$1 n=$2 prefix=$3 kw pass
  wrk_run "$kind" "$n" service 8 1 count 1 "$find_url" "warm-up wave"
  pace_wave=$(awk -v s="$wrk_seconds_last" 'BEGIN { print 4 * s }')
  if awk -v w="$pace_wave" -v s="$seconds" 'BEGIN { exit !(w < 2 * s) }'; then
    for pass in 2 3 4 5; do
      kw=$(awk -v w="$pace_wave" 'BEGIN { k = int(3 / w + 0.5); print (k < 1 ? 1 : k) }')
      wait_idle
      wrk_run "$kind" "$n" service 32 "$pass" count "$kw" "$find_url" "warm-up, searches per connection: $kw"
      pace_wave=$(awk -v s="$wrk_seconds_last" -v k="$kw" 'BEGIN { print s / k }')
      ((pass > 2)) && awk -v s="$wrk_seconds_last" 'BEGIN { exit !(s >= 1.5) }' && break
    done
  fi
  wait_idle
  wrk_run "$kind" "$n" service 1 1 count 3 "$find_url" "warm-up, one connection"
  pace_single=$(awk -v s="$wrk_seconds_last" 'BEGIN { print s / 3 }')
  for pass in 2 3 4; do
    awk -v t="$wrk_seconds_last" 'BEGIN { exit !(t < 1) }' || break
    kw=$(awk -v t="$pace_single" 'BEGIN { print int(2 / t + 0.5) }')
    wait_idle
    wrk_run "$kind" "$n" service 1 "$pass" count "$kw" "$find_url" "warm-up, one connection, searches: $kw"
    pace_single=$(awk -v s="$wrk_seconds_last" -v k="$kw" 'BEGIN { print s / k }')
  done
  pace_k=$(awk -v s="$seconds" -v w="$pace_wave" 'BEGIN { k = int(s / w + 0.5); print (k < 1 ? 1 : k) }')
  pace_k1=$(awk -v s="$seconds" -v w="$pace_single" 'BEGIN { k = int(s / w + 0.5); print (k < 3 ? 3 : k) }')
  {
    echo "${prefix}wave_$n=$(printf '%.3f' "$pace_wave")"
    echo "${prefix}single_$n=$pace_single"
    echo "${prefix}k_$n=$pace_k"
    echo "${prefix}k1_$n=$pace_k1"
  } >>"$work/meta.env"
}

find_suite() {  # find_suite N: the full mode against pgbench running the candidate statement
  local n=$1 db=velmor_$1 rep wave single k k1 client_kb avail_kb clients
  search_pace warm "$n" ""
  wave=$pace_wave single=$pace_single k=$pace_k k1=$pace_k1
  # pgbench holds each result whole; keep its clients within a quarter of the free memory.
  client_kb=$(pgbench_client_kb "$db" "$(awk -v t="$single" 'BEGIN { print (t < 1 ? 3 : 1) }')")
  avail_kb=$(awk '/^MemAvailable/ { print $2 }' /proc/meminfo)
  clients=32
  while ((clients > 1 && clients * client_kb > avail_kb / 4)); do clients=$((clients / 2)); done
  echo "pgbench_client_kb_$n=$client_kb" >>"$work/meta.env"
  echo "pgbench_clients_$n=$clients" >>"$work/meta.env"
  log "n=$n: 32 concurrent searches take about $wave s, one search $single s; runs of $k search(es) per connection at 32, $k1 at 1; pgbench: $clients clients (one holds $((client_kb / 1024)) MB)"

  local t0
  t0=$(date +%s.%N)
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run find "$n" service 32 "$rep" count "$k" "$find_url"
    wait_idle
    pgbench_run find "$n" pgbench "$clients" "$rep" $((32 * k)) "$db" candidates "32 connections' work over $clients clients"
    if ((clients < 32)); then
      # The same work at pgbench's concurrency too: fewer statements running at once change what
      # each costs the database, so only this pair compares like with like.
      wait_idle
      wrk_run find "$n" service "$clients" "$rep" count $((32 * k / clients)) "$find_url" \
        "32 connections' work over $clients connections, as pgbench"
    fi
  done
  record_peak_rss "" "$n" "$t0"
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run find "$n" service 1 "$rep" count "$k1" "$find_url"
    wait_idle
    pgbench_run find "$n" pgbench 1 "$rep" "$k1" "$db" candidates
  done
}

# nearby_suite N: the nearby mode against pgbench running the PostGIS form. The reference runs
# for a time rather than a count, as its first statements are left out: twice the run length, or
# twice the warm-up (3 statements at each of 32 clients, which bring its table and index into
# memory) where that is longer, so that every client finishes its first statements well before
# the end.
nearby_suite() {
  local n=$1 db=velmor_$1 rep wave single k k1 preseconds
  search_pace warm-nearby "$n" nearby_
  wave=$pace_wave single=$pace_single k=$pace_k k1=$pace_k1
  wait_idle
  pgbench_run warm-nearby "$n" postgis 32 1 96 "$db" postgis "warm-up, 3 statements per client"
  preseconds=$(awk -v s="$seconds" -v w="$pgbench_seconds_last" 'BEGIN { t = int(2 * w + 0.999); print (t > 2 * s ? t : 2 * s) }')
  echo "postgis_seconds_run_$n=$preseconds" >>"$work/meta.env"
  log "n=$n, nearby: 32 concurrent searches take about $wave s, one search $single s; runs of $k search(es) per connection at 32, $k1 at 1; PostGIS runs of $preseconds s"

  local t0
  t0=$(date +%s.%N)
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run nearby "$n" service 32 "$rep" count "$k" "$find_url"
    wait_idle
    pgbench_steady_run nearby "$n" postgis 32 "$rep" "$preseconds" "$db" postgis
  done
  record_peak_rss nearby_ "$n" "$t0"
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run nearby "$n" service 1 "$rep" count "$k1" "$find_url"
    wait_idle
    pgbench_steady_run nearby "$n" postgis 1 "$rep" "$preseconds" "$db" postgis
  done
}

# memory_baseline: the resident memory of a memory-mode process whose copy is empty (a database
# with the tables and the publication but no rows), the base of the memory per open ride.
memory_baseline() {
  local db=velmor_empty
  pg_psql -d postgres -c "CREATE DATABASE $db" >/dev/null
  pg_psql -d "$db" -v ON_ERROR_STOP=1 -f "$root/db/schema.sql" -f "$root/db/memory-publication.sql" >/dev/null
  start_service "$db" memory
  await_memory_copy 120
  sleep 1
  {
    echo "memory_empty_rss_kb=$(service_rss)"
    echo "memory_empty_hwm_kb=$(service_hwm)"
    echo "memory_empty_ready_seconds=$copy_ready_seconds"
  } >>"$work/meta.env"
  log "memory mode over an empty copy: ready after $copy_ready_seconds s, VmRSS $(service_rss) kB"
  stop_service
  drop_database_named "$db"
}

# memory_suite N: the memory mode over the same database, after db/memory-publication.sql. Its
# copy first (time to the ready line, resident memory), then the searches as in the nearby suite
# (no reference of its own: the nearby mode's and PostGIS's runs of the same size are its
# comparison), then the change runs.
memory_suite() {
  local n=$1 db=velmor_$1 rep t0 wave single k k1 rides answered fell
  remember_command memory-publication psql -d "$db" -f "$root/db/memory-publication.sql"
  pg_psql -d "$db" -v ON_ERROR_STOP=1 -f "$root/db/memory-publication.sql" >/dev/null
  start_service "$db" memory
  await_memory_copy "$((120 + $(size_rides "$n") / 5000))"
  sleep 1 # what the copy leaves behind once its buffers are gone
  {
    echo "memory_copy_seconds_$n=$copy_ready_seconds"
    echo "memory_copy_line_seconds_$n=$copy_line_seconds"
    echo "memory_copy_rides_$n=$copy_line_rides"
    echo "memory_ready_rss_kb_$n=$(service_rss)"
    echo "memory_ready_hwm_kb_$n=$(service_hwm)"
  } >>"$work/meta.env"
  log "n=$n, memory: copy of $copy_line_rides open rides ready $copy_ready_seconds s after the start (the line says $copy_line_seconds s); VmRSS $(service_rss) kB, VmHWM $(service_hwm) kB"

  search_pace warm-memory "$n" memory_
  wave=$pace_wave single=$pace_single k=$pace_k k1=$pace_k1
  log "n=$n, memory: 32 concurrent searches take about $wave s, one search $single s; runs of $k search(es) per connection at 32, $k1 at 1"
  t0=$(date +%s.%N)
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run memory "$n" service 32 "$rep" count "$k" "$find_url"
  done
  record_peak_rss memory_ "$n" "$t0"
  for rep in $(seq "$repeat"); do
    wait_idle
    wrk_run memory "$n" service 1 "$rep" count "$k1" "$find_url"
  done
  # Which way the searches went: from the copy, or to the database while it was not current.
  answered=$(metric 'velmor_searches_total{mode="memory",outcome="answered"}')
  fell=$(metric 'velmor_searches_total{mode="nearby",outcome="answered"}')
  {
    echo "memory_answered_$n=$answered"
    echo "memory_fell_back_$n=$fell"
  } >>"$work/meta.env"
  log "n=$n, memory: $answered searches answered from memory, $fell by the database"

  change_suite "$n"
  {
    echo "memory_final_hwm_kb_$n=$(service_hwm)"
    echo "memory_log_behind_$n=$(tail -c +"$((svc_log_offset + 1))" "$work/service.log" | grep -c 'Memory search: copy more than' || true)"
  } >>"$work/meta.env"
  stop_service
}

# change_suite N: while wrk searches on 32 connections (the trips of the suite) and the probe
# times /health, bench/tools/change_probe applies 1,000 ride changes a second near the first trip
# and times 20 a second from commit until the probe search shows them; then one transaction at a
# time inserts, deletes, closes and reopens min(N, 200,000) rides, and the probe times until the
# copy holds them (the /health probe still running).
change_suite() {
  local n=$1 db=velmor_$1 trip conn out line kv bulk cmd=()
  trip=$(awk 'NR == 1 { printf "%s,%s,%s,%s", $1, $2, $3, $4 }' "$trips_file")
  conn="host=127.0.0.1 port=$pg_port user=velmor password=velmor-test-pw dbname=$db sslmode=disable"
  wait_idle
  log_lines "$work/service-requests.log" >/dev/null
  local load_cmd=(wrk -t2 -c32 -d"$((change_seconds + 6))s" --timeout 10s --latency -s "$bench/wrk/trips.lua" "$find_url")
  remember_command change-load "TRIPS_FILE=$trips_file" "${load_cmd[@]}"
  TRIPS_FILE=$trips_file "${load_cmd[@]}" >"$work/logs/change-load-$n.txt" 2>&1 &
  local load_pid=$!
  track "$load_pid"
  sleep 2
  local fell_before behind_before
  fell_before=$(metric 'velmor_searches_total{mode="nearby",outcome="answered"}')
  behind_before=$(tail -c +"$((svc_log_offset + 1))" "$work/service.log" | grep -c 'Memory search: copy more than' || true)
  probe_bg_start /health "$service_port"
  out=$work/logs/change-visible-$n.txt
  cmd=("$change_probe" visible --http "127.0.0.1:$service_port" --db "$conn" --trip "$trip"
    --seconds "$change_seconds" --rate 1000 --samples 20)
  remember_command change-visible bench/tools/change_probe "${cmd[@]:1}"
  "${cmd[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "change probe failed"; }
  probe_bg_finish change-health "$n" service 1 "/health while 1,000 changes a second are applied and 32 connections search"
  wait "$load_pid" || { cat "$work/logs/change-load-$n.txt" >&2; die "wrk failed (change load)"; }
  parse_wrk "$work/logs/change-load-$n.txt"
  record change-load "$n" service 32 1 "$wrk_requests" "$(awk -v d="$wrk_duration_us" 'BEGIN { printf "%.3f", d / 1e6 }')" \
    "$(awk -v r="$wrk_requests" -v d="$wrk_duration_us" 'BEGIN { printf "%.4f", r / (d / 1e6) }')" \
    "$(ms "$wrk_p50_us")" "$(ms "$wrk_p99_us")" "$wrk_non2xx" "$((wrk_connect + wrk_read + wrk_write + wrk_timeout))" \
    "$(awk -v m="$wrk_matches" -v a="$wrk_answers" 'BEGIN { printf "%.1f", a ? m / a : 0 }')" "$(service_hwm)" \
    "$(log_lines "$work/service-requests.log")" "$(load1)" "searches on 32 connections while 1,000 changes a second are applied"
  line=$(grep -m1 '^RESULT ' "$out") || { cat "$out" >&2; die "change probe printed no result"; }
  local change_samples change_seen change_missed change_p50_ms change_p99_ms change_max_ms change_changes \
    change_seconds_run change_changes_per_s change_polls change_poll_p50_ms change_errors
  for kv in ${line#RESULT }; do
    case "${kv%%=*}" in seconds) change_seconds_run=${kv#*=} ;; *) printf -v "change_${kv%%=*}" '%s' "${kv#*=}" ;; esac
  done
  record change-visible "$n" service 1 1 "$change_seen" "$change_seconds_run" "$change_changes_per_s" \
    "$change_p50_ms" "$change_p99_ms" "$change_missed" "$change_errors" 0 "$(service_hwm)" 0 "$(load1)" \
    "commit to visible in the probe search, $change_samples timed changes; max $change_max_ms ms; $change_changes changes at $change_changes_per_s a second; $change_polls probe searches, p50 $change_poll_p50_ms ms"
  {
    echo "memory_change_samples_$n=$change_samples"
    echo "memory_change_seen_$n=$change_seen"
    echo "memory_change_missed_$n=$change_missed"
    echo "memory_change_p50_ms_$n=$change_p50_ms"
    echo "memory_change_p99_ms_$n=$change_p99_ms"
    echo "memory_change_max_ms_$n=$change_max_ms"
    echo "memory_change_rate_$n=$change_changes_per_s"
    echo "memory_change_poll_p50_ms_$n=$change_poll_p50_ms"
    echo "memory_change_errors_$n=$change_errors"
    # Searches that went to the database during the run, and times the copy fell behind.
    echo "memory_change_db_searches_$n=$(($(metric 'velmor_searches_total{mode="nearby",outcome="answered"}') - fell_before))"
    echo "memory_change_behind_$n=$(($(tail -c +"$((svc_log_offset + 1))" "$work/service.log" | grep -c 'Memory search: copy more than' || true) - behind_before))"
  } >>"$work/meta.env"
  log "$(printf 'change-visible n=%-7s %s timed changes, %s seen, %s missed: p50 %s ms  p99 %s ms  max %s ms; %s changes/s applied; probe search p50 %s ms' \
    "$n" "$change_samples" "$change_seen" "$change_missed" "$change_p50_ms" "$change_p99_ms" "$change_max_ms" \
    "$change_changes_per_s" "$change_poll_p50_ms")"

  bulk=$(($(size_rides "$n") < 200000 ? $(size_rides "$n") : 200000))
  wait_idle
  probe_bg_start /health "$service_port"
  out=$work/logs/change-apply-$n.txt
  cmd=("$change_probe" apply --ops "127.0.0.1:$ops_port" --db "$conn" --rides "$bulk" --timeout 120)
  remember_command change-apply bench/tools/change_probe "${cmd[@]:1}"
  "${cmd[@]}" >"$out" 2>&1 || log "change probe (apply) reported a failure: $(grep -v '^RESULT' "$out" | tail -3)"
  probe_bg_finish apply-health "$n" service 1 "/health while the copy takes in transactions of $bulk rides"
  local step rides exec_s visible_s changes_per_s current_s behind
  while read -r line; do
    for kv in ${line#RESULT }; do printf -v "${kv%%=*}" '%s' "${kv#*=}"; done
    record "apply-$step" "$n" service 1 1 "$rides" "$visible_s" "$changes_per_s" 0 0 0 0 0 "$(service_hwm)" 0 "$(load1)" \
      "one transaction of $rides rides: statement $exec_s s, then $visible_s s until the copy held them, $current_s s until searches were answered from memory again; copy behind meanwhile: $behind"
    {
      echo "memory_apply_${step}_rides_$n=$rides"
      echo "memory_apply_${step}_exec_s_$n=$exec_s"
      echo "memory_apply_${step}_visible_s_$n=$visible_s"
      echo "memory_apply_${step}_rate_$n=$changes_per_s"
      echo "memory_apply_${step}_current_s_$n=$current_s"
      echo "memory_apply_${step}_behind_$n=$behind"
    } >>"$work/meta.env"
    log "apply-$step n=$n: $rides rides, statement $exec_s s, visible after $visible_s s ($changes_per_s changes/s), answering from memory again after $current_s s (fell behind: $behind)"
  done < <(grep '^RESULT ' "$out")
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

for n in $sizes; do check_size "$n"; done
# The /health runs go with the first size; the /health-under-load runs with the largest size of
# the full mode.
largest_full=$(for n in $sizes; do if (($(size_rides "$n") <= full_max)); then echo "$n"; fi; done | sort -n | tail -1)
first=1
if ((memory)); then
  log "== the memory mode over an empty copy (the base of its memory per open ride)"
  set +e
  (
    set -e
    first_own=${#started_pids[@]}
    trap 'set +e; for ((i = ${#started_pids[@]} - 1; i >= first_own; i--)); do stop_pid "${started_pids[i]}"; done' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    memory_baseline
  )
  status=$?
  set -e
  if ((status != 0)); then
    log "the memory mode over an empty copy failed"
  fi
fi
for n in $sizes; do
  log "== $n open rides ($(size_rides "$n") in $(size_cities "$n") $( (($(size_cities "$n") == 1)) && echo city || echo cities))"
  seed_database "$n"
  read -r gist_mb nearby_mb <"$work/index-sizes-$n.txt"
  {
    echo "seed_seconds_$n=$seed_seconds"
    echo "seed_counts_$n=\"$(cat "$work/seed-$n.txt")\""
    echo "postgis_seconds_$n=$postgis_seconds"
    echo "postgis_index_mb_$n=$gist_mb"
    echo "nearby_index_seconds_$n=$nearby_index_seconds"
    echo "nearby_index_mb_$n=$nearby_mb"
  } >>"$work/meta.env"
  if (($(size_rides "$n") <= full_max)); then
    start_service "velmor_$n" full
    if ((first)); then
      log "== /health against nginx"
      health_suite
      first=0
    fi
    log "== /matching/find, full mode, over $n open rides against pgbench"
    find_suite "$n"
    if [[ "$n" == "$largest_full" ]]; then
      log "== /health while 30 searches over $n rides run"
      mixed_suite "$n"
    fi
    echo "final_hwm_kb_$n=$(service_hwm)" >>"$work/meta.env"
    stop_service
  else
    log "== the full mode and its pgbench reference are not run over $n rides (above --full-max $full_max)"
  fi
  start_service "velmor_$n" nearby
  if ((memory)); then
    # The nearby mode's process before any search: the other base of the memory per open ride.
    sleep 1
    echo "nearby_start_rss_kb_$n=$(service_rss)" >>"$work/meta.env"
  fi
  if ((first)); then
    log "== /health against nginx"
    health_suite
    first=0
  fi
  log "== /matching/find, nearby mode, over $n open rides against PostGIS"
  nearby_suite "$n"
  echo "nearby_final_hwm_kb_$n=$(service_hwm)" >>"$work/meta.env"
  stop_service
  if ((memory)); then
    log "== /matching/find, memory mode, over $n open rides; changes"
    # In a subshell of its own, so that a failure there (a copy that is never ready, say) leaves
    # the other sizes and the report: it stops what it started, the cluster stays.
    # (Not as an if's condition, where set -e would not hold inside.)
    set +e
    (
      set -e
      first_own=${#started_pids[@]}
      trap 'set +e; for ((i = ${#started_pids[@]} - 1; i >= first_own; i--)); do stop_pid "${started_pids[i]}"; done' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
      trap 'exit 130' INT
      trap 'exit 143' TERM
      memory_suite "$n"
    )
    status=$?
    set -e
    if ((status != 0)); then
      log "the memory mode's runs over $n rides failed; the report leaves out what they lack"
      echo "memory_failed_$n=1" >>"$work/meta.env"
    fi
  fi
  # The next size gets the machine's memory to itself.
  drop_database "$n"
done

echo "elapsed_seconds=$(($(date +%s) - run_start))" >>"$work/meta.env"
"$bench/report.sh" "$work" "$write_docs"
log "done in $(($(date +%s) - run_start)) s"
