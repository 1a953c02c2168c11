#!/usr/bin/env bash
# Captures the README's screenshots of the Schedule, Logs and Settings pages, dark and light,
# under xvfb-run with a private HOME (so the Startup switch reads no real log-on entry).
#
#   docs/screenshots/capture_views.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
ninja -C "$build" trovalen-capture-views >/dev/null
work=${TMPDIR:-/tmp}/trovalen-view-shots
rm -rf "$work"
mkdir -p -m 700 "$work/home/.runtime"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/home/.runtime \
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/src/app/trovalen-capture-views" "$here" "$work"
rm -rf "$work"
