#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang++-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time starting from its committed seeds
# (fuzz/corpus/<target>/). Fails when any target crashes; the crashing input is kept.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   default 30 s, every target
# BUILD_DIR overrides the build directory (build-fuzz/).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

seconds=${1:-30}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "fuzz.sh: seconds must be a positive integer" >&2; exit 2; }
shift || true
build=${BUILD_DIR:-$root/build-fuzz}

"$root/scripts/install-deps.sh"
build_service "$build" -DVELMOR_FUZZ=ON -DVELMOR_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-14

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in "$root"/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=$(mktemp -d /tmp/velmor-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer-14 || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer

failed=()
printf '%-14s %10s %9s %7s %6s\n' target runs exec/s cov crash
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [[ -x $bin ]] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  # New inputs go to a scratch corpus; the committed seeds are only read.
  mkdir -p "$work/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  [[ -f $root/fuzz/$t.dict ]] && args+=(-dict="$root/fuzz/$t.dict")
  log="$work/$t.log"
  status=0
  "$bin" "${args[@]}" "$work/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crash=no
  if [[ $status -ne 0 ]]; then
    crash=YES
    failed+=("$t")
  fi
  printf '%-14s %10s %9s %7s %6s\n' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$crash"
  if [[ $status -ne 0 ]]; then
    echo "---- $t exited with status $status; the end of its log:" >&2
    tail -n 60 "$log" >&2
    echo "---- crashing inputs are kept in $artifacts/" >&2
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: crashes in: ${failed[*]}" >&2
  exit 1
fi
