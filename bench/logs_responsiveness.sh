#!/usr/bin/env bash
# The window's responsiveness while the Logs page loads a large log.
#
#   bench/logs_responsiveness.sh [BUILD_DIR] [WORK_DIR] [LOG_MB] [SHOWN_MB...]
#
# Writes a log of LOG_MB megabytes (default 200) and shows it in the real logs view (offscreen),
# printing how late the event loop answered a posted call and a 10 ms timer from the click to
# the text in place; the window counts as responsive when the maximum stays under 100 ms. With
# SHOWN_MB values each is measured as the view's limit instead of its own, to find the limit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=${2:-${TMPDIR:-/tmp}/trovalen-logs-bench}
mb=${3:-200}
shift $(( $# < 3 ? $# : 3 ))

ninja -C "$build" trovalen-bench-logs >/dev/null
rm -rf "$work"
mkdir -p "$work/home"
export HOME=$work/home QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/home/.runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
"$build/src/app/trovalen-bench-logs" "$work" "$mb" "$@"
rm -rf "$work"
