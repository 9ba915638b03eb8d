#!/usr/bin/env bash
# Checks that the POSIX implementation of the host stays behind its public face: outside
# host/ and the host's own tests (tests/host/), no source includes a header of host/posix/.
# The one exception is the test kit (tests/support/), which may include host/posix/testing.h
# alone: it hands the host's test hooks to every other test, fuzz target and benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?host/posix/'
# Not from a process substitution: a listing that fails must fail the check.
sources=$(scripts/list-sources.sh c cc cpp cxx h hh hpp hxx inc ipp) || {
    echo "check-includes: cannot list the sources; nothing was checked" >&2
    exit 1
}
status=0
count=0
while IFS= read -r file; do
    count=$((count + 1))
    case "$file" in
        host/* | tests/host/*) continue ;;
    esac
    while IFS= read -r hit; do
        if [[ "$file" == tests/support/* && "$hit" =~ [\<\"]host/posix/testing\.h[\>\"] ]]; then
            continue
        fi
        echo "$file:$hit" >&2
        status=1
    done < <(grep -nE "$pattern" "$file" || true)
done <<<"$sources"

if [ "$status" -ne 0 ]; then
    echo "check-includes: host/posix/ is the host's own; use host/os2.h, host/crt.h," \
        "host/native.h, host/services.h or the test kit (tests/support/host_kit.h)" >&2
    exit 1
fi
echo "check-includes: ok ($count files)"
