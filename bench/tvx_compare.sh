#!/usr/bin/env bash
# The built tvx as a user meets it, as whole processes beside its peers in the same run
# (bzip2, tar with bzip2, lbzip2 and pbzip2 at the same number of threads), each command
# taking turns with the others; medians and spreads (least-most) of RUNS rounds:
#  1. a tree of about 2,000 files of mixed kinds from /usr: create, extract and test, against
#     tar with lbzip2 (targets 1.0, 0.9, 0.9), pbzip2 and bzip2, and one `bzip2 -dc` of the
#     same files' streams (target: tvx at least 8 times faster); the archive's size against
#     one bzip2 -9 stream per file (target: within 1 %);
#  2. tvx create of that tree on 1, 2, 4, 8 and all processors (target: 6 times faster on 8
#     than on 1);
#  3. one file of 512 MiB: create and extract against lbzip2 (target 1.3);
#  4. peak resident set of create, test and extract at 64 MiB and 1 GiB in one file and at
#     1,000 and 100,000 small files (target: at most 16 MiB per worker and 32 MiB, and the
#     same within 5 % at either size);
#  5. extraction of 1,000, 10,000 and 30,000 small files into one directory: the time per
#     file against that of 1,000 (target 1.5).
# Run by scripts/run-benchmarks.sh with BUILD set. RUNS (default 5) rounds; BIG_RUNS
# (default 3) for the large file; PARTS (default "mixed scaling big memory crowd") chooses.
# lbzip2 and pbzip2 are installed from Debian's packages when missing (as root), by
# scripts/install-deps.sh --bench.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${BUILD:-build}" && pwd)
tool=$build/bench/tvx_bench_tool
tvx=$build/tvx
for f in "$tvx" "$tool"; do
    [ -x "$f" ] || { echo "tvx_compare: $f is missing; build first" >&2; exit 1; }
