; The Qavix installer for one user: no administrator rights, the programs in
; %LOCALAPPDATA%\Programs\Qavix and on the user's PATH, the daemon started at
; logon with no console window (the Run key), and an uninstaller that removes
; all of it but the user's data (%USERPROFILE%\.qavix and the daemon's log).
; Made by the windows-package target:
;   makensis -DVERSION=0.1.0 -DSTAGE=<folder with the programs> -DOUTFILE=<setup.exe> qavix.nsi
; Silent: setup.exe /S, and uninstall.exe /S.
; 64-bit, as the programs are (and Wine without 32-bit support runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrStr}
${UnStrStr}
${UnStrRep}

!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Qavix"
!define ENV_KEY "Environment"

Name "Qavix ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Qavix"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Qavix"
VIAddVersionKey "FileDescription" "Qavix installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Qavix"
VIAddVersionKey "LegalCopyright" "Qavix developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A daemon of an earlier install stops in order before its files are replaced.
!macro StopDaemon
  ${If} ${FileExists} "$INSTDIR\qavix-daemon.exe"
    nsExec::Exec '"$INSTDIR\qavix-daemon.exe" --stop'
    Pop $0
  ${EndIf}
!macroend

Section "Qavix"
  SetShellVarContext current
  !insertmacro StopDaemon
  SetOutPath "$INSTDIR"
  File "${STAGE}\qavix.exe"
  File "${STAGE}\qavix-daemon.exe"
  File "${STAGE}\qavix-background.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The user's PATH, unless it holds the folder already.
  ReadRegStr $0 HKCU "${ENV_KEY}" "Path"
  ${StrStr} $1 ";$0;" ";$INSTDIR;"
  ${If} $1 == ""
    ${If} $0 == ""
      WriteRegExpandStr HKCU "${ENV_KEY}" "Path" "$INSTDIR"
    ${Else}
      WriteRegExpandStr HKCU "${ENV_KEY}" "Path" "$0;$INSTDIR"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
  ${EndIf}

  ; At logon: the daemon without a console window.
  WriteRegStr HKCU "${RUN_KEY}" "Qavix" '"$INSTDIR\qavix-background.exe"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Qavix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Qavix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro StopDaemon
  DeleteRegValue HKCU "${RUN_KEY}" "Qavix"

  ; The folder out of the user's PATH, wherever it stands in it.
  ReadRegStr $0 HKCU "${ENV_KEY}" "Path"
  ${UnStrRep} $1 ";$0;" ";$INSTDIR;" ";"
  ${UnStrStr} $2 $1 ";$INSTDIR;"
  ${DoWhile} $2 != ""
    ${UnStrRep} $1 $1 ";$INSTDIR;" ";"
    ${UnStrStr} $2 $1 ";$INSTDIR;"
  ${Loop}
  ; Without the separators added above.
  StrCpy $1 $1 "" 1
  StrCpy $1 $1 -1
  ${If} $1 == ""
    DeleteRegValue HKCU "${ENV_KEY}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${ENV_KEY}" "Path" $1
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000

  Delete "$INSTDIR\qavix.exe"
  Delete "$INSTDIR\qavix-daemon.exe"
  Delete "$INSTDIR\qavix-background.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
