#!/usr/bin/env bash
# Builds the service, starts a throwaway PostgreSQL on loopback with the wider system's tables and
# a few sample rides, runs the service against it, shows a health probe and a match search, and
# stops everything it started.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
build_service "$build"

start_cluster 55432
"$root/scripts/pg-cluster.sh" psql "$PG_DIR" -d postgres -c "CREATE DATABASE velmor" >/dev/null
"$root/scripts/pg-cluster.sh" psql "$PG_DIR" -d velmor -f "$root/db/schema.sql" \
  -f "$root/db/sample-rides.sql" >/dev/null

logs=$(mktemp -d)
DATABASE_URL="postgresql://velmor:velmor-test-pw@127.0.0.1:$PG_PORT/velmor?schema=public" \
  "$build/velmor-zarn-core" >"$logs/requests.log" 2>"$logs/service.log" &
service=$!
cleanup() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -rf "$logs"
  stop_cluster
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -fs http://127.0.0.1:5000/health >/dev/null 2>&1 && break
  kill -0 "$service" 2>/dev/null || { cat "$logs/service.log" >&2; exit 1; }
  sleep 0.1
done

url="http://127.0.0.1:5000/matching/find?originLat=52.5200&originLng=13.4100&destLat=52.5100&destLng=13.3800"
echo "== GET /health"
curl -s http://127.0.0.1:5000/health
echo
echo
echo "== GET ${url#http://127.0.0.1:5000}"
curl -s "$url"
echo
echo "== service log"
cat "$logs/service.log"
echo "== request log"
cat "$logs/requests.log"
