#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own (a machine that never had
# Trovalen): a silent install with start at log-on, the installed command-line program run from
# its folder, the signatures checked against the test root, then a silent uninstall that must
# leave no file, shortcut or registry value behind.
#
#   windows_installer_test.sh WINE_RUN INSTALLER WORK_FOLDER [ROOT_CA]
set -euo pipefail

wine_run="$1"
installer="$2"
work="$3"
root_ca="${4:-}"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

wine_program() {
  local candidate
  for candidate in wine64 /usr/lib/wine/wine64 wine; do
    command -v "$candidate" >/dev/null 2>&1 && { command -v "$candidate"; return 0; }
  done
  return 1
}
wineserver_program() {
  local candidate
  for candidate in wineserver /usr/lib/wine/wineserver wineserver64 /usr/lib/wine/wineserver64; do
    command -v "$candidate" >/dev/null 2>&1 && { command -v "$candidate"; return 0; }
  done
  return 1
}
wine="$(wine_program)"
wineserver="$(wineserver_program)"

rm -rf "$work"
mkdir -p "$work/home"
export HOME="$work/home"
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

profile="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
installed="$profile/AppData/Local/Programs/Trovalen"
shortcut="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Trovalen.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trovalen'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# reg.exe's answer for one value: its data, or nothing when the value is missing.
registry_value() {
  (cd "$work" && "$wine" reg query "$1" /v "$2" 2>/dev/null) | tr -d '\r' |
    awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}

echo "== silent install"
"$wine_run" "$installer" /S /AUTOSTART
for file in trovalen.exe trovalen-cli.exe uninstall.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll Qt6Network.dll \
  platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll assets/app_icon.ico \
  assets/app_icon.png; do
  [ -f "$installed/$file" ] || fail "not installed: $file"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
[ "$(registry_value "$uninstall_key" DisplayName)" = "Trovalen" ] || fail "no Apps entry"
location="$(registry_value "$uninstall_key" InstallLocation)"
[ "$location" = 'C:\users\'"${USER:-$(id -un)}"'\AppData\Local\Programs\Trovalen' ] ||
  fail "install location is '$location'"
[ "$(registry_value "$uninstall_key" UninstallString)" = "\"$location\\uninstall.exe\"" ] ||
  fail "uninstall string is '$(registry_value "$uninstall_key" UninstallString)'"
# The value the settings view's switch reads and writes.
[ "$(registry_value "$run_key" Trovalen)" = "\"$location\\trovalen.exe\" --minimized" ] ||
  fail "start at log-on value is '$(registry_value "$run_key" Trovalen)'"

echo "== start at log-on: kept, switched off, and on again"
# Without either option an upgrade keeps the choice; /NOAUTOSTART, as the unticked option,
# removes the value an earlier install wrote.
"$wine_run" "$installer" /S
[ -n "$(registry_value "$run_key" Trovalen)" ] || fail "an upgrade dropped the start at log-on"
"$wine_run" "$installer" /S /NOAUTOSTART
[ -z "$(registry_value "$run_key" Trovalen)" ] ||
  fail "/NOAUTOSTART left the start at log-on value: $(registry_value "$run_key" Trovalen)"
"$wine_run" "$installer" /S
[ -z "$(registry_value "$run_key" Trovalen)" ] || fail "an upgrade brought start at log-on back"
"$wine_run" "$installer" /S /AUTOSTART
[ "$(registry_value "$run_key" Trovalen)" = "\"$location\\trovalen.exe\" --minimized" ] ||
  fail "start at log-on value is '$(registry_value "$run_key" Trovalen)' after /AUTOSTART"

echo "== the installed command-line program"
if ! output="$("$wine_run" "$installed/trovalen-cli.exe" --help 2>&1)"; then
  fail "trovalen-cli.exe --help failed: $output"
fi
case "$output" in
  *Usage*|*usage*) ;;
  *) fail "trovalen-cli.exe --help printed: $output" ;;
esac
if ! output="$("$wine_run" "$installed/trovalen-cli.exe" list 2>&1)"; then
  fail "trovalen-cli.exe list failed: $output"
fi

echo "== programs: a window without a console, and a console program"
subsystem() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '$1 == "Subsystem" { print $2 }'
}
[ "$(subsystem "$installed/trovalen.exe")" = "00000002" ] || fail "trovalen.exe is no GUI program"
[ "$(subsystem "$installed/trovalen-cli.exe")" = "00000003" ] ||
  fail "trovalen-cli.exe is no console program"

