#!/usr/bin/env bash
# The size of the stub that every self-extracting file carries: the built os2stub as it is
# installed (stripped, built for size), its sections as `size` counts them, and the
# debugging information kept beside it. Target: the file at most 200 KiB with the x11
# display in it. Run by scripts/run-benchmarks.sh with BUILD set to the build directory.
set -euo pipefail
build=$(cd "${BUILD:-build}" && pwd)
stub=$build/os2stub
[ -x "$stub" ] || { echo "stub_size: $stub is missing; build first" >&2; exit 1; }

size "$stub"
bytes=$(stat -c %s "$stub")
debug=$([ -f "$stub.debug" ] && stat -c %s "$stub.debug" || echo 0)
echo "  os2stub: $bytes bytes on disk; its debugging information beside it: $debug bytes"
echo "Comparisons"
kib=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1024 }')
met=$(awk -v b="$bytes" 'BEGIN { print b <= 204800 ? "met" : "NOT MET" }')
printf '  %-58s %8s   target <= %-6s %s\n' "os2stub file size, KiB (stripped, x11 display in)" "$kib" "200" "$met"
