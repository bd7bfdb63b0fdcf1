#!/usr/bin/env bash
# Runs every test suite: unit, database (against one throwaway PostgreSQL 15 cluster on
# loopback, removed afterwards, also on failure) and end-to-end (the built service binary).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$root/scripts/install-deps.sh"
build=${BUILD_DIR:-$root/build}
build_service "$build"

start_cluster 55432
export TEST_DATABASE_URL="postgresql://velmor:velmor-test-pw@127.0.0.1:$PG_PORT/postgres"
export TEST_PG_PORT=$PG_PORT TEST_PG_DIR=$PG_DIR

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
