#!/usr/bin/env bash
# make demo: builds self-extracting files from demo/ with the built os2stub and tvx and runs
# them as a user would, each run in a private world of fresh temporary directories (drive
# D:, TMP, profile, queue names) that is removed at the end, also on failure. The user's
# own profile and temporary directory are never used. Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
stub=$build/os2stub
tvx=$build/tvx
maker=$build/demo/make_installer_exe
runner=$here/demo/installer.sh
for tool in "$stub" "$tvx" "$maker" "$runner"; do
    if [ ! -x "$tool" ]; then
        echo "demo: $tool is missing; run 'make build' first" >&2
        exit 1
    fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-demo.XXXXXX")
trap 'rm -rf -- "$root"' EXIT
trap 'exit 130' INT TERM
# The host names files by their real path, so the drive map must use it too.
root=$(cd "$root" && pwd -P)

fail() {
    echo "demo: FAILED: $*" >&2
    exit 1
}

# A fresh world below $root/$1, mapped as drive D:: D:\TMP (mode 0700: the host starts no
# program from a directory others can write), an empty profile directory, a private queue
# directory, and the start directory $2.
make_world() {
    local world=$root/$1
    mkdir -p "$world/TMP" "$world/PROFILE" "$world/RUN" "$world/$2"
    chmod 700 "$world" "$world/TMP" "$world/RUN"
    printf '%s\n' "$world"
}

# Runs D:\$2\$3 of world $1 from its start directory with the demo's settings; its standard
# output and error go to $world/log; sets $status.
run_stub() {
    local world=$1
    local settings=(PATH="$PATH" HOME="$world" OS2_DRIVE_D="$world" 'TMP=D:\TMP'
                    USER_INI="$world/PROFILE/OS2.INI" OS2_PM=console
                    OS2_SESSION_RUNNER="$runner" XDG_RUNTIME_DIR="$world/RUN" DEMO_TVX="$tvx")
    local name
    for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        if [ -n "${!name+set}" ]; then
            settings+=("$name=${!name}")
        fi
    done
    status=0
    (cd "$world/$2" && timeout 60 env -i "${settings[@]}" "./$3") >"$world/log" 2>&1 || status=$?
    fold -s -w 96 "$world/log" | sed 's/ *$//; s/^/    | /'
}

expect_line() {
    grep -qxF -- "$2" "$1/log" || fail "the output lacks the line: $2"
}

expect_clean_tmp() {
    local left
    left=$(ls -A "$1/TMP")
    [ -z "$left" ] || fail "D:\\TMP is not clean, it still holds: $(echo $left)"
}

# The packs: the installer's five files (TOLVEX.EXE made now, an LX file of version 1.0.13)
# and the application.
mkdir -p "$root/installer"
cp "$here"/demo/installer/* "$root/installer/"
"$maker" "$root/installer/tolvex.exe" 1.0.13

echo "Tolvex self-extracting stub: demo"
echo "  D: stands for a fresh temporary directory; TMP is D:\\TMP, the profile is empty,"
echo "  OS2_PM=console writes windows and message boxes to standard error."
echo

one=$(make_world one SETUP)
"$tvx" create "$one/SETUP/DEMO.EXE" --stub "$stub" --script "$here/demo/install_script.txt" \
    --pack 30000="$root/installer" --pack 1="$here/demo/app" >/dev/null
echo "1. D:\\SETUP\\DEMO.EXE (installer pack 30000, application pack 1) on a system without"
echo "   Tolvex: the stub unpacks its installer into D:\\TMP, starts it and waits for it."
run_stub "$one" SETUP DEMO.EXE
[ "$status" -eq 0 ] || fail "DEMO.EXE ended with status $status, not 0"
expect_line "$one" "Please wait while Tolvex unpacks itself..."
expect_line "$one" '[installer] started as tolvex.exe -I -S D:\SETUP\DEMO.EXE'
grep -q '^\[installer\]   pack 30000: 5 files' "$one/log" || fail "the installer did not list pack 30000"
expect_clean_tmp "$one"
echo "   Exit status 0; D:\\TMP is clean again: the stub deleted its installer copy."
echo

two=$(make_world two PLAIN)
"$tvx" create "$two/PLAIN/NOINST.EXE" --stub "$stub" --script "$here/demo/install_script.txt" \
    --pack 1="$here/demo/app" >/dev/null
echo "2. D:\\PLAIN\\NOINST.EXE has no installer pack, no Tolvex is registered and nothing"
echo "   beside it holds one: the stub looks for a copy in vain, starts nothing and says so"
echo "   in its message box."
run_stub "$two" PLAIN NOINST.EXE
[ "$status" -eq 1 ] || fail "NOINST.EXE ended with status $status, not 1 (the box's OK)"
expect_line "$two" "Tolvex: Error"
grep -q '^To install this archive, you need to install Tolvex 0.9.14 or higher first. ' \
    "$two/log" || fail "the message box does not show the expected message"
if grep -q '^\[installer\]' "$two/log"; then
    fail "an installer was started"
fi
expect_clean_tmp "$two"
echo "   Exit status 1 (the box's OK button); nothing was started or left in D:\\TMP."
echo
echo "Demo done; its temporary directories are removed."
