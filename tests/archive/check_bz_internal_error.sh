#!/usr/bin/env bash
# Checks that a fatal internal error of the shared libbz2 ends an executable with status 98
# through the executable's own bz_internal_error:
#   check_bz_internal_error.sh EXE [--run | --bind [ARG...]]
# EXE must export the callback (and the hook that stdio builds of libbz2 call instead); the
# library must reach the hook through a PLT/GOT relocation, which the dynamic linker binds
# to the first definition in the lookup scope, the executable's. With --run, EXE is the
# probe (bz_fatal_probe) and the error is provoked, the binding observed and the status
# checked. With --bind, EXE is any program that uses the callback: it is run once with ARGs,
# in a private directory with a private profile and no display, and with every relocation
# bound at start (LD_BIND_NOW), so the binding of libbz2's hook to EXE is observed without
# provoking the error.
set -u
exe=$1
fail() { echo "check_bz_internal_error: $*" >&2; exit 1; }

exports=$(nm -D --defined-only "$exe") || fail "nm -D failed on $exe"
for symbol in bz_internal_error BZ2_bz__AssertH__fail; do
    grep -Eq " T $symbol\$" <<<"$exports" || fail "$exe does not export $symbol"
done

lib=$(ldd "$exe" | awk '/libbz2/ { print $3; exit }')
[ -n "$lib" ] || fail "$exe is not linked with a shared libbz2"
relocations=$(readelf -rW "$lib" | grep -E ' (bz_internal_error|BZ2_bz__AssertH__fail)( |$)')
[ -n "$relocations" ] || fail "$lib calls neither bz_internal_error nor BZ2_bz__AssertH__fail"
grep -Eq 'JUMP_SLOT|GLOB_DAT' <<<"$relocations" ||
    fail "$lib binds its error hook internally: $relocations"
echo "$exe exports the hooks; $lib calls them through:"
echo "$relocations"

if [ "${2:-}" = "--bind" ]; then
    shift 2
    exe=$(readlink -f "$exe")
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (
        cd "$work" || exit 1
        unset OS2_TRACE OS2_SESSION_RUNNER
        HOME="$work" USER_INI="$work/OS2.INI" TMP="$work" XDG_RUNTIME_DIR="$work" OS2_PM=none \
            LD_BIND_NOW=1 LD_DEBUG=bindings LD_DEBUG_OUTPUT="$work/ld" "$exe" "$@" \
            >"$work/out" 2>&1
    )
    bindings=$(cat "$work"/ld.* 2>/dev/null)
    binding=$(grep -E "binding file [^ ]*libbz2[^ ]* .* to [^ ]*$(basename "$exe") .*(BZ2_bz__AssertH__fail|bz_internal_error)" <<<"$bindings")
    [ -n "$binding" ] || fail "the dynamic linker did not bind libbz2's hook to $exe"
    echo "$binding" | sed 's/^ *[0-9]*: *//'
    exit 0
fi

[ "${2:-}" = "--run" ] || exit 0

"$exe" direct
status=$?
[ $status -eq 98 ] || fail "bz_internal_error ended the process with $status, not 98"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
LD_DEBUG=bindings LD_DEBUG_OUTPUT="$work/ld" "$exe" library 2>"$work/stderr"
status=$?
bindings=$(cat "$work"/ld.* 2>/dev/null)
stderr=$(cat "$work/stderr")
[ $status -eq 98 ] || fail "a library internal error ended the process with $status, not 98: $stderr"
grep -q "internal error number" <<<"$stderr" && fail "libbz2's own handler ran: $stderr"
binding=$(grep -E "binding file [^ ]*libbz2[^ ]* .* to [^ ]*$(basename "$exe") .*(BZ2_bz__AssertH__fail|bz_internal_error)" <<<"$bindings")
[ -n "$binding" ] || fail "the dynamic linker did not bind libbz2's hook to $exe"
echo "$binding" | sed 's/^ *[0-9]*: *//'
echo "status 98 from the library's internal error"
