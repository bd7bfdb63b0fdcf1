#!/usr/bin/env bash
# Compares index designs for the nearby search over the bench's data: what each costs to build
# and to keep, what a search reads through it, and how fast pgbench runs its statement.
#   A  a GiST index of the origin alone, the destination tested as a filter: PostGIS (the
#      geography column of bench/postgis.sql with ST_DWithin, as the run's reference) and the
#      cube extension (the origin's unit vector, a 3-D point);
#   B  a GiST index of both ends together: the cube extension, a 6-D point of both unit vectors;
#   C  the service's SP-GiST index (db/nearby-index.sql) with the service's own statement and
#      parameters (bench/tools/nearby_params.cpp).
# A and B run the candidate statement with a box around each end's ball of 3000 m (as a chord of
# the unit sphere) and the same cap test as the service's statement; they are written here for
# their cost: whether they keep exactly the service's matches is not checked.
# Every index is built by a plain CREATE INDEX (one at a time, the others dropped) and has the
# table analysed after it. Per design: build time, size, the plan of 50 trips (EXPLAIN (ANALYZE,
# BUFFERS): index entries, index and heap blocks, buffers, rows, medians), pgbench at 1 client and
# at 32 with the trips of the benchmark (pgbench_steady_run in bench/lib.sh), and what it costs
# writers (100,000 open rides inserted and rolled back, against the table without it).
# Prints the table and writes the section "Index designs" of docs/benchmarks.md.
#
#   bench/index-designs.sh [options]
#     --netns NAME     run inside network namespace NAME (created if missing): needs root
#     --sizes "A B"    sizes as bench/run.sh takes them (default "1000000")
#     --seconds S      pgbench runs of S seconds (default 20)
#     --no-docs        print the table only
#     --keep           keep the run directory
#   Environment: BUILD_DIR (default build-bench), BENCH_SKIP_INSTALL=1.
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
sizes=1000000
seconds=20
write_docs=1
netns=
args=("$@")
while (($#)); do
  case "$1" in
    --netns) netns=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --no-docs) write_docs=0 ;;
    --keep) export KEEP_WORK=1 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$self"; exit 0 ;;
    *) echo "index-designs.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
export BENCH_INVOCATION=${BENCH_INVOCATION:-bench/index-designs.sh${args[*]:+ ${args[*]}}}
source "$(dirname "$self")/lib.sh"
[[ -z "$netns" ]] || enter_netns "$netns" "$self" "${args[@]}"
run_start=$(date +%s)
started_at=$(date '+%Y-%m-%d %H:%M:%S %Z')
bench_setup --no-service
for n in $sizes; do check_size "$n"; done
build_dir=${BUILD_DIR:-$root/build-bench}
log "building bench/tools/nearby_params.cpp in $build_dir"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >"$work/logs/cmake.log" 2>&1 &&
  cmake --build "$build_dir" -j"$(nproc)" --target nearby-params >>"$work/logs/cmake.log" 2>&1 ||
  { tail -30 "$work/logs/cmake.log" >&2; die "nearby-params did not build"; }
start_bench_cluster
write_pgbench_scripts
results_header

