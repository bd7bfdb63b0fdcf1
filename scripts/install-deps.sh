#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent and quiet on success.
#   scripts/install-deps.sh           build, tests (chromium for the browser test), the demo (and
#                                     the sanitizer and fuzz runs)
#   scripts/install-deps.sh --bench   also the benchmark tools (wrk, nginx, gnuplot, perf) and
#                                     PostGIS, the benchmark's third reference
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libpq-dev libgtest-dev prometheus-cpp-dev prometheus
  postgresql-15 postgresql-client-15 pgbouncer
  clang-14 libclang-rt-14-dev
  curl ca-certificates openssl procps iproute2 iptables
  chromium
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light gnuplot-nox linux-perf hyperfine postgresql-15-postgis-3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo[@]}" apt-get update -qq && \
       "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: failed to install: ${missing[*]}" >&2
  exit 1
fi
