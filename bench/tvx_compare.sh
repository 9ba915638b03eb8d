#!/usr/bin/env bash
# The built tvx as a user meets it, as whole processes beside its peers in the same run
# (bzip2, tar with bzip2, lbzip2 and pbzip2 at the same number of threads), each command
# taking turns with the others; medians and spreads (least-most) of RUNS rounds, and each
# ratio paired by round (tvx's time over the peer's in the same round: median and spread):
#  1. mixed: a tree of about 2,000 files of mixed kinds from /usr: create, extract and test,
#     against tar with lbzip2 (targets 0.9, 0.6, 0.8), pbzip2 and bzip2, and one `bzip2 -dc`
#     of the same files' streams (target: tvx at least 8 times faster); the archive's size
#     against one bzip2 -9 stream per file (target: within 1 %);
#  2. big: one file of 512 MiB: create and extract against lbzip2 (target 0.9 each);
#  3. scaling: tvx create of that tree on 1, 2, 4, 8 and all processors (target: 6 times
#     faster on 8 than on 1);
#  4. packs: test and extract of an archive of 32,767 packs of one small file each, at all
#     processors against -j 1 (target: no slower);
#  5. onecore: processor time on one core (pinned with taskset): create of the tree at -j 1
#     against lbzip2 -9 -n 1 of its tar, test at -j 1 against lbzip2 -t -n 1 (target 1.0);
#  6. memory: peak resident set of create, test and extract at 64 MiB and 1 GiB in one file
#     and at 1,000 and 100,000 small files (target: at most 16 MiB per worker and 32 MiB, and
#     the same within 5 % at either size);
#  7. crowd: extraction of 1,000, 10,000 and 30,000 small files into one directory: the time
#     per file against that of 1,000 (target 1.5).
# The rows with targets are repeated in a summary at the end. Run by scripts/run-benchmarks.sh
# with BUILD set. Settings: RUNS (default 5) rounds; BIG_RUNS (default 3) for the large file
# and the packs; PARTS (default "mixed big scaling packs onecore memory crowd") chooses and
# orders the parts, e.g. PARTS=packs RUNS=3 for a quick look; TREE_FILES (2000), BIG_MIB (512)
# and PACK_COUNT (32767) size the data; PIN_CPU (default: the last) is the processor of the
# one-core part. lbzip2 and pbzip2 are installed from Debian's packages when missing (as
# root), by scripts/install-deps.sh --bench.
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
read -r -a parts <<<"${PARTS:-mixed big scaling packs onecore memory crowd}"
cores=$(nproc)
big_mib=${BIG_MIB:-512}
pack_count=${PACK_COUNT:-32767}
pin_cpu=${PIN_CPU:-$((cores - 1))}

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# measure RUNS PREPARE COMMAND...: fills by index med, low, high (wall-clock seconds), rss
# (KiB, the largest), cpu, cpu_low, cpu_high (processor seconds), and the ratios of the first
# command to each, paired by round: pair, pair_low, pair_high (wall-clock), cpair, cpair_low,
# cpair_high (processor time).
med=() low=() high=() rss=()
measure() {
    local out
    out=$("$tool" time "$@") || { echo "tvx_compare: a command failed" >&2; exit 1; }
    med=() low=() high=() rss=() cpu=() cpu_low=() cpu_high=()
    pair=() pair_low=() pair_high=() cpair=() cpair_low=() cpair_high=()
    while read -r i m l h _ r c cl ch p pl ph q ql qh; do
        med[i]=$m low[i]=$l high[i]=$h rss[i]=$r cpu[i]=$c cpu_low[i]=$cl cpu_high[i]=$ch
        pair[i]=$p pair_low[i]=$pl pair_high[i]=$ph cpair[i]=$q cpair_low[i]=$ql cpair_high[i]=$qh
    done <<<"$out"
}
# figure LABEL INDEX: one command's median and spread.
figure() {
    printf '  %-44s %8.3f s (%.3f-%.3f)\n' "$1" "${med[$2]}" "${low[$2]}" "${high[$2]}"
}
# cpu_figure LABEL INDEX: one command's processor time, median and spread.
cpu_figure() {
    printf '  %-44s %8.3f s (%.3f-%.3f) processor\n' "$1" "${cpu[$2]}" "${cpu_low[$2]}" \
        "${cpu_high[$2]}"
}
# verdict LABEL VALUE OP LIMIT [SPREAD]: a comparison, its target and whether it is met.
summary=()
verdict() {
    local met line
    met=$(awk -v v="$2" -v op="$3" -v l="$4" \
        'BEGIN { ok = (op == "<=") ? v <= l : v >= l; print ok ? "met" : "NOT MET" }')
    line=$(printf '  %-58s %8.3f %-15s target %s %-6s %s' "$1" "$2" "${5:-}" "$3" "$4" "$met")
    echo "$line"
    [ -z "${headline:-}" ] || summary+=("$line")
}
# paired LABEL INDEX OP LIMIT [cpu]: the verdict on the first command over command INDEX,
# paired by round, its spread beside it; a headline row, repeated in the summary.
paired() {
    local m l h
    if [ "${5:-}" = cpu ]; then
        m=${cpair[$2]} l=${cpair_low[$2]} h=${cpair_high[$2]}
    else
        m=${pair[$2]} l=${pair_low[$2]} h=${pair_high[$2]}
    fi
    headline=1 verdict "$1" "$m" "$3" "$4" "$(printf '(%.3f-%.3f)' "$l" "$h")"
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
    paired "mixed tree, create / tar -I 'lbzip2 -9' -cf" 1 "<=" 0.9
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
    paired "mixed tree, extract / tar -I lbzip2 -xf" 1 "<=" 0.6
    verdict "extract / bzip2 -dc (8 times faster)" "${pair[4]}" "<=" 0.125

    measure "$runs" "" \
        "$tvx test $work/mixed.tvx >/dev/null" \
        "lbzip2 -t -n $cores $work/mixed.tar.bz2" \
        "bzip2 -dc $work/mixed-streams.bz2 >/dev/null"
    figure "tvx test" 0
    figure "lbzip2 -t" 1
    figure "bzip2 -dc of the same streams" 2
    paired "mixed tree, test / lbzip2 -t on the tar" 1 "<=" 0.8
    verdict "test / bzip2 -dc (8 times faster)" "${pair[2]}" "<=" 0.125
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
    paired "create, 8 workers vs 1 (speed-up)" 3 ">=" 6
}

