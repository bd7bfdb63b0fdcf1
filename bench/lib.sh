# Helpers of the benchmark scripts (bench/run.sh, bench/profile.sh): the throwaway cluster and
# its seeding, the service and nginx processes, one wrk or pgbench run each, and the results file.
# Sourced; expects `set -euo pipefail`, and sets $work (the run directory) through bench_setup.

source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/lib.sh"
bench=$root/bench
pgbin=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
service_port=5000 # fixed in the service
health_body='{"status": "healthy", "service": "velmor-zarn-core"}'

# enter_netns NAME SCRIPT ARG...: runs SCRIPT again inside network namespace NAME (created if
# missing, loopback brought up), with ARGs less --netns and its value. Needs root.
enter_netns() {
  local name=$1 script=$2 a skip=0 rest=()
  shift 2
  for a in "$@"; do
    if ((skip)); then skip=0; continue; fi
    case "$a" in --netns) skip=1 ;; --netns=*) ;; *) rest+=("$a") ;; esac
  done
  ip netns add "$name" 2>/dev/null || true
  ip netns exec "$name" ip link set lo up
  exec ip netns exec "$name" "$script" "${rest[@]}"
}

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

# ---- processes ------------------------------------------------------------------------------
# Every background process goes into started_pids and is stopped by id on exit, in reverse order.
started_pids=()
track() { started_pids+=("$1"); }
stop_pid() {
  local p=$1
  [[ -n "$p" ]] || return 0
  if kill -0 "$p" 2>/dev/null; then
    kill "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  fi
  wait "$p" 2>/dev/null || true
}

pg_dir=
work=
keep_work=${KEEP_WORK:-0}
bench_cleanup() {
  local status=$?
  set +e
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  if [[ -n "$pg_dir" ]]; then "$root/scripts/pg-cluster.sh" destroy "$pg_dir"; fi
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ "$keep_work" == 1 ]]; then log "run directory kept: $work"; else rm -rf "$work"; fi
  fi
  exit "$status"
}

bench_setup() {  # bench_setup [--no-service]: run directory, exit trap, tools, port check
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench.XXXXXX")
  mkdir -p "$work/logs"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [[ "${BENCH_SKIP_INSTALL:-0}" != 1 ]]; then "$root/scripts/install-deps.sh" --bench; fi
  local t
  for t in wrk nginx gnuplot curl perl "$pgbin/pgbench" "$pgbin/psql"; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/install-deps.sh --bench installs it)"
  done
  [[ -f /usr/share/postgresql/15/extension/postgis.control ]] ||
    die "PostGIS is missing (scripts/install-deps.sh --bench installs postgresql-15-postgis-3)"
  [[ "${1:-}" == --no-service ]] && return 0
  if (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; then
    die "something listens on port $service_port already; run the benchmark in a network namespace of its own: bench/run.sh --netns velbench"
  fi
}

build_bench_service() {  # sets bin; BENCH_BINARY skips the build
  if [[ -n "${BENCH_BINARY:-}" ]]; then
    bin=$BENCH_BINARY
  else
    local dir=${BUILD_DIR:-$root/build-bench}
    log "building the service (Release) in $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release >"$work/logs/cmake.log" 2>&1 ||
      { cat "$work/logs/cmake.log" >&2; die "cmake configure failed"; }
    cmake --build "$dir" -j"$(nproc)" --target velmor-zarn-core >>"$work/logs/cmake.log" 2>&1 ||
      { grep -E 'error|Error' "$work/logs/cmake.log" | head -30 >&2; die "build failed"; }
    bin=$dir/velmor-zarn-core
  fi
  [[ -x "$bin" ]] || die "no service binary at $bin"
  # wrk reports latency from samples of its connections over time, not from every request; the
  # probe times each request one after another, for the per-request percentiles.
  probe=$work/latency_probe
  g++ -O2 -std=c++20 -o "$probe" "$bench/tools/latency_probe.cpp" || die "latency probe did not build"
  # The memory mode's change-to-visible delay and apply rate.
  change_probe=$work/change_probe
  g++ -O2 -std=c++20 -I"$(pg_config --includedir)" -o "$change_probe" "$bench/tools/change_probe.cpp" -lpq -pthread ||
    die "change probe did not build"
}

