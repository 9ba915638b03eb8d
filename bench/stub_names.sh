#!/usr/bin/env bash
# The built stub extracting many files into one directory, beside one `bzip2 -dc` of the very
# same streams in the same run:
#  1. a flat installer pack of 2,000 files of mixed kinds from /usr: the time from the stub's
#     start to its installer's session; target ratio to bzip2 -dc <= 1.1;
#  2. packs of 1,000, 10,000 and 30,000 small files: the stub's time per file; target ratio
#     of the larger packs' to the 1,000 files' <= 1.5 (linear in the number of files).
# Run by scripts/run-benchmarks.sh with BUILD set to the build directory. RUNS (default 7)
# and CROWD (default "1000 10000 30000") choose the rounds and the pack sizes.
set -euo pipefail
build=$(cd "${BUILD:-build}" && pwd)
tool=$build/bench/stub_bench_tool
runner=$build/bench/stub_bench_runner
for f in "$build/os2stub" "$tool" "$runner"; do
    [ -x "$f" ] || { echo "stub_names: $f is missing; build first" >&2; exit 1; }
done
command -v bzip2 >/dev/null || { echo "stub_names: bzip2 is not installed" >&2; exit 1; }
runs=${RUNS:-7}
read -r -a counts <<<"${CROWD:-1000 10000 30000}"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

echo "Comparisons"
"$tool" flat "$build/os2stub" "$work" "$runner" "$runs" 2000
"$tool" crowd "$build/os2stub" "$work" "$runner" "$runs" "${counts[@]}"
