#!/usr/bin/env bash
# Two-way sync against unison on the same trees, in the same run.
#
#   bench/sync_bench.sh [BUILD_DIR] [WORK_DIR]
#
# For each data set ("small", "mixed"): a first sync into an empty B, next to our own one-way
# full copy of the same tree (3 rounds each) and unison's first sync; then re-syncs with nothing
# changed and with 1 % of A's files changed, each against `unison -batch` with its archive warm
# (3 runs each). Medians are printed. The page cache is warm throughout (nothing here drops it),
# which is the case of a re-sync run soon after the last one. The first copies write gigabytes
# and are bound by the disk's write-back, so they vary from run to run far more than the
# re-syncs. SETS="mixed" (or "small") runs one set only; THREADS=N sets our copy threads.
# BASE=PATH also times another trovalen-cli (an earlier build) on the first syncs and on re-syncs
# of a pair of its own, taking turns with this one, so that before and after are measured under
# the same load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-sync}
work=${2:-${TMPDIR:-/tmp}/trovalen-sync-bench}
# Copy threads of our runs (the settings' "turbo" value; 0 copies one file at a time). unison
# runs its own default of several transfers at once.
threads=${THREADS:-0}
cli=$build/src/cli/trovalen-cli
[[ -x $cli ]] || { echo "build trovalen-cli first: ninja -C $build trovalen-cli" >&2; exit 2; }
command -v unison >/dev/null || { echo "unison is not installed" >&2; exit 2; }
base=${BASE:-}
[[ -z $base || -x $base ]] || { echo "BASE=$base is not a program" >&2; exit 2; }

mkdir -p "$work"
# Our data folder (sync state, log, configuration) and unison's archives stay in the work folder.
export HOME=$work/home UNISON=$work/unison
mkdir -p "$HOME" "$UNISON"

