#!/usr/bin/env bash
# Prints the repository's files with the given extensions (e.g. cpp h), one a line, relative
# to its top: in a git checkout the tracked and untracked files git does not ignore, else
# (an exported tree, or no git) every such file below the top but the builds. Fails, saying
# why, when it cannot list them or finds none: a check over no files checks nothing.
# Usage: scripts/list-sources.sh EXT...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || { echo "usage: $0 EXT..." >&2; exit 2; }

top=$(pwd -P)
listed=""
if command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    patterns=()
    for ext in "$@"; do
        patterns+=("*.$ext")
    done
    listed=$(git ls-files -co --exclude-standard -- "${patterns[@]}") || {
        echo "list-sources: git ls-files failed in $top" >&2
        exit 1
    }
else
    # The builds and caches that .gitignore names.
    names=()
    for ext in "$@"; do
        names+=(${names[@]:+-o} -name "*.$ext")
    done
    listed=$(find . \( -path ./.git -o -path ./build -o -path './build-*' -o -path ./.cache \) \
        -prune -o -type f \( "${names[@]}" \) -print | sed 's|^\./||' | LC_ALL=C sort) || {
        echo "list-sources: cannot list the files below $top" >&2
        exit 1
    }
fi
# Listed but deleted in the work tree: nothing to check.
files=()
while IFS= read -r file; do
    [ -f "$file" ] && files+=("$file")
done <<<"$listed"
if [ ${#files[@]} -eq 0 ]; then
    echo "list-sources: no *.{$(IFS=,; echo "$*")} files found below $top" >&2
    exit 1
fi
printf '%s\n' "${files[@]}"
