; The Windows installer of Trovalen: a per-user install, without administrator rights, into
; %LOCALAPPDATA%\Programs\Trovalen, with a Start-menu shortcut, an entry in the system's list of
; apps (with the uninstaller), and the choice to start Trovalen at log-on.
;
; Built by the `installer` target (cmake/windows/make_installer.cmake), which defines:
;   VERSION      the program's version
;   FILES        an include file of the install and uninstall steps for every installed file
;   OUTFILE      the installer to write
;   SIGN         (optional) the command that signs a file given as %1
; Silent mode: Trovalen-Setup-<version>.exe /S [/AUTOSTART | /NOAUTOSTART] [/D=<folder>]
; (neither keeps the choice an earlier install holds); the uninstaller:
; uninstall.exe /S.

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define NAME "Trovalen"
!define EXE "trovalen.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Trovalen"
; The same value the settings view's start-at-log-on switch writes and reads.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Trovalen"
; The mutex a running trovalen.exe holds (platform::mark_program_running).
!define RUNNING_MUTEX "Local\Trovalen-Running"
; How long a running program is given to end after it was asked to quit, in half seconds.
!define QUIT_WAIT 120

!ifdef SIGN
  !finalize '${SIGN} "%1"'
  !uninstfinalize '${SIGN} "%1"'
!endif

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Trovalen"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${NAME}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) Trovalen"

!include "${FILES}"
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Trovalen"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var WasRunning

; A running Trovalen holds its files open: before anything is replaced or removed it is asked to
; quit as its own Quit does (a backup still going is asked about there), and waited for. A
; silent run that cannot close it ends with status 2 and changes nothing; interactively the
; user is told and may try again.
!macro TROVALEN_CLOSE_RUNNING prefix
Function ${prefix}CloseRunning
  StrCpy $WasRunning 0
  retry:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $WasRunning == 0
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Trovalen is running. Setup closes it before it changes its files (as Quit in its tray menu does) and, after an upgrade, starts it again.$\r$\n$\r$\nChoose OK to close Trovalen now, or Cancel to stop here and change nothing." /SD IDOK IDOK +2
      Quit
    ${EndIf}
    StrCpy $WasRunning 1
    Exec '"$INSTDIR\${EXE}" --quit'
    StrCpy $1 0
  wait:
    Sleep 500
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $1 $1 + 1
    IntCmp $1 ${QUIT_WAIT} 0 wait 0
    IfSilent 0 ask
      SetErrorLevel 2
      Quit
  ask:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Trovalen is still running, so its files cannot be replaced. It may be finishing a backup or waiting for your answer.$\r$\n$\r$\nClose Trovalen, then choose Retry. Cancel stops here and changes nothing." IDRETRY retry
    Quit
  done:
FunctionEnd
!macroend
!insertmacro TROVALEN_CLOSE_RUNNING ""
!insertmacro TROVALEN_CLOSE_RUNNING "un."

Section "-Trovalen" SectionProgram
  SetShellVarContext current
  !insertmacro TROVALEN_INSTALL_FILES
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${EXE}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\${UNINSTALLER}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\${UNINSTALLER}$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Start Trovalen when I sign in" SectionAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" "$\"$INSTDIR\${EXE}$\" --minimized"
SectionEnd

; The option left unticked means no start at log-on: an earlier install's value goes too.
Section "-Autostart off"
  ${IfNot} ${SectionIsSelected} ${SectionAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

; A program that was running before an upgrade runs again after it, as it was: in the tray.
Section "-Start again"
  ${If} $WasRunning == 1
    Exec '"$INSTDIR\${EXE}" --minimized'
  ${EndIf}
SectionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "Trovalen needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  Call CloseRunning
  ; A silent install chooses start at log-on on the command line (/AUTOSTART on, /NOAUTOSTART
  ; off); without either, an install over an earlier one keeps the choice the user made since,
  ; in the settings view.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionAutostart} 0
    Return
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SectionAutostart} ${SF_SELECTED}
  ${Else}
    ClearErrors
    ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${IfNot} ${Errors}
      SectionSetFlags ${SectionAutostart} ${SF_SELECTED}
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  SetRegView 64
  ; The uninstaller removes what the installer put there and nothing else: a folder the user
  ; chose may hold other files. The user's backup sets and logs stay for a later install.
  !insertmacro TROVALEN_UNINSTALL_FILES
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Function un.onInit
  SetRegView 64
  Call un.CloseRunning
FunctionEnd
