#!/usr/bin/env bash
# The README's shell examples run as written: the blocks of its tvx section and the host
# example that continues from them, one after the other in one shell that stops at the first
# failure, on this build. `make build` in them stands for the build under test, which is
# made already; "$repo" is a directory whose build/ is this build and whose demo/ is the
# source's. Usage: check_readme.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-readme.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/repo" "$work/tmp"
ln -s "$build" "$work/repo/build"
ln -s "$source_dir/demo" "$work/repo/demo"

# The ```sh blocks of the sections that the examples run through.
awk '
    /^## / { section = ($0 ~ /^## Making a self-extracting file with `tvx`/ ||
                        $0 ~ /^## The host.s settings/) }
    section && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { inside = 0; next }
    inside { print }
' "$source_dir/README.md" >"$work/examples.sh"
grep -q 'tvx create' "$work/examples.sh" || { echo "check_readme: no tvx examples found" >&2; exit 1; }

cd "$work/repo"
status=0
TMPDIR=$work/tmp bash -euo pipefail -c '
    make() {
        [ "$*" = build ] || { echo "check_readme: the examples run make $*" >&2; return 1; }
    }
    set -x
    source "$1"
' _ "$work/examples.sh" >"$work/out.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    echo "check_readme: FAILED: a README example failed (exit status $status):" >&2
    tail -n 25 "$work/out.log" >&2
    exit 1
fi
[ -z "${CHECK_README_SHOW:-}" ] || cat "$work/out.log"
echo "check_readme: every README example ran"
