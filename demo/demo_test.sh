#!/usr/bin/env bash
# The demo as CI runs it: scripts/demo.sh on BUILD_DIR must succeed, show the key lines of
# both scenarios on both displays, save its two screenshots, and leave none of its
# temporary directories behind.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: demo_test.sh BUILD_DIR}" && pwd)

# A private TMPDIR shows whether the demo removed everything it made.
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
status=0
TMPDIR=$scratch "$here/scripts/demo.sh" "$build" >"$scratch.out" 2>&1 || status=$?
out=$(cat "$scratch.out")
rm -f "$scratch.out"
printf '%s\n' "$out"

problems=()
[ "$status" -eq 0 ] || problems+=("scripts/demo.sh ended with status $status")
for line in \
    '    | Please wait while Tolvex unpacks itself...' \
    '    | [installer] started as tolvex.exe -I -S D:\SETUP\DEMO.EXE' \
    '    | [installer]   pack 30000: 5 files' \
    '    | [installer]   pack 1: 3 files' \
    '    | Tolvex: Error' \
    '    | To install this archive, you need to install Tolvex 0.9.14 or higher first.' \
    '   Exit status 0; D:\TMP is clean again: the stub deleted its installer copy.' \
    '   exit status 0, D:\TMP clean. Screenshot: '"$build"'/demo/wait-window.png' \
    '   exit status 1. Screenshot: '"$build"'/demo/message-c.png' \
    'Demo done; its temporary directories are removed.'; do
    grep -qF -- "$line" <<<"$out" || problems+=("missing: $line")
done
for png in wait-window message-c; do
    # A PNG file of some size: the signature's first bytes and more than a blank picture.
    file=$build/demo/$png.png
    if [ "$(head -c 4 "$file" 2>/dev/null | od -An -tx1 | tr -d ' ')" != 89504e47 ] ||
        [ "$(stat -c %s "$file")" -lt 1000 ]; then
        problems+=("no screenshot in $file")
    fi
done
if [ -n "$(ls -A "$scratch")" ]; then
    problems+=("left behind in TMPDIR: $(ls -A "$scratch" | tr '\n' ' ')")
fi
if [ ${#problems[@]} -gt 0 ]; then
    printf 'demo_test: %s\n' "${problems[@]}" >&2
    exit 1
fi
echo "demo_test: ok"
