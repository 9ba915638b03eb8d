#!/usr/bin/env bash
# Runs every test of a build and prints a short report. While the tests run: a line when a
# test fails, a line when a test binary (a ctest label) is through, and every 30 seconds the
# binaries still running with their counts and the tests running longest, so that a test
# that hangs names itself before its time limit ends it. At the end: every failure in full,
# every skipped test with its reason, then one line per test binary (ctest's label summary)
# and the total. A test without a time limit (TIMEOUT) fails the run before anything runs.
# The whole log stays in BUILD_DIR/Testing/tests.log. Usage: scripts/run-tests.sh BUILD_DIR
# [JOBS] (the environment, e.g. ASAN_OPTIONS, is passed on to the tests).
set -uo pipefail

build=$1
jobs=${2:-$(nproc)}
mkdir -p "$build/Testing"
log=$build/Testing/tests.log
HEARTBEAT=${RUN_TESTS_HEARTBEAT:-30}

command -v jq >/dev/null || { echo "run-tests: jq is missing (scripts/install-deps.sh)" >&2; exit 1; }

# Every test with its binary (its first label) and its time limit, one a line.
tests=$(ctest --test-dir "$build" --show-only=json-v1 | jq -r '
    .tests[] | (.properties // []) as $p
    | [.name,
       ([$p[] | select(.name == "LABELS") | .value[]] | first // "(no label)"),
       ([$p[] | select(.name == "TIMEOUT") | .value | tostring] | first // "")]
    | @tsv') || { echo "run-tests: cannot list the tests of $build" >&2; exit 1; }
if [ -z "$tests" ]; then
    echo "run-tests: $build has no tests" >&2
    exit 1
fi
unlimited=$(awk -F'\t' '$3 == "" || $3 + 0 <= 0 { print "  " $1 }' <<<"$tests")
if [ -n "$unlimited" ]; then
    echo "run-tests: tests without a time limit (set TIMEOUT, see TOLVEX_TEST_TIMEOUT):" >&2
    echo "$unlimited" >&2
    exit 1
fi

declare -A binaryOf total finished begun started
while IFS=$'\t' read -r name label _; do
    binaryOf[$name]=$label
    total[$label]=$((${total[$label]:-0} + 1))
done <<<"$tests"

# Follows ctest's output as it comes (tee keeps all of it in the log).
progress() {
    local line name label verdict now last=0 count=0 all=${#binaryOf[@]}
    local start_re='^ +Start +[0-9]+: (.*)$'
    local done_re='^ *[0-9]+/[0-9]+ Test +#[0-9]+: ([^ ]+) [ .]*(.*)$'
    SECONDS=0
    while :; do
        if IFS= read -r -t 5 line; then
            if [[ $line =~ $start_re ]]; then
                name=${BASH_REMATCH[1]}
                started[$name]=$SECONDS
                begun[${binaryOf[$name]:-(no label)}]=1
            elif [[ $line =~ $done_re ]]; then
                name=${BASH_REMATCH[1]}
                verdict=${BASH_REMATCH[2]}
                label=${binaryOf[$name]:-(no label)}
                unset "started[$name]"
                count=$((count + 1))
                finished[$label]=$((${finished[$label]:-0} + 1))
                if [[ $verdict != Passed* && $verdict != *Skipped* ]]; then
                    printf '[%4d s] %s: %s: %s\n' "$SECONDS" "$label" "$name" "${verdict//\*/}"
                fi
                if [ "${finished[$label]}" -eq "${total[$label]:-0}" ]; then
                    printf '[%4d s] %s: all %d done (%d/%d)\n' "$SECONDS" "$label" \
                        "${total[$label]}" "$count" "$all"
                fi
            fi
        elif [ $? -le 128 ]; then
            break  # the end of ctest's output
        fi
        now=$SECONDS
        if [ $((now - last)) -ge "$HEARTBEAT" ]; then
            last=$now
            local running="" longest="" t
            for label in "${!begun[@]}"; do
                if [ "${finished[$label]:-0}" -lt "${total[$label]:-0}" ]; then
                    running+=" $label ${finished[$label]:-0}/${total[$label]},"
                fi
            done
            for t in "${!started[@]}"; do
                if [ $((now - started[$t])) -ge "$HEARTBEAT" ]; then
                    longest+=" $t ($((now - started[$t])) s),"
                fi
            done
            printf '[%4d s] %d/%d done;%s' "$now" "$count" "$all" "${running%,}"
            [ -n "$longest" ] && printf '; running long:%s' "${longest%,}"
            printf '\n'
        fi
    done
}

ctest --test-dir "$build" -j "$jobs" --output-on-failure 2>&1 | tee "$log" | progress
status=${PIPESTATUS[0]}

# A failed test's block: its result line and the output ctest prints behind it, up to the
# next result or start line.
awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ {
        printing = ($0 ~ /\*\*\*|Failed|Timeout|Exception|Not Run/ && $0 !~ /Passed|Skipped/)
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

# Each skipped test and the reason it gave (from ctest's record of every test's output).
if [ -f "$build/Testing/Temporary/LastTest.log" ]; then
    awk '
        /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); reason = "" }
        /: Skipped$/ { getline reason }
        /^Test Skipped\.|^\[  SKIPPED \] / && name != "" && !(name in shown) {
            shown[name] = 1
            print "---- skipped: " name (reason != "" ? ": " reason : "")
        }
    ' "$build/Testing/Temporary/LastTest.log"
fi

# ctest's closing lines: the total, the time per label (one per test binary) and the names
# of the failed tests.
sed -n '/% tests passed/,$p' "$log" | sed 's/  *$//'
if [ "$status" -ne 0 ] && ! grep -q '% tests passed' "$log"; then
    tail -n 20 "$log"
fi
exit "$status"