if [ -n "$root_ca" ]; then
  echo "== signatures"
  for file in "$installer" "$installed/trovalen.exe" "$installed/trovalen-cli.exe" \
    "$installed/uninstall.exe"; do
    osslsigncode verify -CAfile "$root_ca" -in "$file" >/dev/null 2>&1 ||
      fail "not signed by the test publisher: $(basename "$file")"
  done
fi

echo "== upgrade and uninstall while Trovalen runs"
# Processes of this prefix alone whose command line matches a pattern (Wine's tasklist lists
# nothing).
prefix_runs() {
  local process
  for process in /proc/[0-9]*; do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "$process/environ" 2>/dev/null || continue
    tr '\0' ' ' <"$process/cmdline" 2>/dev/null | grep -qi "$1" && return 0
  done
  return 1
}
# The window program as it runs after sign-in.
running() {
  prefix_runs 'trovalen\.exe'
}
wait_for() {  # wait_for running|stopped
  for _ in $(seq 1 120); do
    if running; then [ "$1" = running ] && return 0; else [ "$1" = stopped ] && return 0; fi
    sleep 0.5
  done
  return 1
}
ran_during_uninstall=""
if [ -n "${TROVALEN_WINE_DISPLAY:-}" ]; then
  (cd "$work" && DISPLAY="$TROVALEN_WINE_DISPLAY" "$wine" "$installed/trovalen.exe" --minimized \
    >/dev/null 2>&1 &)
  if wait_for running; then
    # The silent upgrade closes it, replaces every file, exits 0 and starts it again.
    if ! "$wine_run" "$installer" /S; then
      fail "a silent upgrade over the running program failed"
    fi
    wait_for running || fail "the program that ran before the upgrade was not started again"
    ran_during_uninstall=yes
  else
    fail "trovalen.exe --minimized did not start"
  fi
else
  echo "skipped: no display for the window program (TROVALEN_WINE_DISPLAY)"
fi

if [ -n "$ran_during_uninstall" ]; then
  # The uninstaller closes the running program as the installer does, or, when it cannot,
  # removes nothing at all.
  "$wine_run" "$installed/uninstall.exe" /S
  # It goes on in a copy of itself (Un_A.exe or Au_.exe in the temporary folder) until done.
  for _ in $(seq 1 150); do
    prefix_runs 'un_a\.exe\|au_\.exe\|uninstall\.exe' || break
    sleep 1
  done
  if [ ! -e "$installed" ]; then
    wait_for stopped || fail "the uninstaller removed the files of a program that still runs"
  fi
  if running; then
    [ -f "$installed/trovalen.exe" ] && [ -f "$installed/Qt6Core.dll" ] && [ -f "$shortcut" ] &&
      [ -n "$(registry_value "$uninstall_key" DisplayName)" ] ||
      fail "an uninstall that could not close the program removed part of it"
    echo "the uninstaller could not close the program and removed nothing"
    (cd "$work" && DISPLAY="$TROVALEN_WINE_DISPLAY" "$wine" "$installed/trovalen.exe" --quit \
      >/dev/null 2>&1) || true
    wait_for stopped || fail "trovalen.exe --quit did not end the running program"
    [ -e "$installed" ] || fail "the uninstall went on after the program had ended"
  fi
  ran_during_uninstall=""
fi

echo "== silent uninstall"
if [ -e "$installed" ]; then
# The uninstaller runs from a copy of itself in the temporary folder, so that it can remove its
# own file, and returns at once: wait for the prefix's processes to end.
"$wine_run" "$installed/uninstall.exe" /S
for _ in $(seq 1 120); do
  [ -e "$installed" ] || break
  sleep 1
done
if [ -e "$installed" ]; then
  fail "left behind: $(cd "$installed" && find . -mindepth 1 | tr '\n' ' ')"
fi
fi  # else the uninstall above closed the program and removed everything
running && fail "the program still runs after the uninstall"
[ ! -e "$shortcut" ] || fail "Start-menu shortcut left behind"
(cd "$work" && "$wine" reg query "$uninstall_key" >/dev/null 2>&1) && fail "Apps entry left behind"
[ -z "$(registry_value "$run_key" Trovalen)" ] || fail "start at log-on value left behind"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "installer: all checks passed"
