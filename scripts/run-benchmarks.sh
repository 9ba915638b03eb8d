#!/usr/bin/env bash
# Runs every benchmark program of the plain build, then each comparison script in bench/.
# COMPARE_ONLY=1 skips the programs (for a quick look at a few PARTS of bench/tvx_compare.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

shopt -s nullglob
status=0
programs=("$build"/bench/*_bench)
[ -z "${COMPARE_ONLY:-}" ] || programs=()
for bin in "${programs[@]}"; do
    echo "== $(basename "$bin")"
    "$bin" --benchmark_counters_tabular=true || status=1
done
for script in bench/*.sh; do
    echo "== $(basename "$script")"
    BUILD="$build" "$script" || status=1
done
exit $status