part_big() {
    mkdir -p "$work/big"
    "$tool" big "$work/big/big.bin" "$big_mib"
    echo "One file of $big_mib MiB from /usr's files; $cores threads; $big_runs rounds"
    measure "$big_runs" "" \
        "$tvx create $work/big.tvx --pack 1=$work/big >/dev/null" \
        "lbzip2 -9 -n $cores -c $work/big/big.bin >$work/big.bz2"
    figure "tvx create" 0
    figure "lbzip2 -9 -n $cores" 1
    paired "$big_mib MiB file, create / lbzip2 -9 -n $cores" 1 "<=" 0.9
    local out="$work/out"
    measure "$big_runs" "rm -rf $out && mkdir $out" \
        "$tvx extract $work/big.tvx --pack 1 -C $out >/dev/null" \
        "lbzip2 -d -n $cores -c $work/big.bz2 >$out/big.bin"
    figure "tvx extract" 0
    figure "lbzip2 -d -n $cores" 1
    paired "$big_mib MiB file, extract / lbzip2 -d -n $cores" 1 "<=" 0.9
    rm -rf "$out" "$work/big" "$work/big.tvx" "$work/big.bz2"
}

part_packs() {
    local dir="$work/packs" archive="$work/packs.tvx" out="$work/out" args=() p
    "$tool" tiny "$dir" "$pack_count" 1
    for ((p = 0; p < pack_count; p++)); do
        args+=(--pack "$((p + 1))=$dir/$(printf 'd%05d' "$p")")
    done
    "$tvx" create "$archive" "${args[@]}" >/dev/null
    echo "$pack_count packs of one small file each: all $cores processors against -j 1;" \
        "$big_runs rounds"
    measure "$big_runs" "" \
        "$tvx test $archive >/dev/null" \
        "$tvx test -j 1 $archive >/dev/null"
    figure "tvx test" 0
    figure "tvx test -j 1" 1
    paired "$pack_count one-file packs, test, -j $cores / -j 1" 1 "<=" 1
    measure "$big_runs" "rm -rf $out && mkdir $out" \
        "$tvx extract $archive --all -C $out >/dev/null" \
        "$tvx extract -j 1 $archive --all -C $out >/dev/null"
    figure "tvx extract --all" 0
    figure "tvx extract --all -j 1" 1
    verdict "$pack_count one-file packs, extract, -j $cores / -j 1" "${pair[1]}" "<=" 1 \
        "$(printf '(%.3f-%.3f)' "${pair_low[1]}" "${pair_high[1]}")"
    rm -rf "$dir" "$archive" "$out"
}

part_onecore() {
    mixed_setup
    local pin="taskset -c $pin_cpu"
    echo "Processor time on processor $pin_cpu alone: the mixed tree; $runs rounds"
    measure "$runs" "" \
        "$pin $tvx create -j 1 $work/o.tvx --pack 1=$work/mixed >/dev/null" \
        "$pin lbzip2 -9 -n 1 -c $work/mixed.tar >$work/o.tar.bz2"
    cpu_figure "tvx create -j 1" 0
    cpu_figure "lbzip2 -9 -n 1 of the tar" 1
    paired "one core, create / lbzip2 -9 -n 1 (processor time)" 1 "<=" 1.0 cpu
    measure "$runs" "" \
        "$pin $tvx test -j 1 $work/mixed.tvx >/dev/null" \
        "$pin lbzip2 -t -n 1 $work/mixed.tar.bz2"
    cpu_figure "tvx test -j 1" 0
    cpu_figure "lbzip2 -t -n 1" 1
    paired "one core, test / lbzip2 -t -n 1 (processor time)" 1 "<=" 1.0 cpu
    rm -f "$work/o.tvx" "$work/o.tar.bz2"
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

# The machine may be shared: its load beside the figures.
echo "Comparisons (load average at the start: $(cut -d' ' -f1-3 /proc/loadavg))"
for part in "${parts[@]}"; do
    "part_$part"
done
echo "Summary: tvx over its peer, paired by round, median (least-most); load average at the" \
    "end: $(cut -d' ' -f1-3 /proc/loadavg)"
for line in "${summary[@]}"; do
    echo "$line"
done
