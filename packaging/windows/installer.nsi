; The Windows installer of Dovetun Client: 64-bit, per user (no elevation), into
; %LOCALAPPDATA%\Programs\Dovetun Client, with a Start-menu shortcut and an entry in the current
; user's list of installed programs; the folder is added to the user's Path, so that
; dovetun-tunnels runs from any console. scripts/package.sh builds it with makensis and these
; definitions:
;   VERSION            the project's version, 1.1.0
;   VERSION_FOUR_PART  the same in four parts, 1.1.0.0
;   STAGE              the folder with dovetun-client.exe, WebView2Loader.dll, dovetun-tunnels.exe
;   ICON               the program's .ico
;   MIN_WEBVIEW2       the oldest WebView2 runtime the program accepts
;   OUTFILE            the installer to write
;   SIGN_COMMAND       optional: a command that signs the file named by its last argument in place;
;                      the installer and the uninstaller inside it are signed with it
Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrStr}
${UnStrRep}

!define APP_NAME "Dovetun Client"
!define PROGRAM "dovetun-client.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DovetunClient"
; The value the program writes when launch at login is on.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "DovetunClient"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"
; The user's own Path, which Windows joins to the system's for each new process.
!define ENVIRONMENT_KEY "Environment"

!ifdef SIGN_COMMAND
  !finalize '${SIGN_COMMAND} "%1"'
  !uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

Name "${APP_NAME}"
OutFile "${OUTFILE}"
; An earlier installation is upgraded where it is.
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_FOUR_PART}"
VIFileVersion "${VERSION_FOUR_PART}"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION_FOUR_PART}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "dovetun-client"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Dovetun Client developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${APP_NAME} will be removed from the folder below. Your tunnel configurations (in $APPDATA\dovetun-client) are kept."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running program holds its executable open, so it cannot be replaced or removed: the user is
; asked to close it and to try again. Without a user to ask (/S), the installer ends with
; status 2 and changes nothing.
!macro WAIT_UNTIL_CLOSED prefix
Function ${prefix}WaitUntilClosed
  ${Do}
    StrCpy $R0 ""
    ${ForEach} $R1 1 2 + 1
      ${If} $R1 == 1
        StrCpy $R2 "$INSTDIR\${PROGRAM}"
      ${Else}
        StrCpy $R2 "$INSTDIR\dovetun-tunnels.exe"
      ${EndIf}
      ${If} ${FileExists} $R2
        ClearErrors
        FileOpen $R3 $R2 a
        ${If} ${Errors}
          StrCpy $R0 $R2
        ${Else}
          FileClose $R3
        ${EndIf}
      ${EndIf}
    ${Next}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${APP_NAME} is running ($R0) and must be closed first.$\n$\nClose its window and stop dovetun-tunnels, then choose Retry." \
      /SD IDCANCEL IDRETRY retry
    DetailPrint "${APP_NAME} is running and must be closed first: $R0"
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

; The runtime check the program makes at start, through the same loader: the version of the
; installed WebView2 runtime, which must be MIN_WEBVIEW2 or newer. The program offers to install
; a missing runtime itself, so the installer only says so.
Function CheckWebViewRuntime
  StrCpy $0 ""
  System::Call 'kernel32::LoadLibraryW(w "$INSTDIR\WebView2Loader.dll") p .r1'
  ${If} $1 P<> 0
    System::Call 'kernel32::GetProcAddress(p r1, m "GetAvailableCoreWebView2BrowserVersionString") p .r2'
    ${If} $2 P<> 0
      System::Call '::$2(p 0, *p 0 r3) i .r4'
      ${If} $4 == 0
      ${AndIf} $3 P<> 0
        System::Call 'kernel32::lstrcpynW(w .r0, p r3, i ${NSIS_MAX_STRLEN})'
        System::Call 'ole32::CoTaskMemFree(p r3)'
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::FreeLibrary(p r1)'
  ${EndIf}
  ${If} $0 != ""
    ${VersionCompare} $0 "${MIN_WEBVIEW2}" $5
    ${If} $5 != 2
      DetailPrint "Microsoft Edge WebView2 runtime $0 found"
      Return
    ${EndIf}
  ${EndIf}
  DetailPrint "The Microsoft Edge WebView2 runtime is missing; ${APP_NAME} will offer to install it when it first starts."
  MessageBox MB_OK|MB_ICONINFORMATION \
    "${APP_NAME} needs the Microsoft Edge WebView2 runtime, which this computer does not have (or only in a version older than ${MIN_WEBVIEW2}).$\n$\nWhen ${APP_NAME} first starts, it will offer to download and install it." \
    /SD IDOK
FunctionEnd

; Tells running programs (Explorer, so the consoles it starts) that the user's environment changed.
!macro ANNOUNCE_ENVIRONMENT
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=500
!macroend

; Adds the installation folder to the user's Path, unless it is there already (an upgrade).
Function AddToPath
  ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
  ${StrStr} $1 ";$0;" ";$INSTDIR;"
  ${If} $1 != ""
    Return
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR"
  ${Else}
    StrCpy $0 "$0;$INSTDIR"
  ${EndIf}
  WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$0"
  !insertmacro ANNOUNCE_ENVIRONMENT
FunctionEnd

; Takes the installation folder out of the user's Path, leaving the other entries as they are.
Function un.RemoveFromPath
  ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
  ${UnStrRep} $1 ";$0;" ";$INSTDIR;" ";"
  ${If} $1 == ";$0;"
    Return
  ${EndIf}
  ; Without the separators added above.
  StrCpy $1 $1 "" 1
  StrCpy $1 $1 -1
  ${If} $1 == ""
    DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$1"
  ${EndIf}
  !insertmacro ANNOUNCE_ENVIRONMENT
FunctionEnd

Section "Install"
  Call WaitUntilClosed
  SetOutPath "$INSTDIR"
  File "${STAGE}\${PROGRAM}"
  File "${STAGE}\WebView2Loader.dll"
  File "${STAGE}\dovetun-tunnels.exe"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "dovetun-client"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call AddToPath
  Call CheckWebViewRuntime
SectionEnd

Section "Uninstall"
  Call un.WaitUntilClosed
  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\dovetun-tunnels.exe"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Call un.RemoveFromPath
  ; What the program made for itself: the web view's cache, the files in which running copies
  ; publish their runs, and the log folder. The configurations stay.
  RMDir /r "$LOCALAPPDATA\dovetun-client\WebView2"
  RMDir /r "$LOCALAPPDATA\dovetun-client\runs"
  RMDir /r "$LOCALAPPDATA\dovetun-client\logs"
  RMDir "$LOCALAPPDATA\dovetun-client"
  DetailPrint "Your tunnel configurations in $APPDATA\dovetun-client are kept."
SectionEnd
