; The Windows installer of Trovalen: a per-user install, without administrator rights, into
; %LOCALAPPDATA%\Programs\Trovalen, with a Start-menu shortcut, an entry in the system's list of
; apps (with the uninstaller), and two choices: start Trovalen at sign-in, and add its folder
; (trovalen-cli) to the user's PATH.
;
; Built by the `installer` target (cmake/windows/make_installer.cmake), which defines:
;   VERSION      the program's version
;   MAKER        the maker's name (TROVALEN_MAKER): publisher, company and copyright
;   FILES        an include file of the install and uninstall steps for every installed file
;   OUTFILE      the installer to write
;   HEADER_BITMAP, WIZARD_BITMAP  the pages' images (packaging/windows/installer_images.py)
;   SIGN         (optional) the command that signs a file given as %1
; Silent mode: Trovalen-Setup-<version>.exe /S [/AUTOSTART | /NOAUTOSTART]
; [/ADDTOPATH | /NOADDTOPATH] [/D=<folder>] (for each pair, neither keeps the choice an earlier
; install holds); the uninstaller: uninstall.exe /S.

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
; The user's own PATH, which a command prompt started after the install reads.
!define ENVIRONMENT_KEY "Environment"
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
VIAddVersionKey /LANG=1033 "CompanyName" "${MAKER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${MAKER}"

!include "${FILES}"
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"
!include "nsDialogs.nsh"
!include "WinMessages.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${HEADER_BITMAP}"
!define MUI_HEADERIMAGE_UNBITMAP "${HEADER_BITMAP}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Welcome to Trovalen ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Setup installs Trovalen, the file backup manager, for your account alone: no administrator rights are needed.$\r$\n$\r$\nYour backup sets and logs in Documents\Trovalen are kept, by an upgrade and by uninstalling.$\r$\n$\r$\nClick Next to continue."
!define MUI_FINISHPAGE_TITLE "Trovalen is installed"
!define MUI_FINISHPAGE_TEXT "Trovalen ${VERSION} is installed in $INSTDIR. You find it in the Start menu."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Trovalen"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
Page custom OptionsPage OptionsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var WasRunning
; The two choices, 1 or 0: start at sign-in, and the install folder on the user's PATH.
Var Autostart
Var AddToPath
Var AutostartBox
Var AddToPathBox
; The folder an earlier install went to, whose PATH entry an upgrade replaces.
Var EarlierFolder

; The options page, worded for its two choices; each starts as the earlier install left it.
Function OptionsPage
  !insertmacro MUI_HEADER_TEXT "Options" "Choose how Trovalen starts and where its command-line program can be run."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateCheckbox} 0 0 100% 12u "&Start Trovalen when I sign in"
  Pop $AutostartBox
  ${NSD_CreateLabel} 12u 14u -12u 20u "Trovalen waits in the notification area, runs the backups you scheduled and shows their progress."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "&Add trovalen-cli to my PATH"
  Pop $AddToPathBox
  ${NSD_CreateLabel} 12u 58u -12u 28u "A command prompt opened after the install runs trovalen-cli from any folder. Only your own account's PATH changes, and uninstalling takes the entry out again."
  Pop $0
  ${If} $Autostart == 1
    ${NSD_Check} $AutostartBox
  ${EndIf}
  ${If} $AddToPath == 1
    ${NSD_Check} $AddToPathBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
  ${NSD_GetState} $AutostartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
  ${NSD_GetState} $AddToPathBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AddToPath 1
  ${Else}
    StrCpy $AddToPath 0
  ${EndIf}
FunctionEnd

; The PATH is a list of folders separated by ";". $R2 becomes the list $R0 without every entry
; that names the folder $R1 (letter case ignored, with or without a final backslash), in the
; same order and otherwise as it was; $R3 becomes 1 when there was such an entry, else 0.
!macro TROVALEN_PATH_WITHOUT prefix
Function ${prefix}PathWithout
  StrCpy $R2 ""
  StrCpy $R3 0
  StrCpy $R6 $R0
  ${DoWhile} $R6 != ""
    StrCpy $R4 0
    ${Do}
      StrCpy $R5 $R6 1 $R4
      ${IfThen} $R5 == "" ${|} ${ExitDo} ${|}
      ${IfThen} $R5 == ";" ${|} ${ExitDo} ${|}
      IntOp $R4 $R4 + 1
    ${Loop}
    ${If} $R4 == 0
      StrCpy $R5 ""
    ${Else}
      StrCpy $R5 $R6 $R4
    ${EndIf}
    IntOp $R4 $R4 + 1
    StrCpy $R6 $R6 "" $R4
    ${If} $R5 == $R1
    ${OrIf} $R5 == "$R1\"
      StrCpy $R3 1
    ${ElseIf} $R2 == ""
      StrCpy $R2 $R5
    ${Else}
      StrCpy $R2 "$R2;$R5"
    ${EndIf}
  ${Loop}
