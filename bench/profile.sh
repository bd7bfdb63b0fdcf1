#!/usr/bin/env bash
# Profiles the service during searches over a million open rides and prints its hottest symbols.
#   bench/profile.sh [perf|callgrind] [--mode full|nearby|memory] [--docs]
#   (or bench/run.sh [--netns NAME] --profile[=TOOL] [--mode full|nearby|memory] [--docs])
# Without a tool it takes perf, sampling the hardware cycle counter where the machine has one
# and the cpu-clock timer where it has none (virtual machines), and valgrind's callgrind when perf
# cannot sample at all (no perf, or perf_event_paranoid forbids it).
# --mode nearby runs the service with VELMOR_SEARCH=nearby over the same database with its index
# (db/nearby-index.sql). --mode memory runs it with VELMOR_SEARCH=memory (and the operations
# listener) after db/memory-publication.sql, and profiles once its copy is ready. With perf, a run without the profiler first measures where the CPU time
# goes: the service's HTTP threads and its database threads, the PostgreSQL processes, each in
# user and kernel time; perf then samples the service and the PostgreSQL backends that serve it.
# --docs writes the result into the section "Profile of a nearby search" (or "... full search",
# "... memory search") of docs/benchmarks.md.
# Environment: PROFILE_SIZE (open rides, default 1000000), PROFILE_CONNS (concurrent searches,
# default 8), PROFILE_SEARCHES (searches per connection, default 2 in the full mode, 500 in
# the nearby mode and 2000 in the memory mode; callgrind makes one search on one connection, as it runs the service some
# fifty times slower), PROFILE_TOP (symbols printed, default 30), KEEP_WORK=1 keeps the run
# directory with the profile data.
# Needs port 5000 free: run it in a network namespace where other services use it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

tool=auto
mode=full
docs=0
while (($#)); do
  case "$1" in
    perf | callgrind | auto) tool=$1 ;;
    --mode) mode=${2:?--mode needs full, nearby or memory}; shift ;;
    --mode=*) mode=${1#*=} ;;
    --docs) docs=1 ;;
    *) echo "profile.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[[ $mode == full || $mode == nearby || $mode == memory ]] || die "--mode is full, nearby or memory, not $mode"
size=${PROFILE_SIZE:-1000000}
conns=${PROFILE_CONNS:-8}
case $mode in
  full) default_searches=2 warm_searches=1 ;;
  nearby) default_searches=500 warm_searches=50 ;;
  memory) default_searches=2000 warm_searches=200 ;;
esac
searches=${PROFILE_SEARCHES:-$default_searches}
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

# ---- CPU time by process and thread, from /proc ----------------------------------------------
# Lines "LABEL USER_TICKS SYSTEM_TICKS": the service's threads labelled by the order in which it
# starts them (the main thread; the database threads, max(1, cores / 4), which it starts first;
# the HTTP threads, max(1, cores / 2), which it starts last; the connection threads of the pool
# come and go in between), the whole service (service-total, ended threads included), and every
# process of the PostgreSQL cluster.
cpu_ticks() {
  local cores db_threads http_threads postmaster
  cores=$(nproc)
  db_threads=$((cores / 4 > 1 ? cores / 4 : 1))
  http_threads=$((cores / 2 > 1 ? cores / 2 : 1))
  ls "/proc/$svc_pid/task" | sort -n | awk -v pid="$svc_pid" -v db="$db_threads" -v http="$http_threads" '
    { tid[NR] = $1 }
    END {
      for (i = 1; i <= NR; i++) {
        label = tid[i] == pid ? "service-main" : (i - 1 <= db ? "service-database" : (i > NR - http ? "service-http" : "service-live-other"))
        file = "/proc/" pid "/task/" tid[i] "/stat"
        if ((getline line < file) > 0) { sub(/^.*\) /, "", line); split(line, f, " "); print label, f[12], f[13] }
        close(file)
      }
    }'
  awk '{ line = $0; sub(/^.*\) /, "", line); split(line, f, " "); print "service-total", f[12], f[13] }' "/proc/$svc_pid/stat"
  postmaster=$(head -1 "$pg_dir/data/postmaster.pid")
  for p in /proc/[0-9]*; do
    [[ -r $p/stat ]] || continue
    awk -v pm="$postmaster" '{ line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
      if (f[2] == pm) print "postgres", f[12], f[13] }' "$p/stat" 2>/dev/null || true
  done
}

