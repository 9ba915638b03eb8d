#!/usr/bin/env bash
# Checks the arrows between the folders of the tree:
# - Outside host/ and the host's own tests (tests/host/), no source includes a header of
#   host/posix/ or host/x11/. The one exception is the test kit (tests/support/), which may
#   include host/posix/testing.h alone: it hands the host's test hooks to every other test,
#   fuzz target and benchmark.
# - Each library's folder includes only the folders below it (the table `allowed`), so the
#   stub's libraries (foundation, host, archive, bzip2) never reach the tools' code, and
#   the tools (tools/) reach nothing of the host: they read and write native files.
set -euo pipefail
cd "$(dirname "$0")/.."

# The project folders each library folder may include besides its own.
declare -A allowed=(
    [foundation]=""
    [workpool]=""
    [bzip2]="foundation workpool"
    [archive]="bzip2 foundation host"
    [disk]="archive archive_tools foundation host"
    [archive_tools]="archive bzip2 disk foundation host workpool"
    [launcher]="archive foundation host"
    [tools]="archive archive_tools bzip2 disk foundation workpool tools"
)
projectFolders="foundation host workpool bzip2 archive disk archive_tools launcher tools tests"

posix='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?host/(posix|x11)/'
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"/]+)/'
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
        host/* | tests/host/*) ;;
        *)
            while IFS= read -r hit; do
                if [[ "$file" == tests/support/* && "$hit" =~ [\<\"]host/posix/testing\.h[\>\"] ]]; then
                    continue
                fi
                echo "$file:$hit: host/posix/ and host/x11/ are the host's own; use host/os2.h," \
                    "host/crt.h, host/native.h, host/services.h or the test kit" \
                    "(tests/support/host_kit.h)" >&2
                status=1
            done < <(grep -nE "$posix" "$file" || true)
            ;;
    esac
    folder=${file%%/*}
    [ -n "${allowed[$folder]+set}" ] || continue
    while IFS= read -r hit; do
        [[ "${hit#*:}" =~ $quoted ]] || continue
        target=${BASH_REMATCH[1]}
        [ "$target" = "$folder" ] && continue
        [[ " $projectFolders " == *" $target "* ]] || continue
        [[ " ${allowed[$folder]} " == *" $target "* ]] && continue
        echo "$file:$hit: $folder/ does not include $target/ (allowed: ${allowed[$folder]:-none})" >&2
        status=1
    done < <(grep -nE "$quoted" "$file" || true)
done <<<"$sources"

if [ "$status" -ne 0 ]; then
    echo "check-includes: failed (see ARCHITECTURE.md, \"The arrows\")" >&2
    exit 1
fi
echo "check-includes: ok ($count files)"
