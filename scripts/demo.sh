#!/usr/bin/env bash
# make demo: builds self-extracting files from demo/ with the built os2stub and tvx and runs
# them as a user would, each run in a private world of fresh temporary directories (drive
# D:, TMP, profile, queue names) that is removed at the end, also on failure. The user's
# own profile and temporary directory are never used. Both scenarios run once with the
# console display and once with the x11 display on a private X server (Xvfb), whose
# screenshots are saved in BUILD_DIR/demo/. Usage: scripts/demo.sh [BUILD_DIR]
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
for tool in Xvfb xwininfo xdotool import; do
    if ! command -v "$tool" >/dev/null; then
        echo "demo: $tool is missing; run scripts/install-deps.sh (or make demo)" >&2
        exit 1
    fi
done
shots=$build/demo

root=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-demo.XXXXXX")
xserver=
stubpid=
cleanup() {
    if [ -n "$stubpid" ]; then
        kill -KILL "$stubpid" 2>/dev/null || true
    fi
    if [ -n "$xserver" ]; then
        kill "$xserver" 2>/dev/null || true
        wait "$xserver" 2>/dev/null || true
    fi
    rm -rf -- "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The host names files by their real path, so the drive map must use it too.
root=$(cd "$root" && pwd -P)

fail() {
    if [ -n "${xworld:-}" ] && [ -s "$xworld/log" ]; then
        show_log "$xworld" >&2
    fi
    echo "demo: FAILED: $*" >&2
    exit 1
}

# A fresh world below $root/$1, mapped as drive D:: D:\TMP (the stub unpacks into a private
# run directory inside it), an empty profile directory, a private queue directory, and the
# start directory $2.
make_world() {
    local world=$root/$1
    mkdir -p "$world/TMP" "$world/PROFILE" "$world/RUN" "$world/$2"
    chmod 700 "$world" "$world/TMP" "$world/RUN"
    printf '%s\n' "$world"
}

# The demo's settings for world $1 with display $2 (console or x11), in $settings.
set_settings() {
    local world=$1
    settings=(PATH="$PATH" HOME="$world" OS2_DRIVE_D="$world" 'TMP=D:\TMP'
              USER_INI="$world/PROFILE/OS2.INI" OS2_PM="$2"
              OS2_SESSION_RUNNER="$runner" XDG_RUNTIME_DIR="$world/RUN" DEMO_TVX="$tvx")
    if [ "$2" = x11 ]; then
        settings+=(DISPLAY="$xdisplay")
    fi
    local name
    for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        if [ -n "${!name+set}" ]; then
            settings+=("$name=${!name}")
        fi
    done
}

show_log() {
    fold -s -w 96 "$1/log" | sed 's/ *$//; s/^/    | /'
}

# Runs D:\$2\$3 of world $1 from its start directory with the demo's settings; its standard
# output and error go to $world/log; sets $status.
run_stub() {
    local world=$1
    set_settings "$world" console
    status=0
    (cd "$world/$2" && timeout 60 env -i "${settings[@]}" "./$3") >"$world/log" 2>&1 || status=$?
    show_log "$world"
}

# Starts D:\$2\$3 of world $1 like run_stub, on the demo's X display, without waiting for it;
# sets $stubpid. finish_stub waits for it and sets $status; its output is the same as on the
# console, less the windows, and is shown only when something is wrong.
start_stub_on_x() {
    local world=$1
    set_settings "$world" x11
    (cd "$world/$2" && exec timeout 60 env -i "${settings[@]}" "./$3") >"$world/log" 2>&1 &
    stubpid=$!
}

finish_stub() {
    status=0
    wait "$stubpid" || status=$?
    stubpid=
}

# The xwininfo line of the window named $1 on the demo's X display, waiting up to 20 seconds
# for it; fails when none appears.
find_window() {
    local deadline=$((SECONDS + 20)) line
    while [ $SECONDS -lt $deadline ]; do
        line=$(DISPLAY=$xdisplay xwininfo -root -children 2>/dev/null |
               grep -F -- "\"$1\":" | head -n 1) || true
        if [ -n "$line" ]; then
            printf '%s\n' "$line"
            return 0
        fi
        sleep 0.02
    done
    return 1
}

# Saves the window of xwininfo line $1, with a margin of the desktop around it, as PNG $2.
screenshot() {
    local geometry m=24
    geometry=$(grep -oE '[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+' <<<"$1" | head -n 1)
    [[ $geometry =~ ^([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+)$ ]] || fail "no geometry in: $1"
    local w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]} x=${BASH_REMATCH[3]} y=${BASH_REMATCH[4]}
    DISPLAY=$xdisplay import -window root -crop "$((w + 2 * m))x$((h + 2 * m))+$((x - m))+$((y - m))" \
        +repage "$2" || fail "could not take the screenshot $2"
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
echo "   Tolvex: the stub unpacks its installer into a private directory in D:\\TMP, starts it"
echo "   and waits for it."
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

# The same two runs with the x11 display, on a private X server of 1024x768 that picks a
# free display number itself and says which once it is ready.
echo "3. Both again with OS2_PM=x11 on a private X server (Xvfb), as on a desktop."
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$root/xdisplay" \
    >/dev/null 2>&1 &
xserver=$!
for _ in $(seq 200); do
    [ -s "$root/xdisplay" ] && break
    sleep 0.05
done
[ -s "$root/xdisplay" ] || fail "Xvfb did not start"
xdisplay=:$(head -n 1 "$root/xdisplay")
mkdir -p "$shots"

# A real installer pack is megabytes; this one's help file is made as large, so that the
# wait window stays up for a moment.
three=$(make_world three SETUP)
xworld=$three
mkdir -p "$root/big"
cp "$root/installer/"* "$root/big/"
head -c 6000000 /dev/urandom | base64 -w 76 >"$root/big/tolvex.hlp"
"$tvx" create "$three/SETUP/DEMO.EXE" --stub "$stub" --script "$here/demo/install_script.txt" \
    --pack 30000="$root/big" --pack 1="$here/demo/app" >/dev/null
start_stub_on_x "$three" SETUP DEMO.EXE
wait_line=$(find_window "Please wait while Tolvex unpacks itself...") ||
    fail "no wait window appeared"
# Held still for the picture: the window is complete from its first moment on the screen.
kill -STOP "$stubpid"
screenshot "$wait_line" "$shots/wait-window.png"
kill -CONT "$stubpid"
finish_stub "$three"
[ "$status" -eq 0 ] || fail "DEMO.EXE on X ended with status $status, not 0"
expect_line "$three" '[installer] started as tolvex.exe -I -S D:\SETUP\DEMO.EXE'
expect_clean_tmp "$three"
echo "   DEMO.EXE showed its wait window on the X display while it unpacked, then went on:"
echo "   exit status 0, D:\\TMP clean. Screenshot: $shots/wait-window.png"

four=$(make_world four PLAIN)
xworld=$four
cp "$two/PLAIN/NOINST.EXE" "$four/PLAIN/"
start_stub_on_x "$four" PLAIN NOINST.EXE
box_line=$(find_window "Tolvex: Error") || fail "no message box appeared"
box=$(awk '{print $1}' <<<"$box_line")
for _ in $(seq 200); do
    [ "$(DISPLAY=$xdisplay xdotool getwindowfocus 2>/dev/null)" = "$((box))" ] && break
    sleep 0.05
done
screenshot "$box_line" "$shots/message-c.png"
sleep 0.3
kill -0 "$stubpid" 2>/dev/null || fail "NOINST.EXE did not wait for its message box"
DISPLAY=$xdisplay xdotool key Return
finish_stub "$four"
[ "$status" -eq 1 ] || fail "NOINST.EXE on X ended with status $status, not 1 (the box's OK)"
grep -q '^\[installer\]' "$four/log" && fail "an installer was started"
echo "   NOINST.EXE showed message C in a dialog and waited; Enter pressed its OK button:"
echo "   exit status 1. Screenshot: $shots/message-c.png"
echo
echo "Demo done; its temporary directories are removed."