# The search radius as a chord of the unit sphere, with the service's margin, and the cap bound.
ball="(3000 / 6371000.0 + 1e-8)"
# The unit vector of an end, over the columns of r.
unit() {  # unit LAT LNG
  echo "cos(radians(r.\"$1\")) * cos(radians(r.\"$2\")), cos(radians(r.\"$1\")) * sin(radians(r.\"$2\")), sin(radians(r.\"$1\"))"
}
origin_cube="cube(array[$(unit originLat originLng)])"
both_cube="cube(array[$(unit originLat originLng), $(unit destLat destLng)])"
caps="(cos(radians(r.\"originLat\")) * cos(radians(r.\"originLng\")) * (:centres::float8[])[1]
       + cos(radians(r.\"originLat\")) * sin(radians(r.\"originLng\")) * (:centres::float8[])[2]
       + sin(radians(r.\"originLat\")) * (:centres::float8[])[3]) >= :mindot
		  AND (cos(radians(r.\"destLat\")) * cos(radians(r.\"destLng\")) * (:centres::float8[])[4]
       + cos(radians(r.\"destLat\")) * sin(radians(r.\"destLng\")) * (:centres::float8[])[5]
       + sin(radians(r.\"destLat\")) * (:centres::float8[])[6]) >= :mindot"
head_sql=$(sed 's/\$1/:threshold/' "$work/candidates.sql")
head_sql=${head_sql%"${head_sql##*[![:space:]]}"}

# Per design: its index (over the table's own column names), and its conditions after the
# candidate statement's.
designs=(A-postgis A-cube B-cube C-spgist)
declare -A title index_sql conditions
title[A-postgis]="A: PostGIS GiST of the origin (geography), ST_DWithin on both ends"
index_sql[A-postgis]="CREATE INDEX design_idx ON \"Ride\" USING gist (origin)"
conditions[A-postgis]="		  AND ST_DWithin(r.origin, ST_SetSRID(ST_MakePoint(:olng, :olat), 4326)::geography, 3000)
		  AND ST_DWithin(r.destination, ST_SetSRID(ST_MakePoint(:dlng, :dlat), 4326)::geography, 3000)"
title[A-cube]="A: cube GiST of the origin (3-D unit vector), the destination as a filter"
index_sql[A-cube]="CREATE INDEX design_idx ON \"Ride\" USING gist (${origin_cube//r./}) WHERE status = 'OPEN'"
conditions[A-cube]="		  AND $origin_cube <@ cube(:lo3::float8[], :hi3::float8[])
		  AND $caps"
title[B-cube]="B: cube GiST of both ends (6-D: both unit vectors)"
index_sql[B-cube]="CREATE INDEX design_idx ON \"Ride\" USING gist (${both_cube//r./}) WHERE status = 'OPEN'"
conditions[B-cube]="		  AND $both_cube <@ cube(:lo6::float8[], :hi6::float8[])
		  AND $caps"
title[C-spgist]="C: the service's SP-GiST index (db/nearby-index.sql), the service's statement"

# The trips with every design's parameters, in bench_design_trip.
design_trips() {  # design_trips DB
  local db=$1
  pg_psql -d "$db" -c "COPY (SELECT i, \"oLat\", \"oLng\", \"dLat\", \"dLng\" FROM bench_trip ORDER BY i) TO STDOUT" \
    >"$work/design-trips.txt"
  "$build_dir/nearby-params" "$work/nearby.sql" <"$work/design-trips.txt" >"$work/nearby-params.txt" ||
    die "nearby-params failed"
  [[ $(head -1 "$work/nearby-params.txt" | awk -F'\t' '{ print NF }') == 5 ]] ||
    die "the trips need the nearby statement of several face rectangles; this comparison takes one"
  pg_psql -d "$db" >/dev/null <<SQL
CREATE EXTENSION IF NOT EXISTS cube;
CREATE TABLE bench_design_trip AS
SELECT t.i, t."oLat" AS olat, t."oLng" AS olng, t."dLat" AS dlat, t."dLng" AS dlng,
       ARRAY[ox - $ball, oy - $ball, oz - $ball]::text AS lo3,
       ARRAY[ox + $ball, oy + $ball, oz + $ball]::text AS hi3,
       ARRAY[ox - $ball, oy - $ball, oz - $ball, dx - $ball, dy - $ball, dz - $ball]::text AS lo6,
       ARRAY[ox + $ball, oy + $ball, oz + $ball, dx + $ball, dy + $ball, dz + $ball]::text AS hi6,
       ARRAY[ox, oy, oz, dx, dy, dz]::text AS centres,
       1 - $ball * $ball / 2 AS mindot
FROM bench_trip t,
     LATERAL (SELECT cos(radians(t."oLat")) * cos(radians(t."oLng")) AS ox,
                     cos(radians(t."oLat")) * sin(radians(t."oLng")) AS oy, sin(radians(t."oLat")) AS oz,
                     cos(radians(t."dLat")) * cos(radians(t."dLng")) AS dx,
                     cos(radians(t."dLat")) * sin(radians(t."dLng")) AS dy, sin(radians(t."dLat")) AS dz) v;
CREATE TABLE bench_nearby_param (i int, p2 text, p3 text, p4 text, p5 text);
CREATE TABLE design_plan (design text, i int, plan jsonb);
SQL
  # From standard input: psql runs as the cluster's owner, who cannot read the run directory.
  pg_psql -d "$db" -c "COPY bench_nearby_param FROM STDIN" <"$work/nearby-params.txt" >/dev/null
  pg_psql -d "$db" >/dev/null <<SQL
ALTER TABLE bench_design_trip ADD COLUMN p2 text, ADD COLUMN p3 text, ADD COLUMN p4 text, ADD COLUMN p5 text;
UPDATE bench_design_trip d SET p2 = n.p2, p3 = n.p3, p4 = n.p4, p5 = n.p5 FROM bench_nearby_param n WHERE n.i = d.i;
ALTER TABLE bench_design_trip ADD PRIMARY KEY (i);
VACUUM ANALYZE bench_design_trip;
SQL
}

# The design's statement with :variables (threshold from pgbench -D, the rest from the trip).
statement() {  # statement DESIGN
  if [[ $1 == C-spgist ]]; then
    sed -e 's/\$1\b/:threshold/' -e 's/\$\([2-5]\)\b/:p\1/g' "$work/nearby.sql"
  else
    printf '%s\n%s\n' "$head_sql" "${conditions[$1]}"
  fi
}
variables() {  # the trip's variables a design's statement uses, in order of first use
  statement "$1" | grep -oP '(?<!:):[a-z][a-z0-9]*' | grep -v ':threshold' | awk '!seen[$0]++ { print substr($0, 2) }'
}

# pgbench script: draw a trip, look up its parameters, run the statement.
design_script() {  # design_script DESIGN: writes $work/DESIGN.pgbench (pgbench_exec takes it by name)
  local vars
  vars=$(variables "$1" | paste -sd, -)
  {
    echo '\set i random(1, 1000)'
    echo "SELECT $vars FROM bench_design_trip WHERE i = :i \\gset"
    statement "$1"
    echo ';'
  } >"$work/$1.pgbench"
}

# EXPLAIN (ANALYZE, BUFFERS) of the prepared statement for the first 50 trips, as JSON, into
# design_plan (the first executions of a prepared statement are planned for their parameters,
# later ones may take the generic plan, as in the pgbench runs).
explain_design() {  # explain_design DESIGN DB
  local design=$1 db=$2 vars sql k=1 v args="" placeholders
  vars=$(variables "$design")
  sql=$(statement "$design")
  sql=${sql//:threshold/\$1}
  for v in $vars; do
    k=$((k + 1))
    sql=$(sed "s/:$v\\b/\\\$$k/g" <<<"$sql")
    args+=", t.$v::text"
  done
  pg_psql -d "$db" >/dev/null <<SQL
DELETE FROM design_plan WHERE design = '$design';
PREPARE q AS $sql;
DO \$\$
DECLARE t record; p json;
BEGIN
  FOR t IN SELECT * FROM bench_design_trip WHERE i <= 50 ORDER BY i LOOP
    EXECUTE format('EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) EXECUTE q(%s)',
                   (SELECT string_agg(quote_nullable(a), ', ')
                    FROM unnest(ARRAY['$(threshold_now)'$args]::text[]) AS a)) INTO p;
    INSERT INTO design_plan VALUES ('$design', t.i, p::jsonb);
  END LOOP;
END
\$\$;
SQL
}

# Medians over the explained trips: index entries (what the index scan handed on), index blocks
# (a bitmap index scan's buffers), heap blocks (a bitmap heap scan's), all buffers, rows, time.
plan_figures() {  # plan_figures DESIGN DB INDEX: "entries index_blocks heap_blocks buffers rows ms"
  pg_psql -d "$2" -tA -F ' ' <<SQL
WITH RECURSIVE node(i, n) AS (
  SELECT i, plan->0->'Plan' FROM design_plan WHERE design = '$1'
  UNION ALL
  SELECT node.i, c FROM node, jsonb_array_elements(node.n->'Plans') c
), per_trip AS (
  SELECT p.i,
    (SELECT sum(CASE WHEN n->>'Node Type' = 'Bitmap Index Scan' THEN (n->>'Actual Rows')::numeric
                     ELSE (n->>'Actual Rows')::numeric + coalesce((n->>'Rows Removed by Filter')::numeric, 0)
                          + coalesce((n->>'Rows Removed by Index Recheck')::numeric, 0) END
                 * (n->>'Actual Loops')::numeric)
       FROM node WHERE node.i = p.i AND n->>'Index Name' = '$3') AS entries,
    (SELECT sum((n->>'Shared Hit Blocks')::numeric + (n->>'Shared Read Blocks')::numeric)
       FROM node WHERE node.i = p.i AND n->>'Node Type' = 'Bitmap Index Scan') AS index_blocks,
    (SELECT sum(coalesce((n->>'Exact Heap Blocks')::numeric, 0) + coalesce((n->>'Lossy Heap Blocks')::numeric, 0))
       FROM node WHERE node.i = p.i AND n->>'Node Type' = 'Bitmap Heap Scan') AS heap_blocks,
    (p.plan->0->'Plan'->>'Shared Hit Blocks')::numeric + (p.plan->0->'Plan'->>'Shared Read Blocks')::numeric AS buffers,
    (p.plan->0->'Plan'->>'Actual Rows')::numeric AS rows,
    (p.plan->0->>'Execution Time')::numeric AS ms
  FROM design_plan p WHERE p.design = '$1'
)
SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY entries)),
       coalesce(round(percentile_cont(0.5) WITHIN GROUP (ORDER BY index_blocks))::text, '-'),
       coalesce(round(percentile_cont(0.5) WITHIN GROUP (ORDER BY heap_blocks))::text, '-'),
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY buffers)),
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY rows)),
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 2)
FROM per_trip
SQL
}

# The plan of the trip with the median buffer count, one line per node: type, relation or index,
# rows, loops, buffers, heap blocks.
typical_plan() {  # typical_plan DESIGN DB
  pg_psql -d "$2" -tA <<SQL
WITH RECURSIVE ranked AS (
  SELECT i, plan, row_number() OVER (ORDER BY (plan->0->'Plan'->>'Shared Hit Blocks')::int
                                              + (plan->0->'Plan'->>'Shared Read Blocks')::int, i) AS k,
         count(*) OVER () AS total
  FROM design_plan WHERE design = '$1'
), pick AS (SELECT i, plan FROM ranked WHERE k = (total + 1) / 2),
node(depth, path, n) AS (
  SELECT 0, ARRAY[0], plan->0->'Plan' FROM pick
  UNION ALL
  SELECT depth + 1, path || (o - 1)::int, c FROM node, jsonb_array_elements(n->'Plans') WITH ORDINALITY AS e(c, o)
)
SELECT format('trip %s, %s ms', (SELECT i FROM pick), (SELECT plan->0->>'Execution Time' FROM pick))
UNION ALL
(SELECT repeat('  ', depth) || '-> ' || (n->>'Node Type')
       || coalesce(' on ' || (n->>'Relation Name'), '') || coalesce(' using ' || (n->>'Index Name'), '')
       || format(' (rows %s, loops %s', n->>'Actual Rows', n->>'Actual Loops')
       || coalesce(', removed by filter ' || (n->>'Rows Removed by Filter'), '')
       || coalesce(', removed by recheck ' || (n->>'Rows Removed by Index Recheck'), '')
       || coalesce(', heap blocks ' || ((n->>'Exact Heap Blocks')::int + coalesce((n->>'Lossy Heap Blocks')::int, 0)), '')
       || format(', buffers %s)', (n->>'Shared Hit Blocks')::int + (n->>'Shared Read Blocks')::int)
FROM node ORDER BY path)
SQL
}

# What an index costs writers: 100,000 new open rides (copies of open rides under new ids) inserted
# in one statement and rolled back, three times; prints the median in ms. The table is vacuumed
# after it, so the rolled-back rows leave nothing for the next measurement.
insert_ms() {  # insert_ms DB
  pg_psql -d "$1" -tA <<'SQL'
SET client_min_messages = warning;
DO $$
DECLARE t0 timestamptz; ms float8[] := '{}';
BEGIN
  FOR k IN 1..3 LOOP
    t0 := clock_timestamp();
    BEGIN
      INSERT INTO "Ride" (id, "driverId", "originName", "originLat", "originLng", "destName", "destLat",
                          "destLng", price, "availableSeats", "startTime", status, "createdAt", "updatedAt")
      SELECT id || '-w', "driverId", "originName", "originLat", "originLng", "destName", "destLat",
             "destLng", price, "availableSeats", "startTime", status, "createdAt", "updatedAt"
      FROM "Ride" WHERE status = 'OPEN' LIMIT 100000;
      RAISE EXCEPTION USING ERRCODE = 'P0004';  -- undoes the insert
    EXCEPTION WHEN assert_failure THEN NULL;
    END;
    ms := ms || extract(epoch FROM clock_timestamp() - t0)::float8 * 1000;
  END LOOP;
  PERFORM set_config('bench.insert_ms',
    (SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY m)::numeric)::text FROM unnest(ms) m), false);
END $$;
SELECT current_setting('bench.insert_ms');
SQL
  pg_psql -d "$1" -c 'VACUUM "Ride"' >/dev/null
}

table_rows=""
plans=""
for n in $sizes; do
  log "== index designs over $n open rides"
  seed_database "$n" 0
  db=velmor_$n
  trips_file=$work/trips-$n.txt
  design_trips "$db"
  wait_idle
  base_insert_ms=$(insert_ms "$db")
  log "inserting 100000 open rides without a nearby index: $base_insert_ms ms"
  table_rows+="| $(size_label "$n") | none: the schema's own indexes (primary key; status, start time) | | | | | | | | | | | | $base_insert_ms ms |"$'\n'
  for d in "${designs[@]}"; do
    log "-- $d: ${title[$d]}"
    pg_psql -d "$db" -c 'SET client_min_messages = warning' -c 'DROP INDEX IF EXISTS design_idx, "Ride_nearby_idx"' >/dev/null
    t0=$(date +%s.%N)
    if [[ $d == C-spgist ]]; then
      # The deployment's file, built the plain way like the others (no CONCURRENTLY).
      sed 's/CREATE INDEX CONCURRENTLY IF NOT EXISTS/CREATE INDEX/' "$root/db/nearby-index.sql" >"$work/nearby-index-plain.sql"
      grep -q '^CREATE INDEX "Ride_nearby_idx"' "$work/nearby-index-plain.sql" || die "db/nearby-index.sql has another shape"
      remember_command "index-$d" psql -d "$db" -f "$work/nearby-index-plain.sql"
      pg_psql -d "$db" <"$work/nearby-index-plain.sql" >/dev/null # stdin: see design_trips
      index_name=Ride_nearby_idx
    else
      remember_command "index-$d" psql -d "$db" -c "${index_sql[$d]}"
      pg_psql -d "$db" -c "${index_sql[$d]}" >/dev/null
      index_name=design_idx
    fi
    build_s=$(elapsed "$t0" "$(date +%s.%N)")
    pg_psql -d "$db" -c 'ANALYZE "Ride"' >/dev/null
    size_mb=$(pg_psql -d "$db" -tA -c "SELECT round(pg_relation_size('\"$index_name\"') / 1048576.0, 1)")
    # Each statement runs as its user would send it: A and B as PostgreSQL plans them by default
    # (the form a team reaches for), C as the service does, without parallel workers (a row limit
    # on Execute; starting a worker costs more than such a search).
    if [[ $d == C-spgist ]]; then export PGOPTIONS="-c max_parallel_workers_per_gather=0"; else unset PGOPTIONS; fi
    design_script "$d"
    explain_design "$d" "$db"
    read -r entries index_blocks heap_blocks buffers rows explain_ms <<<"$(plan_figures "$d" "$db" "$index_name")"
    plans+=$'\n'"$d ($n open rides): $(typical_plan "$d" "$db")"$'\n'
    wait_idle
    pgbench_run "warm-$d" "$n" pgbench 32 1 96 "$db" "$d" "warm-up"
    # As bench/run.sh's PostGIS runs: long enough for every client to be past its first statements.
    run_s=$(awk -v s="$seconds" -v w="$pgbench_seconds_last" 'BEGIN { t = int(2 * w + 0.999); print (t > s ? t : s) }')
    wait_idle
    pgbench_steady_run "design-$d" "$n" pgbench 1 1 "$seconds" "$db" "$d"
    read -r p50 p99 <<<"$(awk -F'\t' -v k="design-$d" -v n="$n" '$1 == k && $2 == n && $4 == 1 { print $9, $10 }' "$work/results.tsv")"
    wait_idle
    pgbench_steady_run "design-$d" "$n" pgbench 32 1 "$run_s" "$db" "$d"
    tps32=$pgbench_tps_last
    wait_idle
    write_ms=$(insert_ms "$db")
    table_rows+="| $(size_label "$n") | ${title[$d]} | $build_s s | $size_mb MB | $entries | $index_blocks | $heap_blocks | $buffers | $rows | $explain_ms | $p50 | $p99 | $(printf '%.1f' "$tps32") | $write_ms ms |"$'\n'
    log "$d: build $build_s s, $size_mb MB; median per trip: $entries index entries, $index_blocks index blocks, $heap_blocks heap blocks, $buffers buffers, $rows rows; pgbench: p50 $p50 ms, p99 $p99 ms at 1 client, $tps32 statements/s at 32; inserting 100000 open rides: $write_ms ms"
  done
  pg_psql -d "$db" -c 'SET client_min_messages = warning' -c 'DROP INDEX IF EXISTS design_idx' >/dev/null
  drop_database "$n"
done

header='| open rides | design | build | size | index entries | index blocks | heap blocks | buffers | rows | EXPLAIN ANALYZE ms | p50 ms, 1 client | p99 ms, 1 client | statements/s, 32 clients | insert 100,000 open rides |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|'
echo
echo "$header"
printf '%s' "$table_rows"
echo "$plans"

if ((write_docs)); then
  section=$work/index-designs-section.md
  {
    echo "<!-- begin index-designs -->"
    echo "## Index designs"
    echo
    echo "Measured on $started_at with \`$BENCH_INVOCATION\` ($(($(date +%s) - run_start)) s; load"
    echo "average $(load1) at the end; the machine is shared). The same data as above (bench/seed.sql and the"
    echo "geography columns of bench/postgis.sql); each index built alone by a plain CREATE INDEX"
    echo "(maintenance_work_mem 64 MB, the default), the others dropped, the table analysed after it."
    echo "A and B run as PostgreSQL plans them by default; C as the service sends it, without parallel"
    echo "workers (max_parallel_workers_per_gather 0 here, a row limit on Execute in the service)."
    echo "Per trip, medians over the first 50 trips of EXPLAIN (ANALYZE, BUFFERS) of the prepared"
    echo "statement: index entries are the rows the index scan handed on (a bitmap index scan's"
    echo "matches; for a plain index scan, its rows and those its filter removed), index blocks the"
    echo "bitmap index scan's buffers, heap blocks the bitmap heap scan's, buffers all the plan's"
    echo "(shared, hit or read), rows what the statement returns. pgbench runs each statement"
    echo "prepared for $seconds s at 1 client and at 32 (longer where 96 warm-up statements at 32 clients"
    echo "took more than half of that: twice their time), each transaction drawing a trip of the"
    echo "benchmark's list at random and looking up its parameters first (bench_design_trip), each"
    echo "client's first transaction left out (pgbench_steady_run in bench/lib.sh). The last column"
    echo "is what the index costs writers: 100,000 copies of open rides inserted by one statement and"
    echo "rolled back, median of three, against the row \"none\" (the PostGIS columns, computed on"
    echo "every insert, are in all rows alike)."
    echo
    echo "A and B are written for this comparison (bench/index-designs.sh): the candidate statement"
    echo "with a box around each end's 3000 m ball in the unit vectors' space (B: both ends in one"
    echo "6-D box; A: the origin's 3-D box) and the service's cap test on both ends. Whether they keep"
    echo "exactly the service's matches is not checked here; their rows per trip are shown. The"
    echo "PostGIS form measures 3000 m on the spheroid, so its rows differ slightly."
    echo
    echo "$header"
    printf '%s' "$table_rows"
    echo
    echo "The plan of the trip with the median buffer count, per design:"
    echo
    echo '```'
    echo "${plans#$'\n'}"
    echo '```'
    echo "<!-- end index-designs -->"
  } >"$section"
  set_doc_section "$root/docs/benchmarks.md" index-designs "$section"
  log "wrote the section Index designs of docs/benchmarks.md"
fi
log "done in $(($(date +%s) - run_start)) s"
