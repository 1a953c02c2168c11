#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own (a machine that never had
# Trovalen): a silent install with start at log-on, the installed command-line program run from
# its folder, the signatures checked against the test root, then a silent uninstall that must
# leave no file, shortcut or registry value behind.
#
#   TROVALEN_MAKER=NAME windows_installer_test.sh WINE_RUN INSTALLER WORK_FOLDER [ROOT_CA]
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
# One maker's name (TROVALEN_MAKER) in the Apps entry and in the version information of the
# installer and of the programs (UTF-16 strings, each value after its name).
maker="${TROVALEN_MAKER:?no maker name (TROVALEN_MAKER)}"
[ "$(registry_value "$uninstall_key" Publisher)" = "$maker" ] ||
  fail "the Apps entry's publisher is '$(registry_value "$uninstall_key" Publisher)'"
for file in "$installer" "$installed/trovalen.exe" "$installed/trovalen-cli.exe"; do
  company="$(strings -el "$file" | grep -x -A1 CompanyName | tail -n 1)"
  [ "$company" = "$maker" ] || fail "$(basename "$file") names its maker '$company'"
done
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

echo "== the command-line program on the PATH: off unless chosen, kept, off and on again"
environment_key='HKCU\Environment'
user_path() {
  registry_value "$environment_key" Path
}
[ -z "$(user_path)" ] || fail "an install without /ADDTOPATH changed the PATH: $(user_path)"
# The user's own entries stay as they were, in their order, around the one Setup adds.
own='C:\keep\bin;D:\tools'
(cd "$work" && "$wine" reg add "$environment_key" /v Path /t REG_EXPAND_SZ /d "$own" /f \
  >/dev/null 2>&1) || fail "the test could not set the PATH"
# switches, then the PATH after the install
path_cases=(
  ""             "$own"
  "/ADDTOPATH"   "$own;$location"
  ""             "$own;$location"
  "/ADDTOPATH"   "$own;$location"
  "/NOADDTOPATH" "$own"
  "/ADDTOPATH"   "$own;$location"
)
for ((k = 0; k < ${#path_cases[@]}; k += 2)); do
  # shellcheck disable=SC2086  # no switch is no argument
  "$wine_run" "$installer" /S ${path_cases[k]}
  [ "$(user_path)" = "${path_cases[k + 1]}" ] ||
    fail "after /S ${path_cases[k]} the PATH is '$(user_path)', not '${path_cases[k + 1]}'"
done
# A program started afresh finds trovalen-cli by its name alone.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
if ! output="$(cd "$work" && "$wine" cmd /c trovalen-cli --help 2>&1)"; then
  fail "trovalen-cli is not found on the PATH: $output"
fi
case "$output" in
  *Usage*|*usage*) ;;
  *) fail "trovalen-cli --help from the PATH printed: $output" ;;
esac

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
  # Every installed program and library: a code-integrity policy checks each loaded module.
  signed=0
  while IFS= read -r -d '' file; do
    osslsigncode verify -CAfile "$root_ca" -in "$file" >/dev/null 2>&1 ||
      fail "not signed by the test publisher: ${file#"$installed/"}"
    signed=$((signed + 1))
  done < <(find "$installer" "$installed" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  # The installer, the two programs, the uninstaller, four Qt libraries and three plugins.
  [ "$signed" -ge 11 ] || fail "only $signed programs and libraries were checked"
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
# The process exists well before the program has a window to take a request to quit; once it
# has, it holds the mutex the installer looks for, which a probe of the build finds.
wait_for_started() {
  for _ in $(seq 1 120); do
    (cd "$work" && "$wine" "${TROVALEN_MARKED_PROBE:?no probe (TROVALEN_MARKED_PROBE)}" \
      >/dev/null 2>&1) && return 0
    sleep 0.5
  done
  return 1
}
# The ids of the program's processes.
program_ids() {
  local process
  for process in /proc/[0-9]*; do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "$process/environ" 2>/dev/null || continue
    tr '\0' ' ' <"$process/cmdline" 2>/dev/null | grep -qi 'trovalen\.exe' && echo "${process#/proc/}"
  done
}
ran_during_uninstall=""
# The display of the window program: the one named, or the first of the suite's slots.
if [ -z "${TROVALEN_WINE_DISPLAY:-}" ] && [ -n "${TROVALEN_WINE_DISPLAYS:-}" ]; then
  TROVALEN_WINE_DISPLAY="${TROVALEN_WINE_DISPLAYS%% *}"
fi
if [ -n "${TROVALEN_WINE_DISPLAY:-}" ]; then
  (cd "$work" && DISPLAY="$TROVALEN_WINE_DISPLAY" "$wine" "$installed/trovalen.exe" --minimized \
    >/dev/null 2>&1 &)
  if wait_for_started; then
    before="$(program_ids)"
    # The silent upgrade closes it, replaces every file, exits 0 and starts it again.
    if ! "$wine_run" "$installer" /S; then
      fail "a silent upgrade over the running program failed"
    fi
    wait_for_started || fail "the program that ran before the upgrade was not started again"
    for id in $before; do
      [ ! -e "/proc/$id" ] || fail "the upgrade left the program that ran before it running"
    done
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
  # It goes on in a copy of itself (Un.exe, Un_A.exe or Au_.exe in the temporary folder) until
  # done.
  for _ in $(seq 1 150); do
    prefix_runs '[\\/]un\.exe\|un_a\.exe\|au_\.exe\|uninstall\.exe' || break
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
[ "$(user_path)" = "$own" ] || fail "the uninstall left the PATH as '$(user_path)'"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "installer: all checks passed"
