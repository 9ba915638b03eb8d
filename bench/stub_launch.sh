#!/usr/bin/env bash
# The built stub as a user meets it, beside bzip2 in the same run:
#  1. a self-extracting file whose installer pack holds 32 MiB in its five files (text and
#     incompressible bytes, bzip2): the time from the stub's start to its installer's
#     session, against `bzip2 -dc` of the very same streams into files; target ratio <= 1.1;
#  2. the stub's processor time while its installer runs for two seconds; target < 10 ms.
# Run by scripts/run-benchmarks.sh with BUILD set to the build directory.
set -euo pipefail
build=$(cd "${BUILD:-build}" && pwd)
tool=$build/bench/stub_bench_tool
runner=$build/bench/stub_bench_runner
for f in "$build/os2stub" "$build/tvx" "$tool" "$runner"; do
    [ -x "$f" ] || { echo "stub_launch: $f is missing; build first" >&2; exit 1; }
done
command -v bzip2 >/dev/null || { echo "stub_launch: bzip2 is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/app" "$work/streams" "$work/start"
echo "The application." >"$work/app/README.TXT"
"$tool" files "$work/big" 32
"$tool" files "$work/small" 0
# bzip2 for every file, so that each member is a stream that bzip2 -dc can decode (below).
"$build/tvx" create "$work/start/launch.exe" --stub "$build/os2stub" --method bzip2 \
    --pack 30000="$work/big" --pack 1="$work/app" >/dev/null
"$build/tvx" create "$work/start/idle.exe" --stub "$build/os2stub" --method bzip2 \
    --pack 30000="$work/small" --pack 1="$work/app" >/dev/null

# bzip2 -dc decodes the very streams the stub decodes, cut out of the file, so that both
# do the same work.
"$tool" cut-streams "$work/start/launch.exe" "$work/streams" "$work/big"/*

echo "Comparisons"
"$tool" launch "$work/start/launch.exe" "$work/streams" "$work" "$runner" 7
"$tool" idle "$work/start/idle.exe" "$work" "$runner" 3
