#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a while: scripts/run-fuzzers.sh BUILD SECONDS
# Each target starts from its committed inputs and its generated seeds; a crash, leak or
# sanitizer report stops the run with the input saved under BUILD/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
seconds=${2:-60}

shopt -s nullglob
targets=()
for bin in "$build"/fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$bin")
done
if [ ${#targets[@]} -eq 0 ]; then
    # A build without them (a renamed target, fuzzing switched off) must not pass unfuzzed.
    echo "run-fuzzers: no fuzz targets in $build/fuzz (configure with -DTOLVEX_FUZZ=ON)" >&2
    exit 1
fi

mkdir -p "$build/fuzz-artifacts"
for bin in "${targets[@]}"; do
    name=$(basename "$bin")
    stem=${name%_fuzz}
    work="$build/fuzz-work/$name"
    mkdir -p "$work"
    inputs=("fuzz/corpus/$name" "$build/fuzz/seeds/$name")
    if [ -x "$build/fuzz/${stem}_seeds" ]; then
        "$build/fuzz/${stem}_seeds" "$build/fuzz/seeds/$name" >/dev/null
    fi
    existing=()
    for dir in "${inputs[@]}"; do [ -d "$dir" ] && existing+=("$dir"); done
    echo "== fuzzing $name for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "${existing[@]}" \
        2>"$build/fuzz-work/$name.log" || {
        tail -40 "$build/fuzz-work/$name.log" >&2
        echo "run-fuzzers: $name failed; input saved in $build/fuzz-artifacts/" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-work/$name.log" \
        | sed "s/^/   /" || true
done
