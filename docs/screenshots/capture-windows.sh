#!/usr/bin/env bash
# Captures the README's screenshot of the Windows program: trovalen.exe of the Windows build
# under Wine, in a Wine desktop of its own (Wine draws the window's frame there) on Xvfb, with a
# fresh Wine prefix whose profile holds a configuration with two sets.
#
#   docs/screenshots/capture-windows.sh [WINDOWS_BUILD_DIR]    (default build-windows)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build-windows}" && pwd)
app=$build/src/app/trovalen.exe
[[ -f $app ]] || { echo "build the Windows window first: scripts/test-windows" >&2; exit 2; }
for tool in xvfb-run xwd; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install xvfb x11-apps)" >&2; exit 2; }
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d "${TMPDIR:-/tmp}/trovalen-windows-shot.XXXXXX")
trap 'WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
mkdir -p "$HOME"
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

profile=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}
mkdir -p "$profile/Documents/Trovalen" "$WINEPREFIX/drive_c/Data/Projects" \
  "$WINEPREFIX/drive_c/Data/Photos"
cat > "$profile/Documents/Trovalen/backup_config.json" <<'JSON'
{
  "version": 1,
  "settings": {"theme": "dark"},
  "backup_sets": [
    {"id": "5b0c3c1e-0b6e-4f7e-9d8a-2c1f8e4a7d10", "name": "Projects",
     "sources": ["C:\\Data\\Projects"], "destination": "C:\\Backup\\Projects", "mode": "incremental",
     "schedule": {"type": "daily", "time": "02:00", "days": [0, 1, 2, 3, 4]},
     "enabled": true, "last_run": null, "next_run": null, "quit_on_complete": false,
     "background_run": false, "active": true, "sync_deletions": false,
     "timestamp_mode": "", "timestamp_dest": ""},
    {"id": "7d2f6a90-3c4b-4e21-8f65-1a9b0c7e5d42", "name": "Photos",
     "sources": ["C:\\Data\\Photos"], "destination": "C:\\Backup\\Photos", "mode": "full",
     "schedule": {"type": "weekly", "time": "21:30", "days": [5]},
     "enabled": false, "last_run": null, "next_run": null, "quit_on_complete": false,
     "background_run": true, "active": false, "sync_deletions": false,
     "timestamp_mode": "", "timestamp_dest": ""}
  ]
}
JSON

windows_app="Z:${app//\//\\}"
xvfb-run -a -s "-screen 0 1280x880x24 -nolisten tcp" bash -c '
  "$0" explorer /desktop=Trovalen,1280x880 "$1" &
  sleep "${SHOT_DELAY:-12}"
  xwd -root -silent > "$2/shot.xwd"
' "$wine" "$windows_app" "$work"
python3 "$here/xwd_to_png.py" "$work/shot.xwd" "$here/windows_wine.png"
ls -l "$here/windows_wine.png"
