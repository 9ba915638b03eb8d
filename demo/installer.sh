#!/usr/bin/env bash
# The demo's stand-in for the Tolvex installer, started by the OS/2 host as the session
# runner (OS2_SESSION_RUNNER): installer.sh PROGRAM TAIL, where PROGRAM is the native path
# of the TOLVEX.EXE the stub started and TAIL its command line, "-I -S <archive>" with the
# archive's OS/2 path. It shows what it was given and lists that archive with tvx
# (DEMO_TVX, else build/tvx beside this directory). It installs nothing.
set -euo pipefail

program=${1:?usage: installer.sh PROGRAM TAIL}
tail=${2-}
tvx=${DEMO_TVX:-$(dirname "$0")/../build/tvx}

say() { printf '[installer] %s\n' "$*"; }

# The native path of an OS/2 path on the host's drive map: OS2_DRIVE_<L>, with C: = / when
# OS2_DRIVE_C is unset. Without a drive the path is taken as it stands.
native_path() {
    local path=$1
    if [[ $path =~ ^([A-Za-z]):(.*)$ ]]; then
        local letter=${BASH_REMATCH[1]^^} rest=${BASH_REMATCH[2]} var root
        var=OS2_DRIVE_$letter
        if [ -n "${!var+set}" ]; then
            root=${!var}
        elif [ "$letter" = C ]; then
            root=/
        else
            echo "installer.sh: drive $letter: has no mapping" >&2
            return 1
        fi
        rest=${rest//\\//}
        path=${root%/}/${rest#/}
    fi
    printf '%s\n' "$path"
}

say "started as $(basename "$program") $tail"
say "beside it: $(cd "$(dirname "$program")" && echo *)"

# The archive follows -S; everything after it is the path, blanks included.
if [[ $tail != *"-S "* ]]; then
    echo "installer.sh: no archive (-S) on the command line" >&2
    exit 2
fi
archive=${tail#*-S }
native=$(native_path "$archive")
say "archive: $archive = $native"
say "tvx list of it:"
"$tvx" list "$native" | sed 's/^/[installer]   /'
say "done; a real installer would now install pack 1"