now() { date +%s.%N; }
iso_now() { date +%Y-%m-%dT%H:%M:%S; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours() {  # ours A B: one sync with deletions on and the last run just recorded
    run_sync "$cli" "$@"
}
earlier() {
    run_sync "$base" "$@"
}
run_sync() {  # run_sync CLI A B
    "$1" run --source "$2" --dest "$3" --mode sync --sync-deletions --last-run "$(iso_now)" \
        --threads "$threads" --log "$work/run.log" >/dev/null
}
theirs() {
    unison "$1" "$2" -batch -times -perms 0 -silent -confirmbigdel=false >/dev/null 2>&1
}
timed() { local t0; t0=$(now); "$@" >/dev/null 2>&1; echo "$(now) - $t0" | bc -l; }

printf '%-8s %-24s %10s %10s %7s\n' set case trovalen other ratio
for set in ${SETS:-small mixed}; do
    # The engine's benchmark data sets when they are there, so that figures compare across
    # bench/ scripts; otherwise the smaller sets of sync_gen.py.
    if [[ -f $here/gen_data.py ]]; then
        python3 "$here/gen_data.py" "$work/data" "$set" >/dev/null
        src=$work/data/$set/src
    else
        src=$work/src_$set
        [[ -d $src ]] || python3 "$here/sync_gen.py" "$set" "$src"
    fi
    rm -rf "$work/A" "$work/UA" "$work/UB" "$UNISON"/*
    cp -a "$src" "$work/A"
    cp -a "$src" "$work/UA"
    mkdir -p "$work/UB"

    # First copies, 3 rounds each, taking turns. Each copy starts from the same state: its
    # output folder and the other's removed, sync state gone, and no writes still going to disk
    # (a copy that follows another's gigabytes otherwise pays for their write-back). Both read
    # A, so both find it equally cached.
    fulls=""
    firsts=""
    bfirsts=""
    turns="full ours"
    [[ -z $base ]] || turns="full earlier ours"
    for round in 1 2 3; do
        for turn in $turns; do
            rm -rf "$work/B" "$work/full" "$HOME/Documents"
            mkdir -p "$work/B"
            sync
            if [[ $turn == full ]]; then
                fulls+="$(timed "$cli" run --source "$work/A" --dest "$work/full" --mode full \
                    --threads "$threads" --log "$work/run.log")"$'\n'
            elif [[ $turn == earlier ]]; then
                bfirsts+="$(timed earlier "$work/A" "$work/B")"$'\n'
            else
                firsts+="$(timed ours "$work/A" "$work/B")"$'\n'
            fi
        done
    done
    # The re-syncs below start from the last first sync.
    full=$(printf '%s' "$fulls" | median)
    first=$(printf '%s' "$firsts" | median)
    sync
    ufirst=$(timed theirs "$work/UA" "$work/UB")
    printf '%-8s %-24s %10.2f %10.2f %7.2f\n' "$set" "first sync / our full" "$first" "$full" \
        "$(echo "$first / $full" | bc -l)"
    printf '%-8s %-24s %10.2f %10.2f %7.2f\n' "$set" "first sync / unison" "$first" "$ufirst" \
        "$(echo "$first / $ufirst" | bc -l)"
    if [[ -n $base ]]; then
        bfirst=$(printf '%s' "$bfirsts" | median)
        printf '%-8s %-24s %10.2f %10.2f %7.2f\n' "$set" "  earlier build / unison" "$bfirst" \
            "$ufirst" "$(echo "$bfirst / $ufirst" | bc -l)"
        printf '%-8s %-24s %10.2f %10.2f %7.2f\n' "$set" "  this / earlier build" "$first" \
            "$bfirst" "$(echo "$first / $bfirst" | bc -l)"
        # The earlier build re-syncs a pair of its own: the two builds keep different records
        # (and this one an id file in each folder), which neither must take from the other.
        rm -rf "$work/EA" "$work/EB"
        cp -a "$work/A" "$work/EA"
        mkdir -p "$work/EB"
        earlier "$work/EA" "$work/EB"
    fi

    # Taking turns: ours, unison and (with BASE) the earlier build, five rounds.
    same="" usame="" bsame=""
    for i in 1 2 3 4 5; do
        same+="$(timed ours "$work/A" "$work/B")"$'\n'
        usame+="$(timed theirs "$work/UA" "$work/UB")"$'\n'
        [[ -z $base ]] || bsame+="$(timed earlier "$work/EA" "$work/EB")"$'\n'
    done
    same=$(printf '%s' "$same" | median)
    usame=$(printf '%s' "$usame" | median)
    printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "re-sync, no change" "$same" "$usame" \
        "$(echo "$same / $usame" | bc -l)"
    if [[ -n $base ]]; then
        bsame=$(printf '%s' "$bsame" | median)
        printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "  earlier build / unison" "$bsame" \
            "$usame" "$(echo "$bsame / $usame" | bc -l)"
        printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "  this / earlier build" "$same" \
            "$bsame" "$(echo "$same / $bsame" | bc -l)"
    fi

    # Each round changes 1 % of A; with BASE the rounds alternate between the two builds.
    changed="" uchanged="" bchanged=""
    rounds=3
    [[ -z $base ]] || rounds=6
    for seed in $(seq 1 $rounds); do
        python3 "$here/sync_gen.py" touch "$work/UA" 1 "$seed" >/dev/null
        if [[ -n $base && $((seed % 2)) == 0 ]]; then
            python3 "$here/sync_gen.py" touch "$work/EA" 1 "$seed" >/dev/null
            bchanged+="$(timed earlier "$work/EA" "$work/EB")"$'\n'
        else
            python3 "$here/sync_gen.py" touch "$work/A" 1 "$seed" >/dev/null
            changed+="$(timed ours "$work/A" "$work/B")"$'\n'
        fi
        uchanged+="$(timed theirs "$work/UA" "$work/UB")"$'\n'
    done
    changed=$(printf '%s' "$changed" | median)
    uchanged=$(printf '%s' "$uchanged" | median)
    printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "re-sync, 1 % changed" "$changed" \
        "$uchanged" "$(echo "$changed / $uchanged" | bc -l)"
    if [[ -n $base ]]; then
        bchanged=$(printf '%s' "$bchanged" | median)
        printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "  earlier build / unison" \
            "$bchanged" "$uchanged" "$(echo "$bchanged / $uchanged" | bc -l)"
        printf '%-8s %-24s %10.3f %10.3f %7.2f\n' "$set" "  this / earlier build" "$changed" \
            "$bchanged" "$(echo "$changed / $bchanged" | bc -l)"
    fi

    # Both pairs must have ended equal, or the timings mean nothing.
    # Each folder of a sync pair holds its own id file.
    diff -rq -x .trovalen_sync.id "$work/A" "$work/B" >/dev/null || { echo "A and B differ after sync" >&2; exit 1; }
    diff -rq "$work/UA" "$work/UB" >/dev/null || { echo "unison's pair differs" >&2; exit 1; }
    [[ -z $base ]] || diff -rq "$work/EA" "$work/EB" >/dev/null ||
        { echo "the earlier build's pair differs" >&2; exit 1; }
done
