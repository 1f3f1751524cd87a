; The per-user installer of the Windows agent (NSIS, built by scripts/windows.sh package). It needs
; no administrator rights: the program goes to the user's local programs folder
; (%LOCALAPPDATA%\Programs\Quillforge Local Agent), with a Start-menu entry and an entry in the
; user's list of installed apps. The uninstaller removes the program, the entry and the autostart
; value; the vault (%APPDATA%\Quillforge\Agent) and the settings stay unless the user asks
; (a question, or /REMOVEVAULT when silent).
; makensis -DVERSION=... -DAGENT_EXE=... -DICON=... -DOUTFILE=... installer.nsi
; The agent is x64 only, and so is its installer.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "Quillforge Local Agent"
!define EXE "quillforge-local-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillforgeLocalAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define WINDOW_CLASS "QuillforgeLocalAgentWindow"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Quillforge"

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString AgentRunning ${LANG_ENGLISH} "${PRODUCT} is running. Choose Exit in its window, then Retry."
LangString AgentRunning ${LANG_RUSSIAN} "${PRODUCT} запущен. Нажмите «Выход» в его окне, затем «Повтор»."
LangString RemoveVault ${LANG_ENGLISH} "Also delete the vault (every site's workspaces, secrets and client certificates) and the agent's settings? They cannot be restored without an export."
LangString RemoveVault ${LANG_RUSSIAN} "Удалить также хранилище (рабочие пространства, секреты и клиентские сертификаты всех сайтов) и настройки агента? Без экспорта их не восстановить."

; A running agent holds its executable: it is asked to be ended first.
!macro WAIT_FOR_EXIT un
Function ${un}WaitForExit
  retry:
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    IfSilent 0 +3
      SetErrorLevel 3
      Quit
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(AgentRunning)" IDRETRY retry
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_EXIT ""
!insertmacro WAIT_FOR_EXIT "un."

Section
  Call WaitForExit
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${AGENT_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillforge"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Call un.WaitForExit
  DeleteRegValue HKCU "${RUN_KEY}" "QuillforgeLocalAgent"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEVAULT" $1
  ${If} ${Errors}
    IfSilent keep
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveVault)" IDYES remove
    Goto keep
  ${EndIf}
  remove:
  RMDir /r "$APPDATA\Quillforge\Agent"
  RMDir "$APPDATA\Quillforge"
  DeleteRegKey HKCU "Software\Quillforge\LocalAgent"
  DeleteRegKey /ifempty HKCU "Software\Quillforge"
  keep:
SectionEnd