# cpu_split BEFORE AFTER SEARCHES SECONDS: milliseconds of CPU per search, user and kernel, by part.
cpu_split() {
  local hz
  hz=$(getconf CLK_TCK)
  local other="service, other threads (connection set-up)"
  [[ $mode == memory ]] && other="service, other threads (connection set-up, the copy's follower, the operations listener)"
  awk -v hz="$hz" -v n="$3" -v secs="$4" -v other="$other" '
    FNR == 1 { file++ }
    { u[file, $1] += $2; s[file, $1] += $3; parts[$1] = 1 }
    END {
      # Threads that have ended (the pool opens each connection on a thread of its own) are in
      # the total only.
      for (f = 1; f <= 2; f++) {
        u[f, "service-other"] = u[f, "service-total"] - u[f, "service-main"] - u[f, "service-database"] - u[f, "service-http"]
        s[f, "service-other"] = s[f, "service-total"] - s[f, "service-main"] - s[f, "service-database"] - s[f, "service-http"]
      }
      parts["service-other"] = 1
      delete parts["service-total"]; delete parts["service-live-other"]
      names["service-http"] = "service, HTTP threads (HTTP front)"
      names["service-database"] = "service, database threads (statement, rows, matching, JSON)"
      names["service-main"] = "service, main thread"
      names["service-other"] = other
      names["postgres"] = "PostgreSQL (backends and background processes)"
      printf "| part | user ms per search | kernel ms per search | total ms per search | share |\n|---|---|---|---|---|\n"
      for (p in parts) { du[p] = (u[2, p] - u[1, p]) * 1000 / hz / n; ds[p] = (s[2, p] - s[1, p]) * 1000 / hz / n; all += du[p] + ds[p] }
      split("service-http service-database service-main service-other postgres", order, " ")
      for (i = 1; i <= 5; i++) {
        p = order[i]; if (!(p in parts)) continue
        printf "| %s | %.3f | %.3f | %.3f | %.0f %% |\n", names[p], du[p], ds[p], du[p] + ds[p], all ? 100 * (du[p] + ds[p]) / all : 0
      }
      printf "| all of the above | | | %.3f | %d searches in %.2f s: %.0f per second |\n", all, n, secs, n / secs
    }' "$1" "$2"
}

bench_setup
build_bench_service
choose_tool
start_bench_cluster
log "profiling the $mode mode with $tool${perf_event:+ (event $perf_event)} over $size open rides"
seed_database "$size"
results_header
started_at=$(date '+%Y-%m-%d %H:%M:%S %Z')

if [[ $mode == memory ]]; then
  remember_command memory-publication psql -d "velmor_$size" -f "$root/db/memory-publication.sql"
  pg_psql -d "velmor_$size" -v ON_ERROR_STOP=1 -f "$root/db/memory-publication.sql" >/dev/null
