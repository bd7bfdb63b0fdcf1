#!/usr/bin/env bash
# Profiles the service during searches over a million open rides and prints its hottest symbols.
#   bench/profile.sh [perf|callgrind]      (or bench/run.sh [--netns NAME] --profile[=TOOL])
# Without a tool it takes perf, sampling the hardware cycle counter where the machine has one
# and the cpu-clock timer where it has none (virtual machines), and valgrind's callgrind when perf
# cannot sample at all (no perf, or perf_event_paranoid forbids it).
# Environment: PROFILE_SIZE (open rides, default 1000000), PROFILE_CONNS (concurrent searches,
# default 8), PROFILE_SEARCHES (searches per connection, default 2; callgrind makes one search
# on one connection, as it runs the service some fifty times slower), PROFILE_TOP (symbols
# printed, default 30), KEEP_WORK=1 keeps the run directory with the profile data.
# Needs port 5000 free: run it in a network namespace where other services use it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

tool=${1:-auto}
size=${PROFILE_SIZE:-1000000}
conns=${PROFILE_CONNS:-8}
searches=${PROFILE_SEARCHES:-2}
top=${PROFILE_TOP:-30}
find_url="http://127.0.0.1:$service_port/matching/find"

perf_event=
choose_tool() {
  if [[ $tool == auto || $tool == perf ]] && command -v perf >/dev/null; then
    if ! perf stat -e cycles -x, true 2>&1 | grep -q 'not supported\|not counted' &&
      perf record -q -e cycles -o /dev/null true >/dev/null 2>&1; then
      perf_event=cycles
    elif perf record -q -e cpu-clock -o /dev/null true >/dev/null 2>&1; then
      perf_event=cpu-clock
    fi
    if [[ -n "$perf_event" ]]; then tool=perf; return; fi
    [[ $tool == perf ]] && die "perf cannot sample here (see /proc/sys/kernel/perf_event_paranoid)"
  fi
  command -v valgrind >/dev/null || die "neither perf nor valgrind can profile here"
  tool=callgrind
}

bench_setup
build_bench_service
choose_tool
start_bench_cluster
log "profiling with $tool${perf_event:+ (event $perf_event)} over $size open rides"
seed_database "$size"
results_header

if [[ $tool == perf ]]; then
  start_service "velmor_$size"
  wrk_run warm "$size" service 4 1 count 1 "$find_url" "warm-up"
  perf record -e "$perf_event" -F 999 -p "$svc_pid" -o "$work/perf.data" >"$work/logs/perf-record.log" 2>&1 &
  perf_pid=$!
  track "$perf_pid"
  sleep 1
  wrk_run profile "$size" service "$conns" 1 count "$searches" "$find_url"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  echo
  echo "== where the service spends its time ($conns x $searches searches over $size open rides; self time, perf $perf_event)"
  echo "   (a coroutine's parts can appear several times under its one name)"
  perf report -i "$work/perf.data" --no-children --stdio -F overhead,dso,sym 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *$//' | head -n "$top" || true # head ends the pipe early
  echo
  echo "== by library"
  perf report -i "$work/perf.data" --no-children --stdio -F overhead,dso 2>/dev/null |
    grep -v '^#' | grep -v '^$' | sed 's/ *$//' | head -n 10 || true
else
  # The service under callgrind: same environment, request log to a file.
  DATABASE_URL="postgresql://velmor:velmor-test-pw@127.0.0.1:$pg_port/velmor_$size?sslmode=disable" \
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" "$bin" \
    >>"$work/service-requests.log" 2>>"$work/service.log" &
  svc_pid=$!
  track "$svc_pid"
  await_service 600 0.5 " under valgrind"
  # One search first opens and prepares the pool's connection (password hashing would
  # otherwise lead the list); instrumentation starts after it.
  WRK_COUNT_TIMEOUT=3600 wrk_run warm "$size" service 1 1 count 1 "$find_url" "warm-up"
  callgrind_control -i on "$svc_pid" >/dev/null 2>&1
  WRK_COUNT_TIMEOUT=3600 wrk_run profile "$size" service 1 1 count 1 "$find_url"
  kill "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true # callgrind writes its data as the process ends
  echo
  echo "== where the service spends its time (one search over $size open rides; instructions, callgrind)"
  callgrind_annotate --inclusive=no "$work/callgrind.out"* 2>/dev/null |
    awk '/PROGRAM TOTALS/ { print; next } /file:function/ { p = 1; next } p && NF' | head -n "$((top + 1))" || true
fi
