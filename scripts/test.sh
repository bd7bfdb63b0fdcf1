#!/usr/bin/env bash
# Runs every test suite -- unit, database (against one throwaway PostgreSQL 15 cluster on loopback,
# removed afterwards, also on failure) and end-to-end (the built service binary) -- in a release
# build, again under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer
# (the match-search tests each time also over TLS and in the nearby search mode), then runs every
# fuzz target for a bounded time.
#   VELMOR_TEST_STAGES="release asan tsan fuzz"   the stages to run (default: all of them)
#   VELMOR_FUZZ_SECONDS=30                        time per fuzz target
# Extra arguments go to ctest (for example -R Pool).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stages=${VELMOR_TEST_STAGES:-release asan tsan fuzz}
"$root/scripts/install-deps.sh"

start_cluster 55432
# In the clear: the service then reads rows from the socket itself. The search suite runs once
# more over TLS, where rows come through libpq.
plain_url="postgresql://velmor:velmor-test-pw@127.0.0.1:$PG_PORT/postgres?sslmode=disable"
export TEST_DATABASE_URL=$plain_url
export TEST_PG_PORT=$PG_PORT TEST_PG_DIR=$PG_DIR

run_suite() {  # run_suite NAME BUILD_DIR [cmake args...]
  local name=$1 dir=$2; shift 2
  echo "== $name: building"
  build_service "$dir" "$@"
  echo "== $name: testing"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "${ctest_args[@]}"
  local searches='^(Search|AllShapes|ExactColumns|PriceColumns)'
  echo "== $name: search tests over TLS"
  TEST_DATABASE_URL="${plain_url%sslmode=disable}sslmode=require" \
    ctest --test-dir "$dir" --output-on-failure -R "$searches"
  echo "== $name: search tests in the nearby mode, without and with the ride index"
  VELMOR_TEST_SEARCH=nearby ctest --test-dir "$dir" --output-on-failure -R "$searches"
  VELMOR_TEST_SEARCH=nearby-indexed ctest --test-dir "$dir" --output-on-failure -R "$searches"
}

ctest_args=("$@")
for stage in $stages; do
  case "$stage" in
    release) run_suite release "${BUILD_DIR:-$root/build}" ;;
    asan)
      ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "address+undefined sanitizers" "$root/build-asan" -DVELMOR_SANITIZE=address,undefined ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp \
        run_suite "thread sanitizer" "$root/build-tsan" -DVELMOR_SANITIZE=thread ;;
    fuzz) "$root/scripts/fuzz.sh" "${VELMOR_FUZZ_SECONDS:-30}" ;;
    *) echo "test.sh: unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "== all stages passed: $stages"
