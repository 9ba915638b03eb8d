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
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/format-check.$$; then
    sed -n '1,40p' /tmp/format-check.$$ >&2
    rm -f /tmp/format-check.$$
    echo "check-format: sources differ from .clang-format; run 'make format'" >&2
    exit 1
fi
rm -f /tmp/format-check.$$
echo "check-format: ok (${#files[@]} files)"
