#!/usr/bin/env bash
# Content verify against xxhsum on the same trees, in the same run.
#
#   bench/verify_bench.sh [BUILD_DIR] [WORK_DIR]      # SETS="small large" THREADS=8 REPEAT=3
#
# For each data set of gen_data.py ("small": 100,000 files of 1-16 KiB; "large": 20 files of
# 100 MiB) a copy is made with cp -a, then `trovalen-cli verify` (THREADS threads, default 8)
# is timed against `xxhsum -H2` run over the source tree and then over the copy, which is the
# work a verify does (read and hash both sides) done by the established tool one file at a
# time. One warm-up round, then REPEAT rounds with the two alternating; medians and the ratio
# are printed, and the peak memory of each from /usr/bin/time. The page cache is warm
# throughout, which measures the programs rather than the disk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=${2:-${TMPDIR:-/tmp}/trovalen-verify-bench}
threads=${THREADS:-8}
repeat=${REPEAT:-3}
sets=${SETS:-small large}
cli=$build/src/cli/trovalen-cli
[[ -x $cli ]] || { echo "build trovalen-cli first: cmake --build $build --target trovalen-cli" >&2; exit 2; }
command -v xxhsum >/dev/null || { echo "xxhsum is not installed (Debian package xxhash)" >&2; exit 2; }

mkdir -p "$work"
# Our data folder (configuration, log) stays in the work folder.
export HOME=$work/home
mkdir -p "$HOME"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
peak_kib() {  # peak_kib FILE: the maximum resident size /usr/bin/time -v wrote
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"
}

ours() {  # ours SRC DEST
    "$cli" verify --source "$1" --dest "$2" --threads "$threads" --log "$work/verify.log" \
        >/dev/null 2>&1
}
theirs() {  # theirs SRC DEST: both trees, one after the other
    (cd "$1" && find . -type f -print0 | xargs -0 xxhsum -H2 >/dev/null 2>&1)
    (cd "$2" && find . -type f -print0 | xargs -0 xxhsum -H2 >/dev/null 2>&1)
}

for set in $sets; do
    python3 "$here/gen_data.py" "$work" "$set" >/dev/null
    src=$work/$set/src
    dest=$work/$set/dest
    if [[ ! -d $dest ]]; then
        cp -a "$src" "$dest.part" && mv "$dest.part" "$dest"
    fi
    ours "$src" "$dest" || { echo "verify of $set found differences" >&2; exit 1; }
    theirs "$src" "$dest"
    ours_times=()
    theirs_times=()
    for ((i = 0; i < repeat; i++)); do
        t0=$(now); ours "$src" "$dest"; t1=$(now)
        theirs "$src" "$dest"; t2=$(now)
        ours_times+=("$(echo "$t1 - $t0" | bc -l)")
        theirs_times+=("$(echo "$t2 - $t1" | bc -l)")
    done
    ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
    theirs_median=$(printf '%s\n' "${theirs_times[@]}" | median)
    ratio=$(echo "$ours_median / $theirs_median" | bc -l)
    mem=""
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -v -o "$work/time-ours.txt" "$cli" verify --source "$src" --dest "$dest" \
            --threads "$threads" --log "$work/verify.log" >/dev/null 2>&1
        /usr/bin/time -v -o "$work/time-theirs.txt" sh -c \
            "cd '$src' && find . -type f -print0 | xargs -0 xxhsum -H2 >/dev/null 2>&1"
        mem=$(printf ', peak memory %s KiB (xxhsum %s KiB)' "$(peak_kib "$work/time-ours.txt")" \
            "$(peak_kib "$work/time-theirs.txt")")
    fi
    printf '%-6s verify %d threads %.2f s, xxhsum -H2 over both trees %.2f s: ratio %.2f%s\n' \
        "$set" "$threads" "$ours_median" "$theirs_median" "$ratio" "$mem"
done
