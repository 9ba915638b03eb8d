#!/usr/bin/env bash
# What `cmake --install` lays out, and the .deb that cpack makes: the two programs, stripped,
# with their debugging information in separate files, one version in both and in the
# package (the stub's size is measured by bench/stub_size.sh), the manual pages (rendered with
# man -l, no markup left in the text), and tvx's bash completion, which must offer each
# command's options as `tvx COMMAND --help` lists them. Usage: check_install.sh BUILD_DIR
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
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
[ "$("$prefix/bin/tvx" --version)" = "tvx $version" ] ||
    fail "tvx --version says '$("$prefix/bin/tvx" --version)', the project $version"
grep -aq "Quarnel:$version#@" "$prefix/bin/os2stub" || fail "os2stub does not carry version $version"

# Stripped programs; their debugging information beside, where gdb finds it for /usr/bin.
shipped=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
if [ "$shipped" != Debug ] && ! grep -q '^TOLVEX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    check_stripped() {  # ROOT: the tree with bin/ and lib/debug/usr/bin/
        local program sections debug
        for program in os2stub tvx; do
            sections=$(readelf -SW "$1/bin/$program")
            ! grep -qE ' \.(debug_info|symtab) ' <<<"$sections" ||
                fail "$program is not stripped"
            debug=$(find "$1" -path "*/lib/debug/usr/bin/$program.debug")
            [ -n "$debug" ] || fail "no separate debugging information for $program"
            # (readelf complains of a debug file's missing interpreter, and fails)
            sections=$(readelf -SW "$debug" 2>/dev/null || true)
            grep -q ' \.debug_info ' <<<"$sections" ||
                fail "$debug holds no debugging information"
            readelf -p .gnu_debuglink "$1/bin/$program" 2>/dev/null | grep -q "$program.debug" ||
                fail "$program does not name its debugging information"
        done
    }
    check_stripped "$prefix"
fi

for page in tvx os2stub; do
    file=$prefix/share/man/man1/$page.1.gz
    [ -f "$file" ] || fail "share/man/man1/$page.1.gz is not installed"
    text=$(MANPAGER=cat MANWIDTH=80 man -l "$file" 2>"$work/man.err") || fail "man -l $page"
    [ ! -s "$work/man.err" ] || fail "man -l $page warns: $(cat "$work/man.err")"
    grep -q "^NAME" <<<"$text" || fail "$page(1) has no NAME section"
    grep -q "^ *$page - " <<<"$text" || fail "$page(1) does not name $page"
    grep -q "^SEE ALSO" <<<"$text" || fail "$page(1) has no SEE ALSO section"
    # scdoc's underscores and stars become formatting, never text: a placeholder between
    # underscores or a doubled one is markup that leaked.
    leaks=$(col -b <<<"$text" | grep -nE '__|_[a-z]+_|\*[A-Za-z]' || true)
    [ -z "$leaks" ] || fail "$page(1) shows markup as text: $leaks"
done
# The installed tvx makes a self-extracting file with the stub installed beside it.
mkdir -p "$work/payload" && echo hello >"$work/payload/README.TXT"
"$prefix/bin/tvx" create -q "$work/app.tvx" --pack 1="$work/payload" || fail "tvx create"
"$prefix/bin/tvx" sfx -v "$work/app.tvx" "$work/app.exe" 2>"$work/sfx.err" ||
    fail "tvx sfx with the installed stub: $(cat "$work/sfx.err")"
grep -qx "tvx: sfx: the stub: $prefix/bin/os2stub" "$work/sfx.err" ||
    fail "tvx sfx did not take the stub beside it: $(cat "$work/sfx.err")"
"$prefix/bin/tvx" test -q "$work/app.exe" || fail "the self-extracting file does not test sound"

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
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
        fail "the .deb's version $(dpkg-deb -f "$deb" Version), the project $version"
    if [ "$shipped" != Debug ] && ! grep -q '^TOLVEX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
        mkdir -p "$work/deb" && dpkg-deb -x "$deb" "$work/deb"
        check_stripped "$work/deb/usr"
    fi
fi
echo "check_install: the programs, manual pages, completion and .deb are in place"
