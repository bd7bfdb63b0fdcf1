#!/usr/bin/env bash
# Turns one run's raw results into the table (printed), docs/benchmarks.md and
# docs/benchmarks.png.
#   bench/report.sh RUN_DIR [WRITE_DOCS=1]
# RUN_DIR holds results.tsv, meta.env, commands.txt and seed-N.txt as bench/run.sh leaves them.
set -euo pipefail
work=${1:?run directory}
write_docs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$work/meta.env"

# ---- the summary table -----------------------------------------------------------------------
# Medians over the repeated runs of each (kind, n, server, connections); with two runs the median
# is their mean. Every cell also lists the single runs.
summary=$(awk -F'\t' -v sizes="$sizes" -v rssLimitMb=64 -v healthLimitMs=5 '
  function median(list,    a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return ""
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function num(v) { return v >= 1000 ? sprintf("%.0f", v) : v >= 100 ? sprintf("%.1f", v) : v >= 10 ? sprintf("%.2f", v) : sprintf("%.3f", v) }
  function runs(list,    a, n, i, s) {
    n = split(list, a, " ")
    if (n < 2) return ""
    s = " ("
    for (i = 1; i <= n; i++) s = s (i > 1 ? "; " : "") num(a[i])
    return s ")"
  }
  function cell(key, field, unit) {
    if (!(key in vals)) return "n/a"
    return num(median(list[key, field])) unit runs(list[key, field])
  }
  function ratio(a, b) { return (b + 0 > 0 && a != "") ? sprintf("%.2f", a / b) : "n/a" }
  function verdict(ok) { return ok ? "**met**" : "**missed**" }
  # comparable = 0: the reference ran at another concurrency, so its latencies are shown but
  # not divided.
  function row(name, svcKey, refKey, refName, field, unit, target, higherIsBetter, enforce, comparable,    s, r, q, res) {
    s = median(list[svcKey, field]); r = median(list[refKey, field])
    q = comparable == "no" ? "not comparable: other concurrency" : ratio(s, r)
    res = ""
    if (enforce) res = (q == "n/a") ? "not measured" : verdict(higherIsBetter ? q + 0 >= 1.0 : s + 0 <= r + 0)
    printf "| %s | %s | %s %s | %s | %s | %s |\n", name, cell(svcKey, field, unit), refName, cell(refKey, field, unit), q, target, res
  }
  NR == 1 { next }
  {
    key = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
    vals[key] = 1
    list[key, "rps"] = list[key, "rps"] " " $8
    list[key, "p50"] = list[key, "p50"] " " $9
    list[key, "p99"] = list[key, "p99"] " " $10
    list[key, "matches"] = list[key, "matches"] " " $13
    errors[key] += $11 + $12
    if ($1 == "find" && $3 == "pgbench" && $4 != 1) pgClients[$2] = $4
  }
  END {
    print "| Measurement | Service | Reference | Service / reference | Target | Result |"
    print "|---|---|---|---|---|---|"
    s = "health" SUBSEP 0 SUBSEP "service"; g = "health" SUBSEP 0 SUBSEP "nginx"
    row("/health, 32 connections: requests/s", s SUBSEP 32, g SUBSEP 32, "nginx", "rps", "", "≥ 1.0", 1, 1)
    row("/health, 32 connections: p50 ms (wrk samples)", s SUBSEP 32, g SUBSEP 32, "nginx", "p50", "", "", 0, 0)
    row("/health, 32 connections: p99 ms (wrk samples)", s SUBSEP 32, g SUBSEP 32, "nginx", "p99", "", "≤ nginx", 0, 1)
    row("/health, 1 connection: requests/s", s SUBSEP 1, g SUBSEP 1, "nginx", "rps", "", "", 1, 0)
    row("/health, 1 connection: p50 ms (wrk samples)", s SUBSEP 1, g SUBSEP 1, "nginx", "p50", "", "", 0, 0)
    row("/health, 1 connection: p99 ms (wrk samples)", s SUBSEP 1, g SUBSEP 1, "nginx", "p99", "", "", 0, 0)
    ps = "probe-health" SUBSEP 0 SUBSEP "service" SUBSEP 1; pg = "probe-health" SUBSEP 0 SUBSEP "nginx" SUBSEP 1
    row("/health, 1 connection: p50 ms, every request (probe)", ps, pg, "nginx", "p50", "", "", 0, 0)
    row("/health, 1 connection: p99 ms, every request (probe)", ps, pg, "nginx", "p99", "", "≤ nginx", 0, 1)
    printf "| /health: errors (non-2xx + socket), all runs | %d | nginx %d | | 0 | %s |\n",
      errors[s SUBSEP 32] + errors[s SUBSEP 1], errors[g SUBSEP 32] + errors[g SUBSEP 1],
      verdict(errors[s SUBSEP 32] + errors[s SUBSEP 1] == 0)
    n = split(sizes, ns, " ")
    for (i = 1; i <= n; i++) {
      N = ns[i]
      s = "find" SUBSEP N SUBSEP "service"; p = "find" SUBSEP N SUBSEP "pgbench"
      pc = (N in pgClients) ? pgClients[N] : 32
      enforce = (N == 100000 || N == 1000000)
      row("/matching/find, " N " rides, 32 connections: requests/s", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "rps", "", enforce ? "≥ 1.0" : "", 1, enforce)
      row("/matching/find, " N " rides, 32 connections: p50 ms", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "p50", "", "", 0, 0, pc == 32 ? "" : "no")
      row("/matching/find, " N " rides, 32 connections: p99 ms", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "p99", "", "", 0, 0, pc == 32 ? "" : "no")
      if (pc != 32) {
        row("/matching/find, " N " rides, " pc " connections, as many as pgbench clients: requests/s", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "rps", "", enforce ? "≥ 1.0" : "", 1, enforce)
        row("/matching/find, " N " rides, " pc " connections: p50 ms", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "p50", "", "", 0, 0)
        row("/matching/find, " N " rides, " pc " connections: p99 ms", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "p99", "", "", 0, 0)
      }
      row("/matching/find, " N " rides, 1 connection: p50 ms", s SUBSEP 1, p SUBSEP 1, "pgbench -c1", "p50", "", "", 0, 0)
      row("/matching/find, " N " rides, 1 connection: p99 ms", s SUBSEP 1, p SUBSEP 1, "pgbench -c1", "p99", "", "", 0, 0)
      se = errors[s SUBSEP 32] + errors[s SUBSEP 1] + (pc != 32 ? errors[s SUBSEP pc] : 0)
      printf "| /matching/find, %s rides: errors (non-2xx + socket; failed transactions), all runs | %d | pgbench %d | | 0 | %s |\n",
        N, se, errors[p SUBSEP pc] + errors[p SUBSEP 1], verdict(se == 0)
    }
  }' "$work/results.tsv")

big=$(tr ' ' '\n' <<<"$sizes" | sort -n | tail -1)
hwm_var=rss_c32_hwm_kb_$big
sampled_var=rss_c32_sampled_kb_$big
hwm_kb=${!hwm_var:-0}
sampled_kb=${!sampled_var:-0}
mixed=$(awk -F'\t' '$1 == "mixed-health" { printf "%s ", $10 }' "$work/results.tsv")
mixed_fresh=$(awk -F'\t' '$1 == "mixed-health-fresh" { printf "%s ", $10 }' "$work/results.tsv")
mixed_wrk=$(awk -F'\t' '$1 == "mixed-health-wrk" { printf "%s ", $10 }' "$work/results.tsv")
extra=$(awk -v big="$big" -v hwm="$hwm_kb" -v sampled="$sampled_kb" -v mixed="$mixed" \
  -v mixedFresh="$mixed_fresh" -v mixedWrk="$mixed_wrk" '
  function median(list,    a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return ""
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  BEGIN {
    mb = hwm / 1024
    printf "| Peak RSS (VmHWM) of the service after 32 concurrent searches over %s rides | %.1f MB (highest sampled VmRSS %.1f MB) | | | ≤ 64 MB | %s |\n",
      big, mb, sampled / 1024, (hwm > 0 && mb <= 64) ? "**met**" : "**missed**"
    m = median(mixed)
    n = split(mixed, a, " "); runs = ""
    for (i = 1; i <= n; i++) runs = runs (i > 1 ? "; " : "") a[i]
    printf "| /health p99, every request on 1 connection (probe), while 30 searches over %s rides run | %s ms (%s) | | | ≤ 5 ms | %s |\n",
      big, (m == "" ? "n/a" : sprintf("%.3f", m)), runs, (m != "" && m + 0 <= 5) ? "**met**" : "**missed**"
    m = median(mixedFresh)
    n = split(mixedFresh, a, " "); runs = ""
    for (i = 1; i <= n; i++) runs = runs (i > 1 ? "; " : "") a[i]
    printf "| /health p99, every request on a fresh connection (probe), while 30 searches over %s rides run | %s ms (%s) | | | ≤ 5 ms | %s |\n",
      big, (m == "" ? "n/a" : sprintf("%.3f", m)), runs, (m != "" && m + 0 <= 5) ? "**met**" : "**missed**"
    m = median(mixedWrk)
    n = split(mixedWrk, a, " "); runs = ""
    for (i = 1; i <= n; i++) runs = runs (i > 1 ? "; " : "") a[i]
    printf "| /health p99, 1 connection (wrk samples), while 30 searches over %s rides run | %s ms (%s) | | | | |\n",
      big, (m == "" ? "n/a" : sprintf("%.3f", m)), runs
  }')
table="$summary"$'\n'"$extra"

echo
echo "$table"
echo

# ---- per size: data and plot figures ---------------------------------------------------------
plot_data=$work/plot.dat
awk -F'\t' -v sizes="$sizes" '
  function median(list,    a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return "NaN"
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  NR > 1 && $1 == "find" && !($3 == "service" && $4 != 1 && $4 != 32) {
    k = $2 SUBSEP $3 SUBSEP ($4 == 1 ? 1 : 32)
    rps[k] = rps[k] " " $8
    # pgbench with fewer than 32 clients: the same work, but its latencies are of another concurrency
    if (!($3 == "pgbench" && $4 != 1 && $4 != 32)) { p50[k] = p50[k] " " $9; p99[k] = p99[k] " " $10 }
    if ($3 == "service" && $14 > hwm[$2]) hwm[$2] = $14
  }
  END {
    print "# n svc_rps32 pg_rps32 svc_p50_c1 pg_p50_c1 svc_p99_c32 pg_p99_c32 svc_hwm_mb"
    n = split(sizes, ns, " ")
    for (i = 1; i <= n; i++) {
      N = ns[i]; s = N SUBSEP "service"; p = N SUBSEP "pgbench"
      print N, median(rps[s SUBSEP 32]), median(rps[p SUBSEP 32]), median(p50[s SUBSEP 1]), median(p50[p SUBSEP 1]),
        median(p99[s SUBSEP 32]), median(p99[p SUBSEP 32]), hwm[N] / 1024
    }
  }' "$work/results.tsv" >"$plot_data"

[[ "$write_docs" == 1 ]] || exit 0

docs=$root/docs
mkdir -p "$docs"
gnuplot -e "datafile='$plot_data'; outfile='$docs/benchmarks.png'" "$root/bench/plot.gp"

# ---- docs/benchmarks.md ----------------------------------------------------------------------
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1 || true)
[[ -n "$cpu" ]] || cpu=$(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/^MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo)
os=$(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME")
commit=${commit:-unknown} # as the tree was when the service was built
pgver=$(/usr/lib/postgresql/15/bin/postgres --version 2>/dev/null || echo "PostgreSQL ?")
nginxver=$(nginx -v 2>&1 | sed 's/^nginx version: //')
wrkver=$(wrk -v 2>&1 | awk 'NR == 1 { print $2 }' || true) # wrk -v exits with 1

per_size=$(for n in $sizes; do
  read -r rides open users vehicles verified mb cand <<<"$(eval echo "\$seed_counts_$n")"
  w=wave_$n s=single_$n k=k_$n k1=k1_$n pc=pgbench_clients_$n pk=pgbench_client_kb_$n ss=seed_seconds_$n fh=final_hwm_kb_$n
  matches=$(awk -F'\t' -v n="$n" '$1 == "find" && $2 == n && $3 == "service" { s += $13; c++ } END { if (c) printf "%.1f", s / c }' "$work/results.tsv")
  printf '| %s | %s | %s | %s | %s (%s verified) | %s | %s MB | %s s | %s | %s s | %s s | %s × 32 / %s × 1 | %s × %s MB | %.1f MB |\n' \
    "$n" "$rides" "$open" "$users" "$vehicles" "$verified" "$cand" "$mb" "${!ss}" "$matches" "${!w}" \
    "$(awk -v v="${!s}" 'BEGIN { printf "%.3f", v }')" "${!k}" "${!k1}" "${!pc}" "$((${!pk} / 1024))" \
    "$(awk -v v="${!fh:-0}" 'BEGIN { print v / 1024 }')"
done)

raw=$(awk -F'\t' 'NR == 1 { h = $1; for (i = 2; i <= NF; i++) h = h " | " $i; print "| " h " |"; s = "|"; for (i = 1; i <= NF; i++) s = s "---|"; print s; next }
  { l = $1; for (i = 2; i <= NF; i++) l = l " | " $i; print "| " l " |" }' "$work/results.tsv")

read -r _ _ _ _ _ _ big_rows <<<"$(eval echo "\$seed_counts_$big")"
big_kb_var=pgbench_client_kb_$big
row_bytes=$(awk -v kb="${!big_kb_var}" -v rows="$big_rows" 'BEGIN { printf "%.0f", kb * 1024 / rows }')
need_gb=$(awk -v kb="${!big_kb_var}" 'BEGIN { printf "%.1f", kb * 32 / 1048576 }')
invocation=${invocation:-bench/run.sh}
minutes=$((elapsed_seconds / 60))
secs=$((elapsed_seconds % 60))
cat >"$docs/benchmarks.md" <<EOF
# Benchmarks

Measured on $started with one command, \`$invocation\` (the whole suite took
${minutes} min ${secs} s, build and seeding included). The suite and how to run it are described in
the README's section "Benchmarks"; this file and [benchmarks.png](benchmarks.png) are rewritten by
every run.

## Machine

| | |
|---|---|
| CPUs (nproc) | $(nproc) |
| CPU model | $cpu |
| memory | $mem |
| kernel | $(uname -r) |
| system | $os |
| PostgreSQL | $pgver (throwaway cluster of scripts/pg-cluster.sh: fsync off, shared_buffers 256MB, other settings default) |
| nginx | $nginxver |
| wrk | $wrkver |
| service | commit $commit, Release build |

The machine is shared: other people's builds and tests run beside the benchmark. The load average
at the end of every run is in the raw figures below.

## Result

Medians of $repeat runs of each pair, service and reference run one after the other, in
alternation; the single runs follow in brackets. Latencies in milliseconds. A ratio above 1 means
more throughput, or more latency, than the reference.

$table

![latency and throughput against the number of open rides](benchmarks.png)

## What is measured

- **/health against nginx.** nginx 1 worker (its default worker count), default keep-alive
  limits, the default access log (one line per request to a file, as the service writes one
  request-log line per request to its standard output, which goes to a file), answering
  \`$(sed -n 's/.*return 200 //p' "$root/bench/nginx.conf.in" | tr -d ";")\` with Content-Type
  application/json and the three cross-origin headers the service sends (bench/nginx.conf.in).
  The suite checks that both answer the same body with the same Content-Type. wrk runs of
  $seconds s, 32 connections over $(($(nproc) < 32 ? $(nproc) : 32)) threads, then 1 connection.
  wrk's latency percentiles come from samples of its connections taken over time, not from every
  request (its mean latency times its request count exceeds the run's length several times over
  when either side stalls); they are shown as "wrk samples". The per-request percentiles come from
  bench/tools/latency_probe.cpp, which sends requests one after another on one connection (or a
  fresh connection for each) and times every one of them.
- **/matching/find against pgbench.** pgbench runs the candidate statement of
  src/matching/candidates.h, read from that file at run time ($statement_bytes bytes, \$1 replaced
  by \`:threshold\`), prepared (\`-M prepared\`), with \`-D threshold=<now - 720 hours>\` written as
  the service writes it (local time with its UTC offset), over TCP to 127.0.0.1 as the service's
  role. wrk rotates over a fixed list of 1,000 passenger trips (bench/wrk/trips.lua), start and end
  anywhere within 15 km of the city centre.
- **Runs of a fixed number of searches.** At a million rides one search takes seconds and 32
  concurrent ones take most of a minute, so a run of fixed length would end with up to 32 searches
  half done (and the service finishes a search whose client has gone). Each search run therefore
  gives every connection the same number of searches (one wrk thread per connection; the script
  stops its thread after its last answer, and the suite stops wrk when all are done), chosen so that
  a run lasts about $seconds s but never less than one search per connection; throughput is answers
  over the time to the last one. pgbench does the same total with \`-t\`. Before the runs at a size,
  unmeasured warm-up searches bring the tables into memory and have the pool open connections: a
  wave of 8 concurrent searches, then, where a search at 32 connections takes less than twice the
  run length, about 3 s of searches at 32 connections, which opens all 30 of the pool's
  connections and gives the rate that sets the run length. Over more rides the first measured run
  opens the remaining connections (some milliseconds each, against runs of a minute or more).
  Before every run the suite waits until no statement runs in the database.
- **pgbench clients.** pgbench keeps a whole result in memory until its last row is read (in text
  form: about $row_bytes bytes a row here), so 32 clients over $big rides would need about
  $need_gb GB. The suite
  measures one client's peak memory and halves the client count from 32 until the clients fit in a
  quarter of the available memory; the clients then run the same total number of statements as the
  32 connections of the service run. Fewer clients make the floor no easier to meet: once the CPUs
  are saturated they run the statement faster, not slower (in trials on this 2-CPU machine, 8
  clients made about 10 % more statements per second than 32 at 100,000 rides, and 0.48 to 0.53
  against 0.37 at 1,000,000). The service then also runs the same work at pgbench's client count:
  that pair compares like with like, as the statements running at once change what each costs
  the database.
- **Peak memory.** VmHWM of the service process from /proc/PID/status, read after every run; a
  sampler also reads VmRSS and VmHWM every 200 ms. The service is restarted for every size, so the
  figure after the 32-connection runs over the largest size is the peak of 32 concurrent searches
  over it (with the warm-up wave), not of anything before.
- **/health under search load.** 30 connections search over the largest size without pause (wrk, in
  the background), and after 3 s /health is measured for $seconds s each by the probe on one
  connection, by the probe with a fresh connection per request (as health checkers connect), and by
  wrk with 1 connection, $repeat times; the log notes how many search connections were still at
  work and how many statements were running in the database at the start and at the end.
- **Errors** are non-2xx answers (the search script counts any status outside 200-299; for /health
  wrk counts statuses of 400 and above, and neither server answers 1xx or 3xx) plus socket errors
  (connect, read, write, timeout) for wrk, and failed or missing transactions for pgbench.

## Data

db/schema.sql, then bench/seed.sql with \`-v n=N\`: every value comes from a hash of the series
index (\`hashint8extended\`), so the rows are the same on every run, with start times relative to
now. The city is a disc of 20 km radius around 52.52 N 13.405 E; each run of 13 rides holds 10 open
rides inside the 30-day window, 2 closed ones (full, in progress, completed, cancelled) inside it and
1 open ride that started 32 to 120 days ago. One driver per 10 open rides and as many passengers;
10 % of drivers have no vehicle, 15 % one unverified, 60 % one verified (a third of them with a
second, unverified one) and 15 % two verified, whose rides the statement returns twice.

| open rides | rows in Ride | open in window | users | vehicles | candidate rows per search | database size | seeding | matches per search (mean) | 32 concurrent searches (warm-up estimate) | one search | searches per connection | pgbench clients × memory each | service VmHWM at the end |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
$per_size

## Commands

As run (ports and file names of this run):

\`\`\`
$(cat "$work/commands.txt")
\`\`\`

The pgbench script, made from src/matching/candidates.h:

\`\`\`
$(cat "$work/candidates.pgbench")
\`\`\`

## Raw figures

One line per run. kind: health, find (the measured runs), warm (warm-up), probe-health (the
per-request probe), and mixed-health, mixed-health-fresh, mixed-health-wrk (/health while 30
connections search); n: open rides (0 for /health); conns: connections
or pgbench clients; rep: run number; seconds: length of the run; p50_ms and p99_ms: latency
percentiles (pgbench: from its per-transaction log); non2xx and sockerr: errors; matches: matches per
answer; hwm_kb: the service's VmHWM after the run; loglines: request-log lines (service) or
access-log lines (nginx) written since the previous run of that server, so also by answers that
came after wrk stopped counting and, for mixed-health, by the searches that ended meanwhile; load1:
load average at the end of the run.

$raw
EOF
echo "wrote docs/benchmarks.md and docs/benchmarks.png" >&2
