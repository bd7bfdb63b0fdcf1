#!/usr/bin/env bash
# Turns one run's raw results into the table (printed), docs/benchmarks.md and
# docs/benchmarks.png.
#   bench/report.sh RUN_DIR [WRITE_DOCS=1]
# RUN_DIR holds results.tsv, meta.env, commands.txt and seed-N.txt as bench/run.sh leaves them.
set -euo pipefail
source "$(dirname "$0")/lib.sh" # helpers only: nothing starts
work=${1:?run directory}
write_docs=${2:-1}
source "$work/meta.env"
full_max=${full_max:-1000000}

# ---- the summary table -----------------------------------------------------------------------
# Medians over the repeated runs of each (kind, n, server, connections); with two runs the median
# is their mean. Every cell also lists the single runs.
summary=$(awk -F'\t' -v sizes="$sizes" -v fullMax="$full_max" -v rssLimitMb=64 -v healthLimitMs=5 -v runDir="$work" '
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
  # A size: N open rides, or NxC for N over C cities.
  function label(N,    a) { return split(N, a, "x") == 2 ? a[1] " rides in " a[2] " cities" : N " rides" }
  function rides(N,    a) { split(N, a, "x"); return a[1] + 0 }
  # A row with a bound of its own: on the ratio to the reference (minRatio) or on the service
  # figure itself (maxValue); either left empty when the row has no target.
  function boundRow(name, svcKey, refKey, refName, field, minRatio, maxValue,    s, r, q, target, res) {
    s = median(list[svcKey, field]); r = median(list[refKey, field])
    q = ratio(s, r)
    target = ""; res = ""
    if (minRatio != "") {
      target = "≥ " minRatio " × reference"
      res = (q == "n/a") ? "not measured" : verdict(q + 0 >= minRatio)
    } else if (maxValue != "") {
      target = "≤ " maxValue " ms"
      res = (s == "") ? "not measured" : verdict(s + 0 <= maxValue)
    }
    printf "| %s | %s | %s %s | %s | %s | %s |\n", name, cell(svcKey, field, ""), refName, cell(refKey, field, ""), q, target, res
  }
  function meta(key,    line, kv) {
    while ((getline line < (runDir "/meta.env")) > 0) { split(line, kv, "="); m[kv[1]] = kv[2] }
    close(runDir "/meta.env")
    return m[key]
  }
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
      N = ns[i]; L = label(N)
      if (rides(N) > fullMax) {
        printf "| /matching/find, full mode, %s | not run | pgbench: not run | | | skipped: above %d rides a run would take hours |\n", L, fullMax
      } else {
      s = "find" SUBSEP N SUBSEP "service"; p = "find" SUBSEP N SUBSEP "pgbench"
      pc = (N in pgClients) ? pgClients[N] : 32
      enforce = (N == 100000 || N == 1000000)
      row("/matching/find, " L ", 32 connections: requests/s", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "rps", "", enforce ? "≥ 1.0" : "", 1, enforce)
      row("/matching/find, " L ", 32 connections: p50 ms", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "p50", "", "", 0, 0, pc == 32 ? "" : "no")
      row("/matching/find, " L ", 32 connections: p99 ms", s SUBSEP 32, p SUBSEP pc, "pgbench -c" pc, "p99", "", "", 0, 0, pc == 32 ? "" : "no")
      if (pc != 32) {
        row("/matching/find, " L ", " pc " connections, as many as pgbench clients: requests/s", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "rps", "", enforce ? "≥ 1.0" : "", 1, enforce)
        row("/matching/find, " L ", " pc " connections: p50 ms", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "p50", "", "", 0, 0)
        row("/matching/find, " L ", " pc " connections: p99 ms", s SUBSEP pc, p SUBSEP pc, "pgbench -c" pc, "p99", "", "", 0, 0)
      }
      row("/matching/find, " L ", 1 connection: p50 ms", s SUBSEP 1, p SUBSEP 1, "pgbench -c1", "p50", "", "", 0, 0)
      row("/matching/find, " L ", 1 connection: p99 ms", s SUBSEP 1, p SUBSEP 1, "pgbench -c1", "p99", "", "", 0, 0)
      se = errors[s SUBSEP 32] + errors[s SUBSEP 1] + (pc != 32 ? errors[s SUBSEP pc] : 0)
      printf "| /matching/find, %s: errors (non-2xx + socket; failed transactions), all runs | %d | pgbench %d | | 0 | %s |\n",
        L, se, errors[p SUBSEP pc] + errors[p SUBSEP 1], verdict(se == 0)
      }
      # The nearby mode against the PostGIS form, and against the full mode of the same run.
      s = "nearby" SUBSEP N SUBSEP "service"; g = "nearby" SUBSEP N SUBSEP "postgis"
      one = (N == "1000000"); ten = (N == "10000000x10")
      boundRow("/matching/find nearby, " L ", 32 connections: requests/s", s SUBSEP 32, g SUBSEP 32, "PostGIS -c32", "rps", one ? 5 : "", "")
      row("/matching/find nearby, " L ", 32 connections: p50 ms", s SUBSEP 32, g SUBSEP 32, "PostGIS -c32", "p50", "", "", 0, 0)
      row("/matching/find nearby, " L ", 32 connections: p99 ms", s SUBSEP 32, g SUBSEP 32, "PostGIS -c32", "p99", "", "", 0, 0)
      boundRow("/matching/find nearby, " L ", 1 connection: p50 ms", s SUBSEP 1, g SUBSEP 1, "PostGIS -c1", "p50", "", one ? 10 : ten ? 20 : "")
      row("/matching/find nearby, " L ", 1 connection: p99 ms", s SUBSEP 1, g SUBSEP 1, "PostGIS -c1", "p99", "", "", 0, 0)
      if (rides(N) <= fullMax)
        boundRow("/matching/find nearby against the full mode, " L ", 32 connections: requests/s", s SUBSEP 32, "find" SUBSEP N SUBSEP "service" SUBSEP 32, "full mode", "rps", one ? 100 : "", "")
      se = errors[s SUBSEP 32] + errors[s SUBSEP 1]
      printf "| /matching/find nearby, %s: errors (non-2xx + socket; failed transactions), all runs | %d | PostGIS %d | | 0 | %s |\n",
        L, se, errors[g SUBSEP 32] + errors[g SUBSEP 1], verdict(se == 0)
      hwm = meta("nearby_rss_c32_hwm_kb_" N) / 1024
      printf "| Peak RSS (VmHWM) of the service in the nearby mode after 32 concurrent searches over %s | %.1f MB (highest sampled VmRSS %.1f MB) | | | ≤ %d MB | %s |\n",
        L, hwm, meta("nearby_rss_c32_sampled_kb_" N) / 1024, rssLimitMb, (hwm > 0 && hwm <= rssLimitMb) ? "**met**" : "**missed**"
      if (meta("memory_copy_seconds_" N) != "") memoryRows(N, L, one, ten)
    }
  }
  # The memory mode against the nearby mode of the same run (and PostGIS, and the full mode where
  # it ran), then its copy, memory and changes.
  function memoryRows(N, L, one, ten,    s, y, g, f, se, v, a, b, per, perNearby, steps, ns, i, st) {
    s = "memory" SUBSEP N SUBSEP "service"; y = "nearby" SUBSEP N SUBSEP "service"; g = "nearby" SUBSEP N SUBSEP "postgis"
    f = "find" SUBSEP N SUBSEP "service"
    boundRow("/matching/find memory, " L ", 32 connections: requests/s", s SUBSEP 32, y SUBSEP 32, "nearby mode", "rps", one ? 10 : "", "")
    row("/matching/find memory, " L ", 32 connections: p50 ms", s SUBSEP 32, y SUBSEP 32, "nearby mode", "p50", "", "", 0, 0)
    row("/matching/find memory, " L ", 32 connections: p99 ms", s SUBSEP 32, y SUBSEP 32, "nearby mode", "p99", "", "", 0, 0)
    boundRow("/matching/find memory, " L ", 1 connection: p50 ms", s SUBSEP 1, y SUBSEP 1, "nearby mode", "p50", "", one ? 1 : ten ? 2 : "")
    row("/matching/find memory, " L ", 1 connection: p99 ms", s SUBSEP 1, y SUBSEP 1, "nearby mode", "p99", "", "", 0, 0)
    row("/matching/find memory against PostGIS, " L ", 32 connections: requests/s", s SUBSEP 32, g SUBSEP 32, "PostGIS -c32", "rps", "", "", 1, 0)
    if (rides(N) <= fullMax)
      row("/matching/find memory against the full mode, " L ", 32 connections: requests/s", s SUBSEP 32, f SUBSEP 32, "full mode", "rps", "", "", 1, 0)
    se = errors[s SUBSEP 32] + errors[s SUBSEP 1]
    printf "| /matching/find memory, %s: errors (non-2xx + socket), all runs | %d | | | 0 | %s |\n", L, se, verdict(se == 0)
    a = meta("memory_answered_" N) + 0; b = meta("memory_fell_back_" N) + 0
    printf "| Memory mode, %s: searches answered from memory / by the database (warm-up and runs, /metrics) | %d / %d | | | all from memory | %s |\n",
      L, a, b, verdict(a > 0 && b == 0)
    v = meta("memory_copy_seconds_" N)
    printf "| Memory mode, %s: start-up copy, from the start of the process to its ready line | %s s (the line: copy of %s open rides ready in %s s) | | | %s | %s |\n",
      L, v, meta("memory_copy_rides_" N), meta("memory_copy_line_seconds_" N), one ? "≤ 10 s" : "", one ? verdict(v + 0 <= 10) : ""
    per = (meta("memory_ready_rss_kb_" N) - meta("memory_empty_rss_kb")) * 1024 / rides(N)
    perNearby = (meta("memory_ready_rss_kb_" N) - meta("nearby_start_rss_kb_" N)) * 1024 / rides(N)
    printf "| Memory mode, %s: resident memory per open ride once the copy is ready (VmRSS %.1f MB, less a memory-mode process with an empty copy, %.1f MB) | %.0f bytes (less the process of the nearby mode at its start, %.1f MB: %.0f bytes) | | | ≤ 300 bytes | %s |\n",
      L, meta("memory_ready_rss_kb_" N) / 1024, meta("memory_empty_rss_kb") / 1024, per,
      meta("nearby_start_rss_kb_" N) / 1024, perNearby, verdict(per <= 300)
    printf "| Memory mode, %s: peak RSS (VmHWM) once the copy is ready / after 32 concurrent searches / at the end (changes included) | %.1f / %.1f / %.1f MB | | | | |\n",
      L, meta("memory_ready_hwm_kb_" N) / 1024, meta("memory_rss_c32_hwm_kb_" N) / 1024, meta("memory_final_hwm_kb_" N) / 1024
    if (meta("memory_change_samples_" N) != "") {
      printf "| Memory mode, %s: change to visible, commit to the first probe answer that shows it, at %s changes/s while 32 connections search: p50 / p99 / max ms | %s / %s / %s (%s timed changes, %s not seen within 10 s; one probe search p50 %s ms; searches that went to the database meanwhile: %d) | | | p99 ≤ 100 ms | %s |\n",
        L, meta("memory_change_rate_" N), meta("memory_change_p50_ms_" N), meta("memory_change_p99_ms_" N), meta("memory_change_max_ms_" N),
        meta("memory_change_samples_" N), meta("memory_change_missed_" N), meta("memory_change_poll_p50_ms_" N), meta("memory_change_db_searches_" N),
        verdict(meta("memory_change_p99_ms_" N) + 0 <= 100 && meta("memory_change_missed_" N) + 0 == 0 && meta("memory_change_samples_" N) + 0 > 0)
      v = "change-load" SUBSEP N SUBSEP "service" SUBSEP 32
      printf "| Memory mode, %s: the searches meanwhile, 32 connections: requests/s, p50 / p99 ms (wrk samples) | %s, %s / %s | | | | |\n",
        L, cell(v, "rps", ""), cell(v, "p50", ""), cell(v, "p99", "")
      v = "change-health" SUBSEP N SUBSEP "service" SUBSEP 1
      printf "| Memory mode, %s: /health meanwhile, every request on 1 connection (probe): p50 / p99 ms | %s / %s | | | | |\n",
        L, cell(v, "p50", ""), cell(v, "p99", "")
    }
    ns = split("insert delete close reopen", steps, " ")
    for (i = 1; i <= ns; i++) {
      st = steps[i]
      if (meta("memory_apply_" st "_rides_" N) == "") continue
      v = meta("memory_apply_" st "_rate_" N)
      printf "| Memory mode, %s: one transaction that %s %s rides: commit until the copy holds them | %s changes/s (statement %s s, then %s s; answering from memory again after %s s) | | | ≥ 20000 changes/s | %s |\n",
        L, st == "insert" ? "inserts" : st == "delete" ? "deletes" : st == "close" ? "closes (FULL)" : "reopens",
        meta("memory_apply_" st "_rides_" N), v, meta("memory_apply_" st "_exec_s_" N), meta("memory_apply_" st "_visible_s_" N),
        meta("memory_apply_" st "_current_s_" N), verdict(v + 0 >= 20000)
    }
    v = "apply-health" SUBSEP N SUBSEP "service" SUBSEP 1
    if (v in vals)
      printf "| Memory mode, %s: /health meanwhile, every request on 1 connection (probe): p50 / p99 ms | %s / %s | | | | |\n",
        L, cell(v, "p50", ""), cell(v, "p99", "")
  }' "$work/results.tsv")

