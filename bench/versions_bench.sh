#!/usr/bin/env bash
# Versions against the established tools, in the same run:
#
#   bench/versions_bench.sh [BUILD_DIR] [WORK_DIR]      # REPEAT=3 PARTS="link remove restore disk"
#
#   1. a new version of gen_data.py's "small" set (100,000 files of 1-16 KiB) when nothing
#      changed, every file a hard link to the version before, with 8 and with 1 copy threads,
#      against `cp -al` of the newest version (the same links made by the established tool);
#   2. the disk used (du, which counts a linked file once) by 10 versions of an unchanged
#      1 GiB tree (16 files of 64 MiB), against the tree itself;
#   3. removing a 100,000-file version as the retention does (8 threads) against `rm -rf`;
#   4. restoring the 100,000 files into an empty folder (`trovalen-cli restore --to`, 8
#      threads) against `cp -a` of the version.
# One warm-up round, then REPEAT rounds with the tools alternating; medians and ratios are
# printed. The page cache is warm throughout. Everything made is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=${2:-${TMPDIR:-/tmp}/trovalen-versions-bench}
repeat=${REPEAT:-3}
parts=" ${PARTS:-link remove restore disk} "
part() { [[ $parts == *" $1 "* ]]; }
cli=$build/src/cli/trovalen-cli
remove=$build/src/cli/trovalen-bench-remove
[[ -x $cli ]] || { echo "build trovalen-cli first" >&2; exit 2; }
[[ -x $remove ]] || { echo "build trovalen-bench-remove first: cmake --build $build --target trovalen-bench-remove" >&2; exit 2; }

mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME/Documents/Trovalen"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() { echo "$2 - $1" | bc -l; }
report() {  # report LABEL OURS_TIMES THEIRS_TIMES THEIR_NAME
    local ours theirs
    ours=$(printf '%s\n' $2 | median)
    theirs=$(printf '%s\n' $3 | median)
    printf '%-44s %.3f s, %s %.3f s: ratio %.2f\n' "$1" "$ours" "$4" "$theirs" \
        "$(echo "$ours / $theirs" | bc -l)"
}

python3 "$here/gen_data.py" "$work" small >/dev/null
src=$work/small/src
root=$work/versions
version_run() {  # version_run THREADS: one run of the unsaved set into $root
    "$cli" run --source "$src" --dest "$work/dest" --snapshots versions --snapshot-root "$root" \
        --threads "$1" --log "$work/run.log" >/dev/null 2>&1
}
newest() { ls -1 "$root" | grep -v '^\.' | sort | tail -1; }

# 1. Unchanged version against cp -al. The first run copies; each round's new version (and
# cp -al's tree) is removed again, untimed, so that every round links to the same version.
version_run 8
base=$root/$(newest)
for threads in 8 1; do
    part link || break
    ours_times=""
    theirs_times=""
    for ((i = 0; i <= repeat; i++)); do
        t0=$(now); version_run "$threads"; t1=$(now)
        made=$root/$(newest)
        [[ $made != "$base" ]] || { echo "no new version was made" >&2; exit 1; }
        links=$(stat -c %h "$(find "$made" -type f -not -name '.trovalen*' | head -1)")
        rm -rf "$made"
        t2=$(now); cp -al "$base" "$work/cp-al"; t3=$(now)
        rm -rf "$work/cp-al"
        if ((i > 0)); then
            ours_times+=" $(seconds "$t0" "$t1")"
            theirs_times+=" $(seconds "$t2" "$t3")"
        fi
    done
    report "unchanged version, 100,000 files, $threads threads" "$ours_times" "$theirs_times" \
        "cp -al"
done
part link && echo "  (a file of the version had $links names: linked, not copied)"

# 3. Removing a version against rm -rf, on two linked copies of the base each round.
ours_times=""
theirs_times=""
for ((i = 0; i <= repeat; i++)); do
    part remove || break
    cp -al "$base" "$work/doomed-a"
    cp -al "$base" "$work/doomed-b"
    sync
    ours=$("$remove" "$work/doomed-a" 8)
    t0=$(now); rm -rf "$work/doomed-b"; t1=$(now)
    [[ ! -e $work/doomed-a ]] || { echo "the version was not removed" >&2; exit 1; }
    if ((i > 0)); then
        ours_times+=" $ours"
        theirs_times+=" $(seconds "$t0" "$t1")"
    fi
done
part remove && report "removing a 100,000-file version, 8 threads" "$ours_times" "$theirs_times" "rm -rf"

# 4. Restore into an empty folder against cp -a of the version.
cat >"$HOME/Documents/Trovalen/backup_config.json" <<EOF
{"backup_sets": [{"id": "bench", "name": "bench", "sources": ["$src"],
  "destination": "$work/dest", "mode": "incremental", "timestamp_mode": "versions",
  "timestamp_dest": "$root"}], "settings": {"log_file_path": "$work/restore.log"}}
EOF
ours_times=""
theirs_times=""
for ((i = 0; i <= repeat; i++)); do
    part restore || break
    t0=$(now)
    "$cli" restore bench --to "$work/restored" --threads 8 >/dev/null 2>&1
    t1=$(now); cp -a "$base" "$work/cp-a"; t2=$(now)
    [[ $(find "$work/restored" -type f | wc -l) == 100000 ]] || { echo "restore incomplete" >&2; exit 1; }
    rm -rf "$work/restored" "$work/cp-a"
    if ((i > 0)); then
        ours_times+=" $(seconds "$t0" "$t1")"
        theirs_times+=" $(seconds "$t1" "$t2")"
    fi
done
part restore && report "restore of 100,000 files, 8 threads" "$ours_times" "$theirs_times" "cp -a"
rm -rf "$root" "$work/small"

# 2. Disk used by 10 versions of an unchanged 1 GiB tree.
part disk || exit 0
big=$work/big
mkdir -p "$big"
for ((i = 0; i < 16; i++)); do
    head -c $((64 << 20)) /dev/urandom >"$big/part-$i.bin"
done
for ((i = 0; i < 10; i++)); do
    "$cli" run --source "$big" --dest "$work/dest" --snapshots versions --snapshot-root "$root" \
        --threads 8 --log "$work/run.log" >/dev/null 2>&1
done
count=$(ls -1 "$root" | grep -c '^2')
tree=$(du -sb "$big" | cut -f1)
used=$(du -sB1 "$root" | cut -f1)
printf '%-44s %d versions use %.3f GB on disk for a %.3f GB tree: ratio %.3f\n' \
    "10 versions of an unchanged 1 GiB tree" "$count" "$(echo "$used / 1000000000" | bc -l)" \
    "$(echo "$tree / 1000000000" | bc -l)" "$(echo "$used / $tree" | bc -l)"
