#!/usr/bin/env bash
# Runs every test of a build and prints a short report: every failure in full, then one line
# per test binary (ctest's label summary) and the total. The whole log stays in
# BUILD_DIR/Testing/tests.log. Usage: scripts/run-tests.sh BUILD_DIR [JOBS]
# (the environment, e.g. ASAN_OPTIONS, is passed on to the tests).
set -uo pipefail

build=$1
jobs=${2:-$(nproc)}
mkdir -p "$build/Testing"
log=$build/Testing/tests.log

ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$log" 2>&1
status=$?

# A failed test's block: its result line and the output ctest prints behind it, up to the
# next result or start line.
awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ {
        printing = ($0 ~ /\*\*\*|Failed|Timeout|Exception|Not Run/ && $0 !~ /Passed/)
        if (printing) {
            line = $0
            gsub(/ \.\.\.+ */, " ", line)
            gsub(/\.{3,}/, " ", line)
            print "---- " line
        }
        next
    }
    /^ +Start +[0-9]+:/ { printing = 0; next }
    /% tests passed/ { printing = 0 }
    printing { print }
' "$log"

# ctest's closing lines: the total, the time per label (one per test binary) and the names
# of the failed tests.
sed -n '/% tests passed/,$p' "$log" | sed 's/  *$//'
if [ "$status" -ne 0 ] && ! grep -q '% tests passed' "$log"; then
    tail -n 20 "$log"
fi
exit "$status"
