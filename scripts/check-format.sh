#!/usr/bin/env bash
# Checks (or with --fix, applies) the repository's .clang-format on every C++ source.
set -euo pipefail
cd "$(dirname "$0")/.."

# Not from a process substitution: a listing that fails must fail the check.
sources=$(scripts/list-sources.sh cpp h) || {
    echo "check-format: cannot list the sources; nothing was checked" >&2
    exit 1
}
mapfile -t files <<<"$sources"

if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
# A file of our own for the report, not a guessable name in a shared /tmp.
report=$(mktemp "${TMPDIR:-/tmp}/check-format.XXXXXX")
trap 'rm -f -- "$report"' EXIT
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
    sed -n '1,40p' "$report" >&2
    echo "check-format: sources differ from .clang-format; run 'make format'" >&2
    exit 1
fi
echo "check-format: ok (${#files[@]} files)"
