#!/usr/bin/env bash
# What `cmake --install` lays out, and the .deb that cpack makes: the two programs, the manual
# pages (rendered with man -l), and tvx's bash completion, which must offer each command's
# options as `tvx COMMAND --help` lists them. Usage: check_install.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-install.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
fail() {
    echo "check_install: FAILED: $*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install"
for file in bin/os2stub bin/tvx; do
    [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
"$prefix/bin/tvx" --version | grep -qx 'tvx 1.0' || fail "the installed tvx does not run"

for page in tvx os2stub; do
    file=$prefix/share/man/man1/$page.1.gz
    [ -f "$file" ] || fail "share/man/man1/$page.1.gz is not installed"
    text=$(MANPAGER=cat MANWIDTH=80 man -l "$file" 2>"$work/man.err") || fail "man -l $page"
    [ ! -s "$work/man.err" ] || fail "man -l $page warns: $(cat "$work/man.err")"
    grep -q "^NAME" <<<"$text" || fail "$page(1) has no NAME section"
    grep -q "^ *$page - " <<<"$text" || fail "$page(1) does not name $page"
    grep -q "^SEE ALSO" <<<"$text" || fail "$page(1) has no SEE ALSO section"
done
# Every option of tvx is in its manual page.
manual=$(MANPAGER=cat MANWIDTH=200 man -l "$prefix/share/man/man1/tvx.1.gz")

completion=$prefix/share/bash-completion/completions/tvx
[ -f "$completion" ] || fail "share/bash-completion/completions/tvx is not installed"
# What the completion offers for the words "tvx WORDS...", the last one being completed.
complete_words() {
    PATH="$prefix/bin:$PATH" bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tvx
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
}
[ "$(complete_words tvx ext)" = extract ] || fail "completion of a command"
[ "$(complete_words tvx create a.tvx --method s)" = stored ] || fail "completion of --method"
for command in create sfx list test extract script; do
    # Options as the command's help lists them, and as the completion offers them.
    help=$("$prefix/bin/tvx" "$command" --help |
        grep -oE '^ +(-[A-Za-z],)?--?[a-z][a-z-]*' | tr ',' '\n' | tr -d ' ' | sort -u)
    offered=$(complete_words tvx "$command" - | sort -u)
    [ "$help" = "$offered" ] ||
        fail "completion of tvx $command options: $(diff <(echo "$help") <(echo "$offered") | tr '\n' ' ')"
    for option in $help; do
        grep -qe "$option" <<<"$manual" || fail "tvx(1) does not describe $option"
    done
done

# The .deb of the same files.
if command -v dpkg-deb >/dev/null; then
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" \
        >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
    deb=$(ls "$work"/package/*.deb)
    contents=$(dpkg-deb -c "$deb")
    for file in ./usr/bin/os2stub ./usr/bin/tvx ./usr/share/man/man1/tvx.1.gz \
        ./usr/share/man/man1/os2stub.1.gz ./usr/share/bash-completion/completions/tvx; do
        grep -q " $file\$" <<<"$contents" || fail "the .deb lacks $file"
    done
    dpkg-deb -f "$deb" Package | grep -qx tolvex-stub || fail "the .deb's package name"
fi
echo "check_install: the programs, manual pages, completion and .deb are in place"