# The figures of the full mode's largest size (the /health-under-load runs went with it).
big=$(for n in $sizes; do if (($(size_rides "$n") <= full_max)); then echo "$n"; fi; done | sort -n | tail -1)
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
[[ -n "$big" ]] || extra=""
table="$summary"${extra:+$'\n'"$extra"}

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
  function mb(kb) { return kb > 0 ? kb / 1024 : "NaN" }
  NR > 1 && ($1 == "find" || $1 == "nearby" || $1 == "memory") && !($3 == "service" && $4 != 1 && $4 != 32) {
    k = $1 SUBSEP $2 SUBSEP $3 SUBSEP ($4 == 1 ? 1 : 32)
    rps[k] = rps[k] " " $8
    # pgbench with fewer than 32 clients: the same work, but its latencies are of another concurrency
    if (!($3 == "pgbench" && $4 != 1 && $4 != 32)) { p50[k] = p50[k] " " $9; p99[k] = p99[k] " " $10 }
    if ($3 == "service" && $14 > hwm[$1, $2]) hwm[$1, $2] = $14
  }
  END {
    print "# rides full_rps32 pgbench_rps32 full_p50_c1 pgbench_p50_c1 full_p99_c32 pgbench_p99_c32 full_hwm_mb" \
      " nearby_rps32 postgis_rps32 nearby_p50_c1 postgis_p50_c1 nearby_p99_c32 postgis_p99_c32 nearby_hwm_mb" \
      " memory_rps32 memory_p50_c1 memory_p99_c32 memory_hwm_mb"
    n = split(sizes, ns, " ")
    for (i = 1; i <= n; i++) {
      N = ns[i]; split(N, parts, "x")
      s = "find" SUBSEP N SUBSEP "service"; p = "find" SUBSEP N SUBSEP "pgbench"
      y = "nearby" SUBSEP N SUBSEP "service"; g = "nearby" SUBSEP N SUBSEP "postgis"
      mm = "memory" SUBSEP N SUBSEP "service"
      print parts[1], median(rps[s SUBSEP 32]), median(rps[p SUBSEP 32]), median(p50[s SUBSEP 1]), median(p50[p SUBSEP 1]),
        median(p99[s SUBSEP 32]), median(p99[p SUBSEP 32]), mb(hwm["find", N]),
        median(rps[y SUBSEP 32]), median(rps[g SUBSEP 32]), median(p50[y SUBSEP 1]), median(p50[g SUBSEP 1]),
        median(p99[y SUBSEP 32]), median(p99[g SUBSEP 32]), mb(hwm["nearby", N]),
        median(rps[mm SUBSEP 32]), median(p50[mm SUBSEP 1]), median(p99[mm SUBSEP 32]), mb(hwm["memory", N])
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

v() { local name=$1; echo "${!name:-}"; }                        # a meta.env value by name
kb_mb() { awk -v v="${1:-0}" 'BEGIN { printf "%.1f", v / 1024 }'; }
s3() { awk -v v="${1:-0}" 'BEGIN { printf "%.3f", v }'; }
mean_matches() {  # mean_matches KIND N: matches per answer over the service's measured runs
  awk -F'\t' -v kind="$1" -v n="$2" '$1 == kind && $2 == n && $3 == "service" { s += $13; c++ } END { if (c) printf "%.1f", s / c }' "$work/results.tsv"
}
data_rows=$(for n in $sizes; do
  read -r rides open users vehicles verified mb cand <<<"$(v "seed_counts_$n")"
  printf '| %s | %s | %s | %s | %s (%s verified) | %s | %s MB | %s s | %s s, %s MB | %s s, %s MB |\n' \
    "$(size_label "$n")" "$rides" "$open" "$users" "$vehicles" "$verified" "$cand" "$mb" "$(v "seed_seconds_$n")" \
    "$(v "postgis_seconds_$n")" "$(v "postgis_index_mb_$n")" "$(v "nearby_index_seconds_$n")" "$(v "nearby_index_mb_$n")"
done)
full_rows=$(for n in $sizes; do
  [[ -n "$(v "wave_$n")" ]] || continue
  printf '| %s | %s | %s s | %s s | %s × 32 / %s × 1 | %s × %s MB | %s MB |\n' \
    "$(size_label "$n")" "$(mean_matches find "$n")" "$(v "wave_$n")" "$(s3 "$(v "single_$n")")" "$(v "k_$n")" "$(v "k1_$n")" \
    "$(v "pgbench_clients_$n")" "$(($(v "pgbench_client_kb_$n") / 1024))" "$(kb_mb "$(v "final_hwm_kb_$n")")"
done)
nearby_rows=$(for n in $sizes; do
  [[ -n "$(v "nearby_wave_$n")" ]] || continue
  printf '| %s | %s | %s s | %s s | %s × 32 / %s × 1 | %s s | %s MB |\n' \
    "$(size_label "$n")" "$(mean_matches nearby "$n")" "$(v "nearby_wave_$n")" "$(s3 "$(v "nearby_single_$n")")" \
    "$(v "nearby_k_$n")" "$(v "nearby_k1_$n")" "$(v "postgis_seconds_run_$n")" "$(kb_mb "$(v "nearby_final_hwm_kb_$n")")"
done)

memory_rows=$(for n in $sizes; do
  [[ -n "$(v "memory_wave_$n")" ]] || continue
  printf '| %s | %s | %s s | %s s | %s × 32 / %s × 1 | %s s (line: %s s, %s rides) | %s MB | %s MB |\n' \
    "$(size_label "$n")" "$(mean_matches memory "$n")" "$(v "memory_wave_$n")" "$(s3 "$(v "memory_single_$n")")" \
    "$(v "memory_k_$n")" "$(v "memory_k1_$n")" "$(v "memory_copy_seconds_$n")" "$(v "memory_copy_line_seconds_$n")" \
    "$(v "memory_copy_rides_$n")" "$(kb_mb "$(v "memory_ready_rss_kb_$n")")" "$(kb_mb "$(v "memory_final_hwm_kb_$n")")"
done)
memory_data=""
if [[ -n "$memory_rows" ]]; then
  memory_data="The memory mode (a memory-mode process with an empty copy: VmRSS $(kb_mb "${memory_empty_rss_kb:-0}") MB, ready after ${memory_empty_ready_seconds:-?} s):

| open rides | matches per search (mean) | 32 concurrent searches (warm-up estimate) | one search | searches per connection | copy ready after the start (the line's figure) | service VmRSS once ready | service VmHWM at the end |
|---|---|---|---|---|---|---|---|
$memory_rows"
fi

raw=$(awk -F'\t' 'NR == 1 { h = $1; for (i = 2; i <= NF; i++) h = h " | " $i; print "| " h " |"; s = "|"; for (i = 1; i <= NF; i++) s = s "---|"; print s; next }
  { l = $1; for (i = 2; i <= NF; i++) l = l " | " $i; print "| " l " |" }' "$work/results.tsv")

read -r _ _ _ _ _ _ big_rows <<<"$(v "seed_counts_$big")"
row_bytes=$(awk -v kb="$(v "pgbench_client_kb_$big")" -v rows="${big_rows:-0}" 'BEGIN { printf "%.0f", rows ? kb * 1024 / rows : 0 }')
need_gb=$(awk -v kb="$(v "pgbench_client_kb_$big")" 'BEGIN { printf "%.1f", kb * 32 / 1048576 }')
invocation=${invocation:-bench/run.sh}
# The sections that bench/index-designs.sh and bench/profile.sh write stay as they are.
designs_section=$(doc_section_or "$docs/benchmarks.md" index-designs "## Index designs" \
  "Not measured yet: bench/index-designs.sh writes this section.")
profile_section=$(doc_section_or "$docs/benchmarks.md" profile "## Profile of a nearby search" \
  "Not measured yet: bench/run.sh --profile --mode nearby --docs writes this section.")
profile_full_section=$(doc_section "$docs/benchmarks.md" profile-full)
[[ -z $profile_full_section ]] || profile_full_section=$'\n\n'$profile_full_section
profile_memory_section=$(doc_section "$docs/benchmarks.md" profile-memory)
[[ -z $profile_memory_section ]] || profile_full_section+=$'\n\n'$profile_memory_section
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
  role. wrk rotates over a fixed list of 1,000 passenger trips (the bench_trip table of
  bench/seed.sql, sent by bench/wrk/trips.lua), start and end anywhere within 15 km of the city
  centre; over ten cities, trip i lies in city i mod 10. The full mode runs at sizes up to
  $full_max open rides: over ten million one search takes about ten times a million's (half a
  minute alone, minutes among 32), so its runs would take hours.
- **The nearby mode against PostGIS.** The service runs with \`VELMOR_SEARCH=nearby\` over the same
  database, after db/nearby-index.sql has built its SP-GiST index (the build time and size are in
  the data table). The reference is the form a team would usually reach for (bench/postgis.sql):
  geography columns \`origin\` and \`destination\` generated from the coordinates, a GiST index of
  \`origin\`, and the candidate statement with \`ST_DWithin\` on both ends (3000 m on the spheroid,
  where the service measures on a sphere of radius 6371 km: the two keep nearly but not exactly
  the same rides). pgbench runs it prepared, each transaction drawing a trip of the same list at
  random (\`--random-seed\` fixed) and looking it up first (one more round trip of some 0.1 ms, in
  its latency). A new connection's first ST_DWithin sets up PostGIS and PROJ, a tenth of a second
  or more that a pooled application pays once per connection, while pgbench opens new ones for
  every run: so its runs last a time (twice the search runs' length, or twice the warm-up where
  that is longer) rather than a count, each
  client's first transaction is left out of the percentiles, and its throughput is that of the
  steady state, the work done inside the window in which every client has finished its first
  transaction and is still at work, over the window's length. Three statements at each of 32
  clients come first, as warm-up. The geography columns are added at every size, so the full mode reads
  the same, wider table.
- **Runs of a fixed number of searches.** At a million rides one search takes seconds and 32
  concurrent ones take most of a minute, so a run of fixed length would end with up to 32 searches
  half done (and the service finishes a search whose client has gone). Each search run therefore
  gives every connection the same number of searches (one wrk thread per connection; the script
  stops its thread after its last answer, and the suite stops wrk when all are done), chosen so that
  a run lasts about $seconds s but never less than one search per connection; throughput is answers
  over the time from the first request to the last answer (taken by the wrk script on the
  monotonic clock). pgbench does the same total with \`-t\`. Before the runs at a size,
  unmeasured warm-up searches bring the tables into memory and have the pool open connections: a
  wave of 8 concurrent searches, then, where a search at 32 connections takes less than twice the
  run length, about 3 s of searches at 32 connections, twice or more (the first opens all 30 of the pool's
  connections, the last, the first after it to last 1.5 s, gives the steady rate that sets the
  run length), and 3 searches on one
  connection, followed by about 2 s more where they take under a second (again, until a warm-up
  lasts a second). Over more rides the
  first measured run opens the remaining connections (some milliseconds each, against runs of a
  minute or more).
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
  sampler also reads VmRSS and VmHWM every 200 ms. The service is restarted for every size and
  mode, so the figure after the 32-connection runs is the peak of 32 concurrent searches over that
  size in that mode (with the warm-up), not of anything before.
- **The memory mode.** The service runs with \`VELMOR_SEARCH=memory\` and the operations listener
  (\`VELMOR_OPS_ADDR\`, for /metrics) over the same database, after db/memory-publication.sql; its
  replication connection takes DATABASE_URL's role (the cluster's superuser). The copy's time runs
  from the start of the process to its service-log line "Memory search: copy of N open rides
  ready in X s" (whose own figure is shown beside it). Its resident memory per open ride is VmRSS
  one second after that line, less the VmRSS of a memory-mode process over an empty database (the
  same code, threads and connections, an empty copy), over the open rides of the size; the copy
  also holds the rides' drivers and vehicles, and the open rides that started 32 to 120 days ago
  until they are purged, so the figure is per open ride of the window, all of that included. Beside
  it, the same less the nearby mode's process one second after its start. Its searches run as the
  nearby mode's (same warm-up, same counts); /metrics then tells how many were answered from the
  copy and how many went to the database. Its comparison is the nearby mode of the same run (and
  PostGIS and the full mode, in the same rows of the table as theirs).
- **Change to visible.** bench/tools/change_probe.cpp, while wrk searches on 32 connections
  (the same trips) and the latency probe times /health: ${change_seconds:-20} s of 1,000 ride changes a
  second, each its own transaction, over 4 connections, to open rides near the first trip of the
  list (new prices, new seat counts, start points moved 22 km north and back), 20 of them a second
  to rides of that trip's answer (a new price, a move out of the 3000 m, a move back in); after
  each of these it asks the probe search again and again until the answer shows the change. The
  delay runs from the commit's acknowledgement to the receipt of that answer, so it includes one
  search. The changes commit with \`synchronous_commit = on\`, as applications do by default (the
  throwaway cluster has it off, which leaves a commit for the WAL writer's next round, up to
  200 ms, before the change stream carries it).
- **Apply rate.** Then the same tool runs four transactions, one after the other, over min(N,
  200,000) open rides: an insert of copies of them, the deletion of the copies, their closing
  (status FULL) and their reopening, and reads /metrics every 2 ms from the commit until
  \`velmor_memory_open_rides\` has moved by that many: rides over that time is the rate. It also
  notes when searches were answered from memory again (the copy falls behind by more than a second
  meanwhile, and searches go to the database). The latency probe times /health all the while.
- **/health under search load.** 30 connections search in the full mode over its largest size without pause (wrk, in
  the background), and after 3 s /health is measured for $seconds s each by the probe on one
  connection, by the probe with a fresh connection per request (as health checkers connect), and by
  wrk with 1 connection, $repeat times; the log notes how many search connections were still at
  work and how many statements were running in the database at the start and at the end.
- **Errors** are non-2xx answers (the search script counts any status outside 200-299; for /health
  wrk counts statuses of 400 and above, and neither server answers 1xx or 3xx) plus socket errors
  (connect, read, write, timeout) for wrk, and failed or missing transactions for pgbench.

## Data

db/schema.sql, then bench/seed.sql with \`-v n=N\` (and \`-v cities=C\`), then bench/postgis.sql and
db/nearby-index.sql: every value comes from a hash of the series index (\`hashint8extended\`), so
the rows are the same on every run, with start times relative to now. The city is a disc of 20 km
radius around 52.52 N 13.405 E; over C cities the runs of rides go to C such discs in turn (Berlin,
Madrid, New York, São Paulo, Tokyo, Sydney, Lagos, Mumbai, Mexico City, Cape Town), so that each
holds N / C open rides and a trip finds as many rides near it as in one city of N / C. Each run of 13 rides holds 10 open
rides inside the 30-day window, 2 closed ones (full, in progress, completed, cancelled) inside it and
1 open ride that started 32 to 120 days ago. One driver per 10 open rides and as many passengers;
10 % of drivers have no vehicle, 15 % one unverified, 60 % one verified (a third of them with a
second, unverified one) and 15 % two verified, whose rides the statement returns twice.

| open rides | rows in Ride | open in window | users | vehicles | candidate rows (full mode) | database size | seeding | PostGIS columns and GiST index: build, size | nearby index: build, size |
|---|---|---|---|---|---|---|---|---|---|
$data_rows

The full mode:

| open rides | matches per search (mean) | 32 concurrent searches (warm-up estimate) | one search | searches per connection | pgbench clients × memory each | service VmHWM at the end |
|---|---|---|---|---|---|---|
$full_rows

The nearby mode and PostGIS:

| open rides | matches per search (mean) | 32 concurrent searches (warm-up estimate) | one search | searches per connection | PostGIS runs | service VmHWM at the end |
|---|---|---|---|---|---|---|
$nearby_rows

$memory_data

$designs_section

$profile_section$profile_full_section
## Commands

As run (ports and file names of this run):

\`\`\`
$(cat "$work/commands.txt")
\`\`\`

The pgbench scripts, made from src/matching/candidates.h: the candidate statement

\`\`\`
$(cat "$work/candidates.pgbench")
\`\`\`

and the PostGIS form

\`\`\`
$(cat "$work/postgis.pgbench")
\`\`\`

## Raw figures

One line per run. kind: health, find (the measured runs of the full mode), nearby (of the nearby
mode), memory (of the memory mode), warm, warm-nearby and warm-memory (warm-up), change-visible
(the timed changes: requests are the changes seen, rps the changes applied a second, non2xx those
not seen), change-load and change-health (the searches and /health meanwhile), apply-STEP (one
transaction: requests are its rides, seconds the time from commit until the copy held them, rps
their rate) and apply-health, probe-health (the per-request probe), and mixed-health,
mixed-health-fresh, mixed-health-wrk (/health while 30 connections search); n: open rides (0 for
/health; NxC: over C cities); server: service, nginx, pgbench (the candidate statement) or postgis;
conns: connections or pgbench clients; rep: run number; seconds: length of the run; p50_ms and p99_ms: latency
percentiles (pgbench: from its per-transaction log); non2xx and sockerr: errors; matches: matches per
answer; hwm_kb: the service's VmHWM after the run; loglines: request-log lines (service) or
access-log lines (nginx) written since the previous run of that server, so also by answers that
came after wrk stopped counting and, for mixed-health, by the searches that ended meanwhile; load1:
load average at the end of the run.

$raw
EOF
echo "wrote docs/benchmarks.md and docs/benchmarks.png" >&2
