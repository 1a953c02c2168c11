#!/usr/bin/env bash
# The window's responsiveness during a run of 100,000 small files.
#
#   bench/ui_responsiveness.sh [BUILD_DIR] [WORK_DIR] [FILES]
#
# Makes FILES small files (default 100,000) in 100 folders, then runs them through the real run
# view (offscreen) twice: a full run into an empty destination and an incremental run with
# nothing to copy. For each it prints how late the event loop answered a posted call and a
# 10 ms timer while the run went; the window counts as responsive when the maximum stays under
# 100 ms. For scale it also times `cp -r` of the same tree.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-ui}
work=${2:-${TMPDIR:-/tmp}/trovalen-ui-bench}
files=${3:-100000}

ninja -C "$build" trovalen-bench-ui >/dev/null
bench=$build/src/app/trovalen-bench-ui

rm -rf "$work"
mkdir -p "$work/src" "$work/home"
export HOME=$work/home QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/home/.runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
python3 - "$work/src" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
per = max(1, count // 100)
for i in range(count):
    folder = os.path.join(root, f"d{i // per:03d}")
    if i % per == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"f{i:06d}.txt"), "w") as f:
        f.write("x" * (64 + i % 512))
PY
echo "tree: $files files in $(find "$work/src" -type d | wc -l) folders"

t0=$(date +%s.%N)
cp -r "$work/src" "$work/cp_copy"
echo "cp -r: $(echo "$(date +%s.%N) - $t0" | bc -l | xargs printf '%.2f') s"
rm -rf "$work/cp_copy"

echo "== full run into an empty destination"
"$bench" "$work/src" "$work/dst" full
echo "== incremental run, nothing to copy"
"$bench" "$work/src" "$work/dst" incremental
rm -rf "$work"