# probe_run KIND N SERVER REP SECONDS URL_PATH PORT [--fresh] [NOTE]: per-request latency of GET
# requests, one at a time for SECONDS (a fresh connection for each with --fresh), recorded.
probe_run() {
  local kind=$1 n=$2 server=$3 rep=$4 secs=$5 path=$6 port=$7 fresh=${8:-} note=${9:-} out line
  out=$work/logs/$kind-$n-$server-r$rep.txt
  local cmd=("$probe" 127.0.0.1 "$port" "$path" "$secs")
  [[ -n "$fresh" ]] && cmd+=(--fresh)
  remember_command "probe-$kind${fresh:+-fresh}" "bench/tools/latency_probe" "${cmd[@]:1}"
  "${cmd[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "latency probe failed ($kind)"; }
  line=$(grep -m1 '^RESULT ' "$out") || die "latency probe printed no result"
  local kv probe_requests probe_p50_us probe_p99_us probe_p999_us probe_max_us probe_errors
  for kv in ${line#RESULT }; do printf -v "probe_${kv%%=*}" '%s' "${kv#*=}"; done
  record "$kind" "$n" "$server" 1 "$rep" "$probe_requests" "$secs" \
    "$(awk -v r="$probe_requests" -v s="$secs" 'BEGIN { printf "%.1f", r / s }')" \
    "$(ms "$probe_p50_us")" "$(ms "$probe_p99_us")" 0 "$probe_errors" 0 0 0 "$(load1)" \
    "${note:+$note; }p99.9 $(ms "$probe_p999_us") ms, max $(ms "$probe_max_us") ms"
  log "$(printf '%-12s n=%-7s %-7s probe #%s %10s req/s  p50 %9s ms  p99 %9s ms  p99.9 %9s ms  errors %s' \
    "$kind" "$n" "$server" "$rep" "$((probe_requests / ${secs%.*}))" "$(ms "$probe_p50_us")" \
    "$(ms "$probe_p99_us")" "$(ms "$probe_p999_us")" "$probe_errors")"
}

# probe_bg_start PATH PORT: the probe of probe_run in the background, until probe_bg_finish.
probe_bg_start() {
  probe_bg_out=$(mktemp "$work/logs/probe-bg.XXXXXX")
  remember_command "probe-background" "bench/tools/latency_probe" 127.0.0.1 "$2" "$1" 3600 "# until SIGINT"
  "$probe" 127.0.0.1 "$2" "$1" 3600 >"$probe_bg_out" 2>&1 &
  probe_bg_pid=$!
  probe_bg_since=$(date +%s.%N)
  track "$probe_bg_pid"
}
# probe_bg_finish KIND N SERVER REP [NOTE]: stops it and records its figures as probe_run does.
probe_bg_finish() {
  local kind=$1 n=$2 server=$3 rep=$4 note=${5:-} line secs out
  kill -INT "$probe_bg_pid" 2>/dev/null || true
  wait "$probe_bg_pid" || true
  secs=$(awk -v a="$probe_bg_since" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  out=$work/logs/$kind-$n-$server-r$rep.txt
  mv "$probe_bg_out" "$out"
  line=$(grep -m1 '^RESULT ' "$out") || { cat "$out" >&2; die "latency probe printed no result"; }
  local kv probe_requests probe_p50_us probe_p99_us probe_p999_us probe_max_us probe_errors
  for kv in ${line#RESULT }; do printf -v "probe_${kv%%=*}" '%s' "${kv#*=}"; done
  record "$kind" "$n" "$server" 1 "$rep" "$probe_requests" "$secs" \
    "$(awk -v r="$probe_requests" -v s="$secs" 'BEGIN { printf "%.1f", r / s }')" \
    "$(ms "$probe_p50_us")" "$(ms "$probe_p99_us")" 0 "$probe_errors" 0 0 0 "$(load1)" \
    "${note:+$note; }p99.9 $(ms "$probe_p999_us") ms, max $(ms "$probe_max_us") ms"
  log "$(printf '%-12s n=%-7s %-7s probe #%s  p50 %9s ms  p99 %9s ms  p99.9 %9s ms  max %9s ms  errors %s  (%s s)' \
    "$kind" "$n" "$server" "$rep" "$(ms "$probe_p50_us")" "$(ms "$probe_p99_us")" \
    "$(ms "$probe_p999_us")" "$(ms "$probe_max_us")" "$probe_errors" "$secs")"
}

# ---- the database ----------------------------------------------------------------------------
start_bench_cluster() {
  pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-pg.XXXXXX")
  pg_port=$(free_port 55432)
  "$root/scripts/pg-cluster.sh" init "$pg_dir" "$pg_port"
}
pg_psql() { "$root/scripts/pg-cluster.sh" psql "$pg_dir" "$@"; }

# A size is N (open rides in one city) or NxC (N open rides over C cities, bench/seed.sql); the
# label names its database, velmor_LABEL, and its figures.
size_rides() { echo "${1%%x*}"; }
size_cities() { [[ $1 == *x* ]] && echo "${1#*x}" || echo 1; }
size_label() { [[ $1 == *x* ]] && echo "$(size_rides "$1") in $(size_cities "$1") cities" || echo "$1"; }
check_size() {
  [[ $1 =~ ^[0-9]+(x[0-9]+)?$ ]] || die "a size is N or NxC (N open rides over C cities): $1"
  local n c
  n=$(size_rides "$1")
  c=$(size_cities "$1")
  ((n % (10 * c) == 0)) || die "the open rides of a size must be a multiple of 10 per city ($1)"
}

# seed_database LABEL [indexes]: creates velmor_LABEL with the system's tables and the open rides
# of the size, the trips (written to $trips_file for wrk), the PostGIS columns and, unless
# `indexes` is 0, the PostGIS index and the nearby search's index, timing each step.
seed_database() {
  local label=$1 indexes=${2:-1} n cities db t0 t1
  n=$(size_rides "$label")
  cities=$(size_cities "$label")
  db=velmor_$label
  t0=$(date +%s.%N)
  pg_psql -d postgres -c "CREATE DATABASE $db" >/dev/null
  remember_command "seed-$label" psql -d "$db" -v "n=$n" -v "cities=$cities" -f "$root/db/schema.sql" -f "$bench/seed.sql"
  pg_psql -d "$db" -v n="$n" -v cities="$cities" -f "$root/db/schema.sql" -f "$bench/seed.sql" >/dev/null
  t1=$(date +%s.%N)
  seed_seconds=$(elapsed "$t0" "$t1")
  remember_command postgis psql -d "$db" -v "index=$( ((indexes)) && echo on || echo off)" -f "$bench/postgis.sql"
  pg_psql -d "$db" -v index="$( ((indexes)) && echo on || echo off)" -f "$bench/postgis.sql" >/dev/null
  t0=$(date +%s.%N)
  postgis_seconds=$(elapsed "$t1" "$t0")
  nearby_index_seconds=0
  if ((indexes)); then
    remember_command nearby-index psql -d "$db" -f "$root/db/nearby-index.sql"
    pg_psql -d "$db" -f "$root/db/nearby-index.sql" >/dev/null
    nearby_index_seconds=$(elapsed "$t0" "$(date +%s.%N)")
  fi
  pg_psql -d "$db" -tA -F ' ' -c "
    SELECT (SELECT count(*) FROM \"Ride\"),
           (SELECT count(*) FROM \"Ride\" WHERE status = 'OPEN' AND \"startTime\" >= localtimestamp - interval '720 hours'),
           (SELECT count(*) FROM \"User\"),
           (SELECT count(*) FROM \"Vehicle\"),
           (SELECT count(*) FROM \"Vehicle\" WHERE verified),
           pg_database_size(current_database()) / 1048576,
           (SELECT count(*) FROM \"Ride\" r JOIN \"User\" u ON r.\"driverId\" = u.id
              LEFT JOIN \"Vehicle\" v ON v.\"driverId\" = u.id AND v.verified = true
             WHERE r.status = 'OPEN' AND r.\"startTime\" >= localtimestamp - interval '720 hours')" \
    >"$work/seed-$label.txt"
  # Index sizes in MB (0 where the index was not built).
  pg_psql -d "$db" -tA -F ' ' -c "
    SELECT round(coalesce(pg_relation_size(to_regclass('\"Ride_origin_gix\"')), 0) / 1048576.0, 1),
           round(coalesce(pg_relation_size(to_regclass('\"Ride_nearby_idx\"')), 0) / 1048576.0, 1)" \
    >"$work/index-sizes-$label.txt"
  trips_file=$work/trips-$label.txt
  pg_psql -d "$db" -c 'COPY (SELECT "oLat", "oLng", "dLat", "dLng" FROM bench_trip ORDER BY i) TO STDOUT' \
    >"$trips_file"
  log "seeded $db in $seed_seconds s, PostGIS columns$( ((indexes)) && echo " and index") in $postgis_seconds s$( ((indexes)) && echo ", nearby index in $nearby_index_seconds s"); rides, open in window, users, vehicles, verified, MB, candidate rows: $(cat "$work/seed-$label.txt")"
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

drop_database() { drop_database_named "velmor_$1"; }
# A memory-mode service's replication session (and its temporary slot) may outlive the process
# by a moment: some tries, each ending the database's sessions.
drop_database_named() {
  local i
  for i in $(seq 20); do
    pg_psql -d postgres -c "DROP DATABASE $1 WITH (FORCE)" >/dev/null 2>"$work/logs/drop-$1.txt" && return 0
    sleep 0.5
  done
  cat "$work/logs/drop-$1.txt" >&2
  die "cannot drop database $1"
}

# The candidate statement exactly as the service holds it (src/matching/candidates.h), as pgbench
# scripts, $1 becoming :threshold:
#   candidates.pgbench  the statement itself (the full mode's floor);
#   postgis.pgbench     the statement with both ends asked of the PostGIS columns by ST_DWithin,
#                       for a trip of bench_trip drawn at random (pgbench -D threshold=...).
write_pgbench_scripts() {
  perl -0777 -ne '
    /kCandidateQuery\s*=\s*(.*?);/s or die "kCandidateQuery not found\n";
    my ($lit, $sql) = ($1, "");
    my %esc = (n => "\n", t => "\t", q{"} => q{"}, "\\" => "\\");
    while ($lit =~ /"((?:[^"\\]|\\.)*)"/g) {
      (my $part = $1) =~ s/\\(.)/exists $esc{$1} ? $esc{$1} : die "escape \\$1\n"/ge;
      $sql .= $part;
    }
    my $uses = () = $sql =~ /\$1/g;
    $uses == 1 or die "expected one \$1 in the statement, found $uses\n";
    print $sql;
  ' "$root/src/matching/candidates.h" >"$work/candidates.sql" 2>"$work/statement-error.txt" ||
    die "cannot read the candidate statement: $(cat "$work/statement-error.txt")"
  statement_bytes=$(wc -c <"$work/candidates.sql")
  local sql
  sql=$(sed 's/\$1/:threshold/' "$work/candidates.sql")
  printf '%s;\n' "$sql" >"$work/candidates.pgbench"
  # The trip comes first, looked up by its number: one more round trip per transaction.
  {
    echo '\set i random(1, 1000)'
    echo 'SELECT "oLat" AS olat, "oLng" AS olng, "dLat" AS dlat, "dLng" AS dlng FROM bench_trip WHERE i = :i \gset'
    printf '%s\n' "${sql%"${sql##*[![:space:]]}"}"
    printf '\t\t  AND ST_DWithin(r.origin, ST_SetSRID(ST_MakePoint(:olng, :olat), 4326)::geography, 3000)\n'
    printf '\t\t  AND ST_DWithin(r.destination, ST_SetSRID(ST_MakePoint(:dlng, :dlat), 4326)::geography, 3000);\n'
  } >"$work/postgis.pgbench"
}

# The service's parameter: now minus 720 hours, local wall clock with the local UTC offset.
threshold_now() { date -d '-720 hours' '+%Y-%m-%d %H:%M:%S.%6N%:z'; }

active_queries() {
  pg_psql -d postgres -tA -c "SELECT count(*) FROM pg_stat_activity
    WHERE backend_type = 'client backend' AND state <> 'idle' AND pid <> pg_backend_pid()"
}

# Measurements start only when no statement of an earlier one still runs in the database.
wait_idle() {
  local n i
  for i in $(seq 600); do
    n=$(active_queries)
    [[ "$n" == 0 ]] && { ((i > 1)) && log "waited $((i / 2)) s for $n earlier statements to end"; return 0; }
    sleep 0.5
  done
  die "the database is still busy after 300 s"
}

# ---- the service and nginx -------------------------------------------------------------------
svc_pid=
sampler_pid=
# await_service TRIES INTERVAL [HOW]: waits until the service started as svc_pid answers /health.
await_service() {
  local tries=$1 interval=$2 how=${3:-} i
  for i in $(seq "$tries"); do
    curl -fs -o /dev/null "http://127.0.0.1:$service_port/health" && return 0
    kill -0 "$svc_pid" 2>/dev/null || { cat "$work/service.log" >&2; die "the service exited$how"; }
    sleep "$interval"
  done
  die "the service does not answer /health$how"
}

svc_started_at=
svc_log_offset=0
ops_port=
start_service() {  # start_service DB [full|nearby|memory]
  local db=$1 mode=${2:-full} env=()
  # The full mode is the service's default: no setting at all.
  [[ $mode == nearby ]] && env=(VELMOR_SEARCH=nearby)
  # The memory mode with the operations listener, whose /metrics tells whether searches were
  # answered from the copy and what the copy holds. The replication connection takes
  # DATABASE_URL's role, the bench cluster's superuser.
  if [[ $mode == memory ]]; then
    ops_port=$(free_port 9464)
    env=(VELMOR_SEARCH=memory "VELMOR_OPS_ADDR=127.0.0.1:$ops_port")
  fi
  # Where this start's service-log lines begin, and when it was started.
  svc_log_offset=$(stat -c %s "$work/service.log" 2>/dev/null || echo 0)
  svc_started_at=$(date +%s.%N)
  # Request log (stdout) appended to a file, so that it can be emptied between runs.
  # Both the service and pgbench talk to the database in the clear (sslmode=disable): the same
  # conditions for both, and the service then reads rows from the socket itself.
  remember_command "service-$mode" "${env[@]}" "DATABASE_URL=postgresql://velmor:velmor-test-pw@127.0.0.1:$pg_port/$db?sslmode=disable" \
    "$bin" ">>$work/service-requests.log" "2>>$work/service.log"
  env "${env[@]}" DATABASE_URL="postgresql://velmor:velmor-test-pw@127.0.0.1:$pg_port/$db?sslmode=disable" \
    "$bin" >>"$work/service-requests.log" 2>>"$work/service.log" &
  svc_pid=$!
  track "$svc_pid"
  await_service 100 0.1
  # Resident memory every 200 ms, for the whole life of the process.
  (
    while [[ -r /proc/$svc_pid/status ]]; do
      awk -v t="$(date +%s.%N)" -v db="$db" '/^VmRSS|^VmHWM/ { v[$1] = $2 }
        END { if (v["VmRSS:"] != "") print t, db, v["VmRSS:"], v["VmHWM:"] }' \
        "/proc/$svc_pid/status" 2>/dev/null || true
      sleep 0.2
    done
  ) >>"$work/service-rss.log" &
  sampler_pid=$!
  track "$sampler_pid"
}

service_hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$svc_pid/status"; }
service_rss() { awk '/^VmRSS/ { print $2 }' "/proc/$svc_pid/status"; }

# await_memory_copy [TIMEOUT_S]: waits for the memory mode's line saying that its copy is ready
# (written by the service started last); sets copy_ready_seconds (from the start of the process
# to the line), copy_line_seconds and copy_line_rides (the figures in the line).
await_memory_copy() {
  local limit=${1:-1800} line="" t
  while :; do
    line=$(tail -c +"$((svc_log_offset + 1))" "$work/service.log" |
      grep -m1 -E 'Memory search: copy of [0-9]+ open rides ready in [0-9.]+ s' || true)
    [[ -n "$line" ]] && break
    kill -0 "$svc_pid" 2>/dev/null || { tail -c +"$((svc_log_offset + 1))" "$work/service.log" >&2; die "the service exited before its copy was ready"; }
    t=$(date +%s.%N)
    awk -v a="$svc_started_at" -v b="$t" -v l="$limit" 'BEGIN { exit !(b - a > l) }' &&
      { tail -c +"$((svc_log_offset + 1))" "$work/service.log" >&2; die "no copy after $limit s"; }
    sleep 0.05
  done
  t=$(date +%s.%N)
  copy_ready_seconds=$(awk -v a="$svc_started_at" -v b="$t" 'BEGIN { printf "%.2f", b - a }')
  copy_line_rides=$(sed -E 's/.*copy of ([0-9]+) open rides.*/\1/' <<<"$line")
  copy_line_seconds=$(sed -E 's/.*ready in ([0-9.]+) s.*/\1/' <<<"$line")
}

# metric NAME_WITH_LABELS: a value of the running service's /metrics (0 when absent).
metric() {
  curl -fs "http://127.0.0.1:$ops_port/metrics" | awk -v k="$1" '$1 == k { v = $2 } END { print v + 0 }'
}
# record_peak_rss PREFIX N SINCE: the service's VmHWM and the highest VmRSS sampled since SINCE,
# into meta.env as PREFIXrss_c32_hwm_kb_N and PREFIXrss_c32_sampled_kb_N.
record_peak_rss() {
  echo "${1}rss_c32_hwm_kb_$2=$(service_hwm)" >>"$work/meta.env"
  echo "${1}rss_c32_sampled_kb_$2=$(sampled_rss_since "$3")" >>"$work/meta.env"
}
# Highest VmRSS the sampler saw since the given time (seconds since the epoch).
sampled_rss_since() { awk -v t="$1" '$1 >= t && $3 > m { m = $3 } END { print m + 0 }' "$work/service-rss.log"; }

stop_service() {
  stop_pid "$svc_pid"
  stop_pid "$sampler_pid"
  svc_pid=
  sampler_pid=
}

nginx_pid=
start_nginx() {
  nginx_port=$(free_port 5080)
  local temp_paths="" m
  for m in client_body proxy fastcgi uwsgi scgi; do
    if [[ $m == client_body ]] || ! nginx -V 2>&1 | grep -q -- "--without-http_${m}_module"; then
      mkdir -p "$work/nginx-temp/$m"
      temp_paths+="    ${m}_temp_path $work/nginx-temp/$m;"$'\n'
    fi
  done
  # awk rather than sed: the replacement holds slashes and newlines.
  awk -v dir="$work" -v port="$nginx_port" -v tp="$temp_paths" '
    { gsub(/@DIR@/, dir); gsub(/@PORT@/, port) }
    /@TEMP_PATHS@/ { printf "%s", tp; next } { print }' "$bench/nginx.conf.in" >"$work/nginx.conf"
  nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" -t >"$work/logs/nginx-t.log" 2>&1 ||
    { cat "$work/logs/nginx-t.log" >&2; die "nginx rejects its configuration"; }
  remember_command nginx nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf"
  nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
  nginx_pid=$!
  track "$nginx_pid"
  local i
  for i in $(seq 50); do
    curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/health" && return 0
    sleep 0.1
  done
  cat "$work/nginx-error.log" >&2
  die "nginx does not answer"
}

# Both /health answers must carry the same body and content type before they are compared.
check_health_bodies() {
  local url body ctype
  for url in "http://127.0.0.1:$service_port/health" "http://127.0.0.1:$nginx_port/health"; do
    body=$(curl -fs -D "$work/logs/health-headers.txt" "$url")
    ctype=$(tr -d '\r' <"$work/logs/health-headers.txt" | awk -F': ' 'tolower($1) == "content-type" { print $2 }')
    [[ "$body" == "$health_body" ]] || die "unexpected /health body from $url: $body"
    [[ "$ctype" == "application/json" ]] || die "unexpected Content-Type from $url: $ctype"
  done
}

log_lines() {  # log_lines FILE: lines in a request log, which is then emptied
  local f=$1 n=0
  [[ -f "$f" ]] && n=$(wc -l <"$f") && : >"$f"
  echo "$n"
}

# ---- sections of docs/benchmarks.md that other scripts write ---------------------------------
# A section runs from the line "<!-- begin NAME -->" to "<!-- end NAME -->"; bench/report.sh
# keeps those it finds when it rewrites the file, bench/index-designs.sh and bench/profile.sh
# replace their own.
doc_section() {  # doc_section FILE NAME: the section with its markers, or nothing
  [[ -f $1 ]] || return 0
  awk -v b="<!-- begin $2 -->" -v e="<!-- end $2 -->" '$0 == b { p = 1 } p { print } p && $0 == e { exit }' "$1"
}
doc_section_or() {  # doc_section_or FILE NAME HEADING TEXT: the section, or a stand-in saying TEXT
  local found
  found=$(doc_section "$1" "$2")
  if [[ -n $found ]]; then
    printf '%s\n' "$found"
  else
    printf '<!-- begin %s -->\n%s\n\n%s\n<!-- end %s -->\n' "$2" "$3" "$4" "$2"
  fi
}
set_doc_section() {  # set_doc_section FILE NAME SECTION_FILE: replaces the section, or appends it
  local file=$1 name=$2 section=$3 tmp
  tmp=$(mktemp)
  if [[ -n "$(doc_section "$file" "$name")" ]]; then
    awk -v b="<!-- begin $name -->" -v e="<!-- end $name -->" -v section="$section" '
      $0 == b { while ((getline l < section) > 0) print l; skip = 1; next }
      skip { if ($0 == e) skip = 0; next }
      { print }' "$file" >"$tmp"
  else
    { [[ -f $file ]] && cat "$file" && echo; cat "$section"; } >"$tmp"
  fi
  cat "$tmp" >"$file"
  rm -f "$tmp"
}

# ---- results ---------------------------------------------------------------------------------
# One line per run in results.tsv:
#   kind n server conns rep requests seconds rps p50_ms p99_ms non2xx sockerr matches hwm_kb
#   loglines load1 note
results_header() {
  printf 'kind\tn\tserver\tconns\trep\trequests\tseconds\trps\tp50_ms\tp99_ms\tnon2xx\tsockerr\tmatches\thwm_kb\tloglines\tload1\tnote\n' \
    >"$work/results.tsv"
}
record() { local IFS=$'\t'; echo "$*" >>"$work/results.tsv"; }
load1() { cut -d' ' -f1 /proc/loadavg; }

declare -A recorded_commands=()
remember_command() {  # remember_command KEY WORD...: the first command line of each kind
  local key=$1 w line=""
  shift
  [[ -n "${recorded_commands[$key]:-}" ]] && return 0
  recorded_commands[$key]=1
  for w in "$@"; do
    if [[ "$w" =~ [[:space:]] && "$w" != "#"* ]]; then w="'$w'"; fi
    line+="${line:+ }$w"
  done
  printf '%s\n' "$line" >>"$work/commands.txt"
}

# Reads a wrk RESULT line into the wrk_* variables.
parse_wrk() {  # parse_wrk OUTPUT_FILE
  local line
  line=$(grep -m1 '^RESULT ' "$1") || { cat "$1" >&2; die "wrk printed no result"; }
  local kv
  for kv in ${line#RESULT }; do printf -v "wrk_${kv%%=*}" '%s' "${kv#*=}"; done
}

# wrk_run KIND N SERVER CONNS REP MODE ARG URL [NOTE]: one wrk run, recorded.
#   MODE seconds: a run of ARG seconds (summary.lua, for /health).
#   MODE count:   every connection sends exactly ARG requests (trips.lua, one thread per
#                 connection), then wrk is stopped: nothing is left running in the service
#                 afterwards, and throughput is the number of answers over the time until the last.
wrk_run() {
  if [[ $6 == seconds ]]; then
    local kind=$1 n=$2 server=$3 conns=$4 rep=$5 arg=$7 url=$8 threads cmd=()
    wrk_tag="$kind-$n-$server-c$conns-r$rep"
    threads=$((conns < $(nproc) ? conns : $(nproc)))
    cmd=(wrk -t"$threads" -c"$conns" -d"${arg}s" --timeout 10s --latency -s "$bench/wrk/summary.lua" "$url")
    remember_command "wrk-$kind-c$conns" "${cmd[@]}"
    "${cmd[@]}" >"$work/logs/$wrk_tag.txt" 2>&1 || { cat "$work/logs/$wrk_tag.txt" >&2; die "wrk failed ($wrk_tag)"; }
    wrk_record "$@"
  else
    wrk_count_start "$@"
    wrk_count_finish
    wrk_record "$@"
  fi
}

# wrk_count_start KIND N SERVER CONNS REP count ARG URL: the count mode of wrk_run, in the
# background; wrk_count_inflight tells how many connections still wait for answers.
wrk_count_start() {
  local kind=$1 n=$2 server=$3 conns=$4 rep=$5 arg=$7 url=$8 cmd=()
  wrk_tag="$kind-$n-$server-c$conns-r$rep"
  wrk_conns=$conns
  wrk_done_file=$work/logs/$wrk_tag.done
  : >"$wrk_done_file"
  cmd=(wrk -t"$conns" -c"$conns" -d3600s --timeout 600s --latency -s "$bench/wrk/trips.lua" "$url")
  remember_command "wrk-$kind-c$conns" "TRIPS_FILE=$trips_file" "TRIPS_LIMIT=$arg" "TRIPS_DONE=$wrk_done_file" \
    "TRIPS_THREADS=$conns" "${cmd[@]}" "# then SIGINT once each connection has had its $arg answers"
  TRIPS_FILE=$trips_file TRIPS_LIMIT=$arg TRIPS_DONE=$wrk_done_file TRIPS_THREADS=$conns \
    "${cmd[@]}" >"$work/logs/$wrk_tag.txt" 2>&1 &
  wrk_pid=$!
  track "$wrk_pid"
}
wrk_count_inflight() { echo $((wrk_conns - $(wc -l <"$wrk_done_file"))); }
wrk_count_finish() {
  local start limit_s=${WRK_COUNT_TIMEOUT:-900} out=$work/logs/$wrk_tag.txt
  start=$(date +%s)
  while (($(wc -l <"$wrk_done_file") < wrk_conns)); do
    kill -0 "$wrk_pid" 2>/dev/null || { cat "$out" >&2; die "wrk ended early ($wrk_tag)"; }
    if (($(date +%s) - start >= limit_s)); then
      kill -INT "$wrk_pid"
      wait "$wrk_pid" || true
      die "wrk run $wrk_tag did not finish in $limit_s s"
    fi
    sleep 0.05
  done
  kill -INT "$wrk_pid"
  wait "$wrk_pid" || { cat "$out" >&2; die "wrk failed ($wrk_tag)"; }
}

ms() { awk -v v="$1" 'BEGIN { printf "%.3f", v / 1000 }'; }

wrk_record() {  # the arguments of wrk_run; reads logs/$wrk_tag.txt
  local kind=$1 n=$2 server=$3 conns=$4 rep=$5 mode=$6 note=${9:-}
  parse_wrk "$work/logs/$wrk_tag.txt"
  local seconds rps matches=0 hwm=0 loglines=0 sockerr
  seconds=$(awk -v d="$wrk_duration_us" 'BEGIN { printf "%.3f", d / 1e6 }')
  wrk_seconds_last=$seconds
  rps=$(awk -v r="$wrk_requests" -v d="$wrk_duration_us" 'BEGIN { printf "%.4f", r / (d / 1e6) }')
  sockerr=$((wrk_connect + wrk_read + wrk_write + wrk_timeout))
  if [[ $mode == count ]] && ((wrk_answers > 0)); then
    matches=$(awk -v m="$wrk_matches" -v a="$wrk_answers" 'BEGIN { printf "%.1f", m / a }')
  fi
  if [[ $server == service ]]; then
    hwm=$(service_hwm)
    loglines=$(log_lines "$work/service-requests.log")
  elif [[ $server == nginx ]]; then
    loglines=$(log_lines "$work/nginx-access.log")
  fi
  record "$kind" "$n" "$server" "$conns" "$rep" "$wrk_requests" "$seconds" "$rps" \
    "$(ms "$wrk_p50_us")" "$(ms "$wrk_p99_us")" "$wrk_non2xx" "$sockerr" "$matches" "$hwm" \
    "$loglines" "$(load1)" "$note"
  log "$(printf '%-12s n=%-7s %-7s c%-2s #%s %10s req/s  p50 %9s ms  p99 %9s ms  errors %s+%s  (%s in %s s)' \
    "$kind" "$n" "$server" "$conns" "$rep" "$rps" "$(ms "$wrk_p50_us")" "$(ms "$wrk_p99_us")" \
    "$wrk_non2xx" "$sockerr" "$wrk_requests" "$seconds")"
}

# pgbench_run KIND N SERVER CONNS REP TOTAL DB SCRIPT [NOTE]: a pgbench script of $work
# (candidates or postgis), its statements prepared, TOTAL transactions over CONNS clients (TOTAL a
# multiple of CONNS), recorded as SERVER. Latency percentiles come from the per-transaction log.
pgbench_run() {
  local total=$6 conns=$4
  pgbench_exec "$1" "$2" "$3" "$conns" "$5" "$7" "$8" "${9:-}" -t $((total / conns))
}

# pgbench_steady_run KIND N SERVER CONNS REP SECONDS DB SCRIPT [NOTE]: the same for SECONDS
# (pgbench -T), counting the steady state only: each client's first transaction is left out, as
# a new connection first sets up PostGIS and PROJ (a tenth of a second and more, which a pooled
# application pays once per connection), and the throughput is the transactions' time inside
# the window in which every client has finished its first transaction and none its last, over
# the window's length. Every client works until the end, so the window is most of the run.
pgbench_steady_run() {
  pgbench_exec "$1" "$2" "$3" "$4" "$5" "$7" "$8" \
    "${9:+$9; }steady state of a $6 s run, each client's first transaction left out" -T "$6"
}

# pgbench_exec KIND N SERVER CONNS REP DB SCRIPT NOTE ARG...: runs pgbench with the extra ARGs
# (-t or -T), records the run; sets pgbench_tps_last and pgbench_seconds_last (the whole run's
# length, connections left out).
pgbench_exec() {
  local kind=$1 n=$2 server=$3 conns=$4 rep=$5 db=$6 script=$7 note=$8
  shift 8
  local tag="$kind-$n-$server-c$conns-r$rep" out jobs cmd=() steady=0
  [[ $1 == -T ]] && steady=1
  out=$work/logs/$tag.txt
  jobs=$((conns < $(nproc) ? conns : $(nproc)))
  cmd=("$pgbin/pgbench" -n -h 127.0.0.1 -p "$pg_port" -U velmor -M prepared --random-seed=20261215
    -D "threshold=$(threshold_now)" -f "$work/$script.pgbench"
    -c "$conns" -j "$jobs" "$@" -l --log-prefix "$work/logs/$tag" "$db")
  remember_command "pgbench-$kind-$script-c$conns" "${cmd[@]}"
  (cd "$work/logs" && PGPASSWORD=velmor-test-pw PGSSLMODE=disable timeout "${PGBENCH_TIMEOUT:-1800}" "${cmd[@]}") >"$out" 2>&1 ||
    { cat "$out" >&2; die "pgbench failed or ran out of time ($tag)"; }
  local tps processed failed missing p50 p99 seconds
  tps=$(sed -n 's/^tps = \([0-9.]*\) (without initial connection time).*/\1/p' "$out")
  processed=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$out")
  failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$out")
  [[ -n "$tps" && -n "$processed" ]] || { cat "$out" >&2; die "cannot read pgbench's output ($tag)"; }
  seconds=$(awk -v p="$processed" -v t="$tps" 'BEGIN { printf "%.3f", p / t }')
  pgbench_seconds_last=$seconds
  missing=0
  [[ $1 == -t ]] && missing=$(($2 * conns - processed))
  if ((steady)); then
    read -r tps seconds < <(cat "$work/logs/$tag".[0-9]* | pgbench_steady) ||
      die "pgbench run $tag has no steady state: some client did not finish two transactions"
  fi
  read -r p50 p99 < <(cat "$work/logs/$tag".[0-9]* | awk -v steady="$steady" '
      { c = $1; n = $2; if (!(c in first) || n < first[c]) first[c] = n; lat[c, n] = $3 }
      END { for (k in lat) { split(k, cn, SUBSEP); if (!steady || cn[2] != first[cn[1]]) print lat[k] } }' | sort -n |
    awk '{ v[NR] = $1 } END { i50 = int(NR * 0.5); if (i50 < NR * 0.5) i50++; i99 = int(NR * 0.99); if (i99 < NR * 0.99) i99++;
                              printf "%.3f %.3f\n", v[i50] / 1000, v[i99] / 1000 }')
  rm -f "$work/logs/$tag".[0-9]*
  pgbench_tps_last=$tps
  record "$kind" "$n" "$server" "$conns" "$rep" "$processed" "$seconds" "$(printf '%.4f' "$tps")" "$p50" "$p99" \
    "$((${failed:-0} + missing))" 0 0 0 0 "$(load1)" "$note"
  log "$(printf '%-12s n=%-7s %-7s c%-2s #%s %10.2f req/s  p50 %9s ms  p99 %9s ms  errors %s  (%s in %s s)' \
    "$kind" "$n" "$server" "$conns" "$rep" "$tps" "$p50" "$p99" "$((${failed:-0} + missing))" "$processed" "$seconds")"
}

# Steady-state throughput and window length from a pgbench per-transaction log on stdin (lines
# "client transaction latency_us script epoch_s epoch_us"); fails when the window is empty.
pgbench_steady() {
  awk '
    { c = $1; n = $2; lat = $3 / 1e6; end = $5 + $6 / 1e6
      k = NR; cl[k] = c; no[k] = n; e[k] = end; s[k] = end - lat
      if (!(c in first) || n < first[c]) { first[c] = n; firstEnd[c] = end }
      if (!(c in last) || end > last[c]) last[c] = end }
    END {
      w0 = ""; w1 = ""
      for (c in first) { if (w0 == "" || firstEnd[c] > w0) w0 = firstEnd[c]; if (w1 == "" || last[c] < w1) w1 = last[c] }
      if (w0 == "" || w1 <= w0) exit 1
      for (k = 1; k <= NR; k++) {
        if (no[k] == first[cl[k]] || e[k] <= s[k]) continue
        a = s[k] > w0 ? s[k] : w0; b = e[k] < w1 ? e[k] : w1
        if (b > a) work += (b - a) / (e[k] - s[k])
      }
      if (work == 0) exit 1
      printf "%.4f %.3f\n", work / (w1 - w0), w1 - w0
    }'
}

# Peak resident memory of one pgbench client that fetches the whole result once: pgbench keeps a
# result in memory until its last row, so 32 clients at a million rides would need many GB.
pgbench_client_kb() {  # pgbench_client_kb DB [STATEMENTS]: several when one is too short to sample
  local db=$1 times=${2:-1} pid peak=0 v
  (cd "$work/logs" && PGPASSWORD=velmor-test-pw PGSSLMODE=disable exec "$pgbin/pgbench" -n -h 127.0.0.1 -p "$pg_port" -U velmor \
    -M prepared -D "threshold=$(threshold_now)" -f "$work/candidates.pgbench" -c 1 -t "$times" "$db") \
    >"$work/logs/pgbench-probe-$db.txt" 2>&1 &
  pid=$!
  track "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    v=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [[ -n "$v" ]] && ((v > peak)) && peak=$v
    sleep 0.01
  done
  wait "$pid" || { cat "$work/logs/pgbench-probe-$db.txt" >&2; die "pgbench probe failed"; }
  echo "$peak"
}
