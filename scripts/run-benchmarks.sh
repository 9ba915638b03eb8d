#!/usr/bin/env bash
# Runs every benchmark program of the plain build, then each comparison script in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

shopt -s nullglob
status=0
for bin in "$build"/bench/*_bench; do
    echo "== $(basename "$bin")"
    "$bin" --benchmark_counters_tabular=true || status=1
done
for script in bench/*.sh; do
    echo "== $(basename "$script")"
    BUILD="$build" "$script" || status=1
done
exit $status