fi
if [[ $tool == perf ]]; then
  start_service "velmor_$size" "$mode"
  if [[ $mode == memory ]]; then
    await_memory_copy
    log "copy of $copy_line_rides open rides ready after $copy_ready_seconds s"
    memory_before=$(metric 'velmor_searches_total{mode="memory",outcome="answered"}')
  fi
  wrk_run warm "$size" service "$conns" 1 count "$warm_searches" "$find_url" "warm-up"
  wait_idle
  cpu_ticks >"$work/cpu-before.txt"
  wrk_run split "$size" service "$conns" 1 count "$searches" "$find_url"
  cpu_ticks >"$work/cpu-after.txt"
  split_table=$(cpu_split "$work/cpu-before.txt" "$work/cpu-after.txt" "$((conns * searches))" "$wrk_seconds_last")
  wait_idle
  backends=$(pg_psql -d postgres -tA -c "SELECT string_agg(pid::text, ',') FROM pg_stat_activity
    WHERE datname = 'velmor_$size' AND backend_type = 'client backend' AND pid <> pg_backend_pid()")
  perf record -e "$perf_event" -F 999 -p "$svc_pid${backends:+,$backends}" -o "$work/perf.data" \
    >"$work/logs/perf-record.log" 2>&1 &
  perf_pid=$!
  track "$perf_pid"
  sleep 1
  wrk_run profile "$size" service "$conns" 1 count "$searches" "$find_url"
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  from_memory=""
  if [[ $mode == memory ]]; then
    # Searches the copy answered, of those since it was ready (warm-up and both runs).
    from_memory="$(($(metric 'velmor_searches_total{mode="memory",outcome="answered"}') - memory_before)) of $((conns * (warm_searches + 2 * searches))) searches answered from memory"
    log "$from_memory"
  fi
  comm=$(cut -c1-15 <<<"$(basename "$bin")") # the kernel keeps 15 characters of a command name
  report() { perf report -i "$work/perf.data" --no-children --stdio "$@" 2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/ *$//' || true; }
  symbols=$(report --comms "$comm" -F overhead,dso,sym | head -n "$top")
  libraries=$(report --comms "$comm" -F overhead,dso | head -n 10)
  db_symbols=$(report --comms postgres -F overhead,dso,sym | head -n "$top")
  processes=$(report -F overhead,comm | head -n 5)
  heading="$conns x $searches searches over $size open rides, $mode mode${from_memory:+; $from_memory}"
  listing() {
    echo "== samples by process (perf $perf_event, the service and the PostgreSQL backends serving it)"
    echo "$processes"
    echo
    echo "== the service's hottest symbols (self time; share of all samples)"
    echo "   (a coroutine's parts can appear several times under its one name)"
    echo "$symbols"
    echo
    echo "== the service by library"
    echo "$libraries"
    echo
    echo "== the PostgreSQL backends' hottest symbols (self time; share of all samples)"
    echo "$db_symbols"
  }
  echo
  echo "== where the CPU time goes ($heading; /proc, without the profiler)"
  echo "$split_table"
  echo
  listing
  if ((docs)); then
    name=profile title="Profile of a nearby search"
    if [[ $mode == full ]]; then name=profile-full title="Profile of a full search"; fi
    if [[ $mode == memory ]]; then name=profile-memory title="Profile of a memory search"; fi
    section=$work/profile-section.md
    {
      echo "<!-- begin $name -->"
      echo "## $title"
      echo
      echo "Measured on $started_at with \`${BENCH_INVOCATION:-bench/profile.sh --mode $mode --docs}\`"
      echo "($heading, load average $(load1) at the end; the machine is shared). The CPU time comes"
      echo "from /proc/PID/stat and /proc/PID/task/TID/stat around a run without the profiler; the service's"
      echo "threads are told apart by the order in which it starts them. perf then samples the service"
      echo "and the PostgreSQL backends serving it during a second run (event $perf_event)."
      echo
      echo "$split_table"
      echo
      echo '```'
      listing
      echo '```'
      echo "<!-- end $name -->"
    } >"$section"
    set_doc_section "$root/docs/benchmarks.md" "$name" "$section"
    log "wrote the profile into docs/benchmarks.md"
  fi
else
  ((docs)) && die "--docs needs perf"
  [[ $mode == memory ]] && die "--mode memory needs perf (under valgrind the copy would take hours)"
  # The service under callgrind: same environment, request log to a file.
  env $([[ $mode == nearby ]] && echo VELMOR_SEARCH=nearby) \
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
  echo "== where the service spends its time (one search over $size open rides, $mode mode; instructions, callgrind)"
  callgrind_annotate --inclusive=no "$work/callgrind.out"* 2>/dev/null |
    awk '/PROGRAM TOTALS/ { print; next } /file:function/ { p = 1; next } p && NF' | head -n "$((top + 1))" || true
fi