FunctionEnd

; Writes the list $R2 as the user's PATH when it differs from $R0, the PATH as read (an empty
; list removes the value), and tells the programs that run that it changed.
Function ${prefix}WritePath
  StrCmpS $R2 $R0 unchanged
  ${If} $R2 == ""
    DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" $R2
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=1000
  unchanged:
FunctionEnd

; Reads the user's PATH into $R0; a value too long for the installer's strings comes back
; shortened, so then it is left as it is and the error flag is set.
Function ${prefix}ReadPath
  ClearErrors
  ReadRegStr $R0 HKCU "${ENVIRONMENT_KEY}" "Path"
  ClearErrors
  StrLen $R4 $R0
  IntOp $R5 ${NSIS_MAX_STRLEN} - 2
  ${If} $R4 >= $R5
    DetailPrint "Your PATH is too long for Setup to change; it is left as it is."
    SetErrors
  ${EndIf}
FunctionEnd
!macroend
!insertmacro TROVALEN_PATH_WITHOUT ""
!insertmacro TROVALEN_PATH_WITHOUT "un."

; A running Trovalen holds its files open: before anything is replaced or removed it is asked to
; quit as its own Quit does (a backup still going is asked about there), and waited for. A
; silent run that cannot close it ends with status 2 and changes nothing; interactively the
; user is told and may try again.
!macro TROVALEN_CLOSE_RUNNING prefix
; $R8 becomes 1 while a process of the program's name runs, else 0. The mutex goes with an
; ending process's handles, its loaded program and libraries only a moment later: until then
; they can be neither replaced nor removed.
Function ${prefix}ProgramRuns
  StrCpy $R8 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r3'
  IntCmp $3 -1 snapshot_done
  ; PROCESSENTRY32W (64-bit): its size first, the file name of the program at byte 44.
  System::Alloc 568
  Pop $4
  System::Call '*$4(i 568)'
  System::Call 'kernel32::Process32FirstW(p r3, p r4) i .r5'
  ${DoWhile} $5 <> 0
    System::Call '*$4(i, i, i, i, l, i, i, i, i, i, &w260 .r6)'
    ${If} $6 == "${EXE}"
      StrCpy $R8 1
      ${ExitDo}
    ${EndIf}
    System::Call 'kernel32::Process32NextW(p r3, p r4) i .r5'
  ${Loop}
  System::Free $4
  System::Call 'kernel32::CloseHandle(p r3)'
  snapshot_done:
FunctionEnd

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
    StrCmp $0 0 0 held
    Call ${prefix}ProgramRuns
    StrCmp $R8 0 done still
  held:
    System::Call 'kernel32::CloseHandle(p r0)'
  still:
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
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${MAKER}"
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

; The option left unticked means no start at sign-in: an earlier install's value goes too.
Section "-Start at sign-in"
  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" "$\"$INSTDIR\${EXE}$\" --minimized"
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

; The install folder on the user's PATH, once, at the end, or not at all; an earlier install's
; entry goes (it may name another folder), every other entry stays as it was.
Section "-Command-line program on the PATH"
  Call ReadPath
  ${IfNot} ${Errors}
    StrCpy $R1 $INSTDIR
    Call PathWithout
    ${If} $EarlierFolder != ""
      StrCpy $R7 $R0
      StrCpy $R0 $R2
      StrCpy $R1 $EarlierFolder
      Call PathWithout
      StrCpy $R0 $R7
    ${EndIf}
    ${If} $AddToPath == 1
      ${If} $R2 == ""
        StrCpy $R2 $INSTDIR
      ${Else}
        StrCpy $R2 "$R2;$INSTDIR"
      ${EndIf}
    ${EndIf}
    Call WritePath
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
  ; Each choice starts as an install over an earlier one finds it: start at sign-in as the user
  ; left it since, in the settings view; the PATH entry as the earlier install wrote it. A fresh
  ; install starts with both off. A silent install may say on or off for each.
  StrCpy $Autostart 0
  ClearErrors
  ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${IfNot} ${Errors}
    StrCpy $Autostart 1
  ${EndIf}
  StrCpy $AddToPath 0
  ReadRegStr $EarlierFolder HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $EarlierFolder != ""
    Call ReadPath
    StrCpy $R1 $EarlierFolder
    Call PathWithout
    StrCpy $AddToPath $R3
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    StrCpy $Autostart 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    StrCpy $Autostart 0
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/ADDTOPATH" $1
  ${IfNot} ${Errors}
    StrCpy $AddToPath 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOADDTOPATH" $1
  ${IfNot} ${Errors}
    StrCpy $AddToPath 0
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
  Call un.ReadPath
  ${IfNot} ${Errors}
    StrCpy $R1 $INSTDIR
    Call un.PathWithout
    Call un.WritePath
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Function un.onInit
  SetRegView 64
  Call un.CloseRunning
FunctionEnd
