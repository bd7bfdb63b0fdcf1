#!/usr/bin/env bash
# Runs ctest in an existing build directory against one throwaway PostgreSQL 15 cluster, with the
# environment scripts/test.sh gives the suites, and nothing else: no build, no other stage. For
# repeating a few tests, for instance under ThreadSanitizer:
#   scripts/ctest-cluster.sh build-tsan --repeat until-fail:30 -R 'Pool|Shutdown'
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:?usage: ctest-cluster.sh BUILD_DIR [ctest args...]}
shift
start_cluster 55432
export TEST_DATABASE_URL="postgresql://velmor:velmor-test-pw@127.0.0.1:$PG_PORT/postgres?sslmode=disable"
export TEST_PG_PORT=$PG_PORT TEST_PG_DIR=$PG_DIR
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure "$@"
