#!/usr/bin/env bash
# The window with many sets: first drawing, peak memory and scrolling of the sets page and the
# schedule table, offscreen, at 1,000 and 10,000 sets and with one set named by 50 MB.
#
#   bench/sets_scale.sh [BUILD_DIR] [WORK_DIR] [LIMIT_S]
#
# Each case runs in a process of its own, stopped after LIMIT_S seconds (default 90). For scale
# it also times `trovalen-cli list` on the same configuration, as a user comparing the two would.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=${2:-${TMPDIR:-/tmp}/trovalen-sets-bench}
limit=${3:-90}

ninja -C "$build" trovalen-bench-sets trovalen-cli >/dev/null || exit 1
bench=$build/src/app/trovalen-bench-sets
cli=$build/src/cli/trovalen-cli

run_case() {
    local sets=$1 name_bytes=$2
    rm -rf "$work"
    mkdir -p "$work/home"
    echo "== $sets sets, first name $name_bytes bytes"
    HOME=$work/home QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/home \
        timeout "$limit" "$bench" "$work" "$sets" "$name_bytes"
    local status=$?
    [ $status -eq 124 ] && echo "stopped after ${limit} s"
    if [ -f "$work/backup_config.json" ]; then
        mkdir -p "$work/home/Documents/Trovalen"
        cp "$work/backup_config.json" "$work/home/Documents/Trovalen/"
        local t0 t1
        t0=$(date +%s.%N)
        HOME=$work/home "$cli" list >/dev/null 2>&1
        t1=$(date +%s.%N)
        echo "cli_list_ms $(echo "($t1 - $t0) * 1000" | bc -l | xargs printf '%.1f')"
    fi
}

run_case 1000 0
run_case 10000 0
run_case 3 50000000
rm -rf "$work"
