#!/usr/bin/env bash
# The source checks (scripts/check-includes.sh, scripts/check-format.sh) check a tree that is
# no git checkout too: an export of this one (git archive; a copy when the source is no
# checkout itself) with the current scripts, with git and with git missing. A forbidden
# include or a misformatted line fails them; a tree without sources fails them as well,
# since they would have checked nothing. Usage: check_source_checks.sh SOURCE_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-source-checks.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
    echo "check_source_checks: FAILED: $*" >&2
    failures=$((failures + 1))
}

# The tree as committed (with what is changed but not committed), the scripts as they are.
export_tree() {
    local to=$1
    mkdir -p "$to"
    if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
        local tree
        tree=$(git -C "$source_dir" stash create 2>/dev/null || true)
        # Nothing changed, or a state stash cannot take (a merge under way): the commit.
        git -C "$source_dir" rev-parse -q --verify "$tree^{commit}" >/dev/null 2>&1 || tree=HEAD
        git -C "$source_dir" archive "$tree" | tar -x -C "$to"
    else
        tar -C "$source_dir" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . |
            tar -x -C "$to"
    fi
    cp "$source_dir"/scripts/*.sh "$to/scripts/"
    cp "$source_dir/.clang-format" "$to/"
}

# A PATH without git: links to every other program the checks use.
nogit=$work/nogit-bin
mkdir -p "$nogit"
for tool in bash dirname find sed sort grep cat clang-format mktemp rm; do
    ln -s "$(command -v "$tool")" "$nogit/$tool"
done

# expect STATUS WHAT PATH_VALUE SCRIPT TREE: runs the check and compares its exit status.
expect() {
    local want=$1 what=$2 path=$3 script=$4 tree=$5 status=0
    PATH=$path "$tree/scripts/$script" >"$work/out.log" 2>&1 || status=$?
    if [ "$want" = pass ] && [ "$status" -ne 0 ]; then
        fail "$script on $what: exit status $status, expected 0"
        sed 's/^/    /' "$work/out.log" >&2
    elif [ "$want" = fail ] && [ "$status" -eq 0 ]; then
        fail "$script on $what passed:"
        sed 's/^/    /' "$work/out.log" >&2
    fi
}

tree=$work/tree
export_tree "$tree"
[ ! -e "$tree/.git" ] || { echo "check_source_checks: the export is a checkout" >&2; exit 1; }
# Formatting the whole tree takes a while: once is enough to see that it passes.
expect pass "an exported tree" "$PATH" check-format.sh "$tree"
for path in "$PATH" "$nogit"; do
    expect pass "an exported tree (PATH=$path)" "$path" check-includes.sh "$tree"
done

# A header of host/posix/ included outside the host.
printf '#include "host/posix/files.h"\n' >"$tree/launcher/forbidden_include.cpp"
for path in "$PATH" "$nogit"; do
    expect fail "an exported tree with a forbidden include (PATH=$path)" "$path" \
        check-includes.sh "$tree"
    grep -q 'launcher/forbidden_include.cpp' "$work/out.log" ||
        fail "check-includes.sh does not name launcher/forbidden_include.cpp"
done
rm "$tree/launcher/forbidden_include.cpp"

# A line that .clang-format would change.
printf 'int  misformatted (  ) { return 0 ; }\n' >"$tree/launcher/misformatted.cpp"
for path in "$PATH" "$nogit"; do
    expect fail "an exported tree with a misformatted line (PATH=$path)" "$path" \
        check-format.sh "$tree"
done
rm "$tree/launcher/misformatted.cpp"

# Nothing to check: the scripts alone.
empty=$work/empty
mkdir -p "$empty/scripts"
cp "$tree"/scripts/*.sh "$empty/scripts/"
cp "$tree/.clang-format" "$empty/"
for path in "$PATH" "$nogit"; do
    expect fail "a tree without sources (PATH=$path)" "$path" check-includes.sh "$empty"
    expect fail "a tree without sources (PATH=$path)" "$path" check-format.sh "$empty"
done

[ "$failures" -eq 0 ] || exit 1
echo "check_source_checks: ok"