done
"$here/../scripts/install-deps.sh" --bench
runs=${RUNS:-5}
big_runs=${BIG_RUNS:-3}
read -r -a parts <<<"${PARTS:-mixed scaling big memory crowd}"
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# measure RUNS PREPARE COMMAND...: fills med, low, high, rss (KiB, the largest) by index.
med=() low=() high=() rss=()
measure() {
    local out
    out=$("$tool" time "$@") || { echo "tvx_compare: a command failed" >&2; exit 1; }
    med=() low=() high=() rss=()
    while read -r i m l h _ r; do
        med[i]=$m low[i]=$l high[i]=$h rss[i]=$r
    done <<<"$out"
}
# figure LABEL INDEX: one command's median and spread.
figure() {
    printf '  %-44s %8.3f s (%.3f-%.3f)\n' "$1" "${med[$2]}" "${low[$2]}" "${high[$2]}"
}
# verdict LABEL VALUE OP LIMIT: a comparison, its target and whether it is met.
verdict() {
    local met
    met=$(awk -v v="$2" -v op="$3" -v l="$4" \
        'BEGIN { ok = (op == "<=") ? v <= l : v >= l; print ok ? "met" : "NOT MET" }')
    printf '  %-58s %8.3f   target %s %-6s %s\n' "$1" "$2" "$3" "$4" "$met"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

mixed_setup() {
    [ -d "$work/mixed" ] && return
    "$tool" tree "$work/mixed" "${TREE_FILES:-2000}"
    tar -cf "$work/mixed.tar" -C "$work/mixed" .
    lbzip2 -9 -n "$cores" -c "$work/mixed.tar" >"$work/mixed.tar.bz2"
    # One bzip2 -9 stream per file, one after another: what one-stream-per-file bzip2 makes.
    (cd "$work/mixed" && find . -type f | LC_ALL=C sort | while read -r f; do
        bzip2 -9 -c "$f"
    done) >"$work/mixed-streams.bz2"
    "$tvx" create "$work/mixed.tvx" --pack 1="$work/mixed" >/dev/null
}

part_mixed() {
    mixed_setup
    local files bytes
    files=$(find "$work/mixed" -type f | wc -l)
    bytes=$(du -sb "$work/mixed" | cut -f1)
    echo "Mixed tree from /usr: $files files, $(mib $((bytes / 1024))) MiB; $cores threads; $runs rounds"
    local out="$work/out"
    measure "$runs" "" \
        "$tvx create $work/c.tvx --pack 1=$work/mixed >/dev/null" \
        "tar -I 'lbzip2 -9 -n $cores' -cf $work/c1.tar.bz2 -C $work/mixed ." \
        "tar -I 'pbzip2 -9 -p$cores' -cf $work/c2.tar.bz2 -C $work/mixed ." \
        "tar cjf $work/c3.tar.bz2 -C $work/mixed ."
    figure "tvx create" 0
    figure "tar -I 'lbzip2 -9' -cf" 1
    figure "tar -I 'pbzip2 -9' -cf" 2
    figure "tar cjf (bzip2 -9)" 3
    verdict "create / tar -I 'lbzip2 -9' -cf" "$(ratio "${med[0]}" "${med[1]}")" "<=" 1.0
    local size streams
    size=$(stat -c %s "$work/c.tvx")
    streams=$(stat -c %s "$work/mixed-streams.bz2")
    # The members' data alone, without the archive's records of 284 bytes a file.
    local packed
    packed=$("$tvx" list "$work/c.tvx" | awk 'match($0, /[0-9]+ bytes packed/) {
        s += substr($0, RSTART, RLENGTH) + 0 } END { print s }')
    echo "  archive $size bytes, its members' data $packed; one bzip2 -9 stream per file $streams"
    verdict "archive size / one bzip2 -9 stream per file" "$(ratio "$size" "$streams")" "<=" 1.01
    verdict "members' data / one bzip2 -9 stream per file" "$(ratio "$packed" "$streams")" "<=" 1.01

    measure "$runs" "rm -rf $out && mkdir $out" \
        "$tvx extract $work/mixed.tvx --pack 1 -C $out >/dev/null" \
        "tar -I 'lbzip2 -n $cores' -xf $work/mixed.tar.bz2 -C $out" \
        "tar -I 'pbzip2 -p$cores' -xf $work/mixed.tar.bz2 -C $out" \
        "tar xjf $work/mixed.tar.bz2 -C $out" \
        "bzip2 -dc $work/mixed-streams.bz2 >$out/all"
    figure "tvx extract" 0
    figure "tar -I lbzip2 -xf" 1
    figure "tar -I pbzip2 -xf" 2
    figure "tar xjf" 3
    figure "bzip2 -dc of the same streams" 4
    verdict "extract / tar -I lbzip2 -xf" "$(ratio "${med[0]}" "${med[1]}")" "<=" 0.9
    verdict "extract / bzip2 -dc (8 times faster)" "$(ratio "${med[0]}" "${med[4]}")" "<=" 0.125

    measure "$runs" "" \
        "$tvx test $work/mixed.tvx >/dev/null" \
        "lbzip2 -t -n $cores $work/mixed.tar.bz2" \
        "bzip2 -dc $work/mixed-streams.bz2 >/dev/null"
    figure "tvx test" 0
    figure "lbzip2 -t" 1
    figure "bzip2 -dc of the same streams" 2
    verdict "test / lbzip2 -t" "$(ratio "${med[0]}" "${med[1]}")" "<=" 0.9
    verdict "test / bzip2 -dc (8 times faster)" "$(ratio "${med[0]}" "${med[2]}")" "<=" 0.125
    rm -rf "$out"
}

part_scaling() {
    mixed_setup
    local counts=(1 2 4 8 "$cores") commands=() n
    for n in "${counts[@]}"; do
        commands+=("taskset -c 0-$((n - 1)) $tvx create $work/s$n.tvx --pack 1=$work/mixed >/dev/null")
    done
    echo "tvx create of the mixed tree on 1, 2, 4, 8 and $cores processors; $runs rounds"
    measure "$runs" "" "${commands[@]}"
    local i
    for i in "${!counts[@]}"; do
        figure "on ${counts[$i]}: $(ratio "${med[0]}" "${med[$i]}")x of one" "$i"
    done
    verdict "speed-up on 8 processors over 1" "$(ratio "${med[0]}" "${med[3]}")" ">=" 6
}

part_big() {
    mkdir -p "$work/big"
    "$tool" big "$work/big/big.bin" 512
    echo "One file of 512 MiB from /usr's files; $cores threads; $big_runs rounds"
    measure "$big_runs" "" \
        "$tvx create $work/big.tvx --pack 1=$work/big >/dev/null" \
        "lbzip2 -9 -n $cores -c $work/big/big.bin >$work/big.bz2"
    figure "tvx create" 0
    figure "lbzip2 -9 -n $cores" 1
    verdict "create / lbzip2 -9" "$(ratio "${med[0]}" "${med[1]}")" "<=" 1.3
    local out="$work/out"
    measure "$big_runs" "rm -rf $out && mkdir $out" \
        "$tvx extract $work/big.tvx --pack 1 -C $out >/dev/null" \
        "lbzip2 -d -n $cores -c $work/big.bz2 >$out/big.bin"
    figure "tvx extract" 0
    figure "lbzip2 -d -n $cores" 1
    verdict "extract / lbzip2 -d" "$(ratio "${med[0]}" "${med[1]}")" "<=" 1.3
    rm -rf "$out" "$work/big" "$work/big.tvx" "$work/big.bz2"
}

# rss_of TVX_ARGS...: peak resident set (KiB) of create, test and extract of what
# `tvx create ARCHIVE TVX_ARGS...` makes, one measured run each; into rss_create etc.
rss_of() {
    local archive="$work/rss.tvx" out="$work/out"
    measure 1 "" "$tvx create $archive $* >/dev/null"
    rss_create=${rss[0]}
    measure 1 "" "$tvx test $archive >/dev/null"
    rss_test=${rss[0]}
    local packs=() arg
    for arg in "$@"; do
        [[ $arg == --pack ]] || packs+=("${arg%%=*}")
    done
    measure 1 "rm -rf $out && mkdir $out" "$tvx extract $archive --pack ${packs[0]} -C $out >/dev/null"
    rss_extract=${rss[0]}
    rm -rf "$out" "$archive"
}

part_memory() {
    local budget=$((16 * cores + 32))
    echo "Peak resident set, $cores workers (budget ${budget} MiB)"
    local sizes=(64 1024) files=(1000 100000) kind key
    declare -A at
    mkdir -p "$work/m"
    for key in "${sizes[@]}"; do
        "$tool" big "$work/m/big.bin" "$key"
        rss_of --pack 1="$work/m"
        at[create$key]=$rss_create at[test$key]=$rss_test at[extract$key]=$rss_extract
        rm -f "$work/m/big.bin"
    done
    for key in "${files[@]}"; do
        # At most 32,767 files a pack: four packs of 25,000 for the larger set.
        local per=$((key < 25000 ? key : 25000)) args=() p
        for ((p = 0; p < key / per; p++)); do
            "$tool" tiny "$work/t$key/p$p" "$per" 1000
            args+=(--pack "$((p + 1))=$work/t$key/p$p")
        done
        rss_of "${args[@]}"
        at[create$key]=$rss_create at[test$key]=$rss_test at[extract$key]=$rss_extract
        rm -rf "$work/t$key"
    done
    for kind in create test extract; do
        for key in "${sizes[@]}"; do
            verdict "$kind, ${key} MiB in one file: MiB" "$(mib "${at[$kind$key]}")" "<=" "$budget"
        done
        verdict "$kind, 1 GiB / 64 MiB" "$(ratio "${at[${kind}1024]}" "${at[${kind}64]}")" "<=" 1.05
        for key in "${files[@]}"; do
            verdict "$kind, $key files: MiB" "$(mib "${at[$kind$key]}")" "<=" "$budget"
        done
        verdict "$kind, 100k files / 1k files" "$(ratio "${at[${kind}100000]}" "${at[${kind}1000]}")" \
            "<=" 1.05
    done
}

part_crowd() {
    local counts=(1000 10000 30000) n first=""
    echo "tvx extract of small files into one directory; $runs rounds (3 for 30,000)"
    for n in "${counts[@]}"; do
        "$tool" tiny "$work/crowd$n" "$n"
        "$tvx" create "$work/crowd$n.tvx" --pack 1="$work/crowd$n" >/dev/null
        tar -cjf "$work/crowd$n.tar.bz2" -C "$work/crowd$n" .
        local r=$((n > 10000 ? 3 : runs)) out="$work/out"
        measure "$r" "rm -rf $out && mkdir $out" \
            "$tvx extract $work/crowd$n.tvx --pack 1 -C $out >/dev/null" \
            "tar xjf $work/crowd$n.tar.bz2 -C $out"
        local per
        per=$(awk -v s="${med[0]}" -v n="$n" 'BEGIN { printf "%.2f", s / n * 1e6 }')
        figure "$n files: tvx extract ($per us a file)" 0
        figure "$n files: tar xjf" 1
        if [ -z "$first" ]; then
            first=$per
        else
            verdict "per file, $n files / 1,000 files" "$(ratio "$per" "$first")" "<=" 1.5
        fi
        rm -rf "$out" "$work/crowd$n" "$work/crowd$n.tvx" "$work/crowd$n.tar.bz2"
    done
}

echo "Comparisons"
for part in "${parts[@]}"; do
    "part_$part"
done
