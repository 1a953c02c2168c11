#!/usr/bin/env bash
# Captures the screenshots of the main window shown in the README: the run view during and after
# a run, in the dark and the light appearance. Runs the real program under xvfb-run with a
# private HOME holding a configuration with two sets.
#
#   docs/screenshots/capture.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-ui}
app=$build/src/app/trovalen
[[ -x $app ]] || { echo "build the window first: ninja -C $build trovalen" >&2; exit 2; }
work=${TMPDIR:-/tmp}/trovalen-shots
files=${FILES:-150000}

rm -rf "$work"
mkdir -p "$work/home/Documents/Trovalen" "$work/home/.runtime"
chmod 700 "$work/home/.runtime"
python3 - "$work" "$files" <<'PY'
import os, sys
work, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(work, "Projects", f"client-{i // 400:03d}", "reports")
    if i % 400 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"quarterly-summary-{i:05d}.txt"), "w") as f:
        f.write("x" * (2000 + (i * 37) % 6000))
PY

capture() {  # capture THEME
    local theme=$1 id=5b0c3c1e-0b6e-4f7e-9d8a-2c1f8e4a7d10
    rm -rf "$work/Backup"
    cat > "$work/home/Documents/Trovalen/backup_config.json" <<JSON
{
  "version": 1,
  "settings": {"theme": "$theme", "log_file_path": "$work/home/Documents/Trovalen/backup_errors.log",
               "turbo_threads": 4},
  "backup_sets": [
    {"id": "$id", "name": "Projects", "sources": ["$work/Projects"],
     "destination": "$work/Backup/Projects", "mode": "incremental",
     "schedule": {"type": "daily", "time": "02:00", "days": [0, 1, 2, 3, 4]},
     "enabled": false, "last_run": null, "next_run": null, "quit_on_complete": false,
     "background_run": false, "active": false, "sync_deletions": false,
     "timestamp_mode": "", "timestamp_dest": ""},
    {"id": "7d2f6a90-3c4b-4e21-8f65-1a9b0c7e5d42", "name": "Photos", "sources": ["$work/Photos"],
     "destination": "$work/Backup/Photos", "mode": "full",
     "schedule": {"type": "weekly", "time": "21:30", "days": [5]},
     "enabled": true, "last_run": null, "next_run": null, "quit_on_complete": false,
     "background_run": true, "active": true, "sync_deletions": false,
     "timestamp_mode": "", "timestamp_dest": ""}
  ]
}
JSON
    HOME=$work/home XDG_RUNTIME_DIR=$work/home/.runtime xvfb-run -a -s "-screen 0 1280x800x24" \
        bash -c '
            set -e
            "$0" --run-set "$1" &
            pid=$!
            for i in $(seq 50); do
                win=$(xdotool search --onlyvisible --name "File Backup Manager" 2>/dev/null | head -1) && [ -n "$win" ] && break
                sleep 0.2
            done
            eval "$(xdotool getwindowgeometry --shell "$win")"
            sleep "${SHOT_DELAY:-1.8}"
            xwd -root -silent > "$2/during.xwd"
            # The run is over once its files are all in place and the panel had time to show.
            while [ "$(find "$2/Backup" -type f 2>/dev/null | wc -l)" -lt "$3" ]; do sleep 0.5; done
            sleep 1.5
            xwd -root -silent > "$2/after.xwd"
            echo "$X $Y $WIDTH $HEIGHT" > "$2/geometry"
            kill "$pid"
        ' "$app" "$id" "$work" "$files"
    read -r x y w h < "$work/geometry"
    python3 "$here/xwd_to_png.py" "$work/during.xwd" "$here/run_during_$theme.png" "$x" "$y" "$w" "$h"
    python3 "$here/xwd_to_png.py" "$work/after.xwd" "$here/run_after_$theme.png" "$x" "$y" "$w" "$h"
}

capture dark
capture light
rm -rf "$work"
ls -l "$here"/*.png
