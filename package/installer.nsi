; installer.nsi: Pelmar's per-user setup program (NSIS 3, Unicode), made by
; scripts/package from the same staged folder as the zip:
;
;   makensis -DSTAGE=<folder> -DVERSION=1.0.0 -DARCH=x64 -DOUTFILE=<setup.exe>
;            -DICON=<app.ico> -DWINDOW_CLASS=<main window class>
;            -DEXIT_COMMAND=<ID_CMD_EXIT> package/installer.nsi
;
; (x64: with -XTarget amd64-unicode before the script, since a 32-bit stub
; cannot run under a 64-bit-only Wine.) No administrator rights: everything
; goes to the user's own folders and registry. The uninstaller asks a running
; Pelmar to exit through its own Exit command, so that it restores the proxy
; setting and ends its helper programs; what a Pelmar that was killed or
; crashed left (its helper programs, the proxy switched on) is handed to
; "Pelmar.exe /restoreproxy", the program's own restore. Then it removes
; exactly the files it installed (never a whole folder the user may have
; chosen for other things), the shortcuts and HKCU\Software\Pelmar when
; nothing else is in it, and keeps %APPDATA%\Pelmar unless asked to remove it.
;
; Command line, for silent (/S) runs as well:
;   setup:     /STARTATLOGIN   also make the start-at-login shortcut
;              /RUNPELMAR      start Pelmar when done ("Pelmar.exe /updated",
;                              which waits for the Pelmar that ran this setup
;                              to be gone); Pelmar's own update passes it with
;                              /D= its folder, so the new version lands where
;                              the old one ran. A setup that fails starts the
;                              Pelmar that is there, so the user keeps one.
;   uninstall: /REMOVESETTINGS also remove %APPDATA%\Pelmar

Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define PRODUCT "Pelmar"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pelmar"
; The same name as the settings dialog's start-at-login shortcut, so each
; sees what the other made.
!define STARTUP_LINK "$SMSTARTUP\Pelmar.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pelmar"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION} (${ARCH})"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "Pelmar"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunPelmar

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used where the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgram ${LANG_ENGLISH} "Pelmar and its Start menu shortcut"
LangString SecProgram ${LANG_SIMPCHINESE} "Pelmar 及开始菜单快捷方式"
LangString SecStartAtLogin ${LANG_ENGLISH} "Start Pelmar when I log in"
LangString SecStartAtLogin ${LANG_SIMPCHINESE} "开机自动启动"
LangString SecUnProgram ${LANG_ENGLISH} "Pelmar's program files and shortcuts"
LangString SecUnProgram ${LANG_SIMPCHINESE} "Pelmar 的程序文件和快捷方式"
LangString SecUnSettings ${LANG_ENGLISH} "Also remove my settings and log (%APPDATA%\Pelmar)"
LangString SecUnSettings ${LANG_SIMPCHINESE} "同时删除我的设置和日志（%APPDATA%\Pelmar）"
LangString UninstallLinkName ${LANG_ENGLISH} "Uninstall Pelmar"
LangString UninstallLinkName ${LANG_SIMPCHINESE} "卸载 Pelmar"
LangString StillRunning ${LANG_ENGLISH} "Pelmar is still running. Exit it from its tray icon's menu, then choose Retry."
LangString StillRunning ${LANG_SIMPCHINESE} "Pelmar 仍在运行。请在托盘图标的菜单中选择“退出”，然后点击“重试”。"
LangString FileInUse ${LANG_ENGLISH} "A file of Pelmar is in use and could not be replaced or removed:"
LangString FileInUse ${LANG_SIMPCHINESE} "Pelmar 的文件正在使用，无法替换或删除："
LangString ProxyNotRestored ${LANG_ENGLISH} "Pelmar's saved proxy settings could not be restored; they stay in HKCU\Software\Pelmar\SavedProxySettings."
LangString ProxyNotRestored ${LANG_SIMPCHINESE} "无法恢复 Pelmar 保存的原代理设置，它们保留在 HKCU\Software\Pelmar\SavedProxySettings 中。"
LangString ProxyOptionsNotSet ${LANG_ENGLISH} "Pelmar gave your proxy settings back, but Windows' connection options could not be updated to them; check the proxy in Internet Options."
LangString ProxyOptionsNotSet ${LANG_SIMPCHINESE} "Pelmar 已恢复原来的代理设置，但未能同步更新 Windows 的连接选项；请在“Internet 选项”中查看代理设置。"

; Asks a running Pelmar to exit as its own Exit command does, and waits up to
; 15 s for its window to go and its program file to be free. $0: "ok" or
; "running".
!macro EXIT_RUNNING_PELMAR un
Function ${un}ExitRunningPelmar
  Push $1
  Push $2
  StrCpy $2 0
  FindWindow $1 "${WINDOW_CLASS}"
  ${If} $1 <> 0
    SendMessage $1 ${WM_COMMAND} ${EXIT_COMMAND} 0 /TIMEOUT=10000
  ${EndIf}
  ${Do}
    FindWindow $1 "${WINDOW_CLASS}"
    ${If} $1 = 0
      ; The window is gone; the process ends a moment later and frees its file.
      ${IfNot} ${FileExists} "$INSTDIR\Pelmar.exe"
        ${Break}
      ${EndIf}
      ClearErrors
      FileOpen $1 "$INSTDIR\Pelmar.exe" a
      ${IfNot} ${Errors}
        FileClose $1
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $2 > 150
      StrCpy $0 "running"
      Pop $2
      Pop $1
      Return
    ${EndIf}
    Sleep 100
  ${Loop}
  StrCpy $0 "ok"
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro EXIT_RUNNING_PELMAR ""
!insertmacro EXIT_RUNNING_PELMAR "un."

Function RunPelmar
  ; Started from its own folder, which it takes as its start folder.
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\Pelmar.exe"'
FunctionEnd

Var StartWhenDone

Function .onInstSuccess
  ${If} $StartWhenDone == "1"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\Pelmar.exe" /updated'
  ${EndIf}
FunctionEnd

Function .onInstFailed
  ${If} $StartWhenDone == "1"
  ${AndIf} ${FileExists} "$INSTDIR\Pelmar.exe"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\Pelmar.exe" /updated'
  ${EndIf}
FunctionEnd

Section "!$(SecProgram)" SecMain
  SectionIn RO
  SetShellVarContext current
  ; An upgrade replaces the files of a running Pelmar: it exits first.
  ${Do}
    Call ExitRunningPelmar
    ${If} $0 == "ok"
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${STAGE}\Pelmar.exe"
  File "${STAGE}\plinkex.exe"
  File "${STAGE}\polipo.exe"
  File "${STAGE}\pelmar-passwd.exe"
  File "${STAGE}\pconfig"
  File "${STAGE}\domestic-domains.dat"
  ; The hand-kept list of earlier versions, which the table replaced.
  Delete "$INSTDIR\domestic-domains.txt"
  File "${STAGE}\cn-ranges.dat"
  File "${STAGE}\config.ini"
  File "${STAGE}\site.ini"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENCE-PuTTY.txt"
  File "${STAGE}\LICENCE-china-domains.txt"
  File "${STAGE}\LICENCE-libidn2.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The working folder of a shortcut is the output path at its creation.
  CreateDirectory "$SMPROGRAMS\Pelmar"
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\Pelmar\Pelmar.lnk" "$INSTDIR\Pelmar.exe" "" "$INSTDIR\Pelmar.exe" 0
  CreateShortcut "$SMPROGRAMS\Pelmar\$(UninstallLinkName).lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Pelmar.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "$(SecStartAtLogin)" SecStartup
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  CreateShortcut "${STARTUP_LINK}" "$INSTDIR\Pelmar.exe" "" "$INSTDIR\Pelmar.exe" 0
SectionEnd

; Deletes one installed file; a file still in use is reported (or, silent,
; left behind) rather than ending the uninstall half done.
!macro REMOVE_FILE path
  ClearErrors
  Delete "${path}"
  ${If} ${Errors}
    DetailPrint "$(FileInUse) ${path}"
  ${EndIf}
!macroend

Section "!un.$(SecUnProgram)" SecUnMain
  SectionIn RO
  SetShellVarContext current
  ${Do}
    Call un.ExitRunningPelmar
    ${If} $0 == "ok"
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}

  ; A run that did not end cleanly left its journal of the user's proxy
  ; settings: Pelmar's own restore gives them back (0; 3 when Windows'
  ; connection options could not follow, the journal gone all the same), or
  ; leaves a journal it cannot read where it is (1), the only copy of what the
  ; user had.
  ${If} ${FileExists} "$INSTDIR\Pelmar.exe"
    ClearErrors
    ExecWait '"$INSTDIR\Pelmar.exe" /restoreproxy' $0
    ${If} ${Errors}
      DetailPrint "$(ProxyNotRestored)"
    ${ElseIf} $0 == 0
      DeleteRegKey HKCU "Software\Pelmar\SavedProxySettings"
    ${ElseIf} $0 == 3
      ; Given back and the journal gone: only the connection options lag.
      DetailPrint "$(ProxyOptionsNotSet)"
    ${Else}
      DetailPrint "$(ProxyNotRestored)"
    ${EndIf}
  ${EndIf}
  DeleteRegKey /ifempty HKCU "Software\Pelmar"

  !insertmacro REMOVE_FILE "$INSTDIR\Pelmar.exe"
  !insertmacro REMOVE_FILE "$INSTDIR\plinkex.exe"
  !insertmacro REMOVE_FILE "$INSTDIR\polipo.exe"
  !insertmacro REMOVE_FILE "$INSTDIR\pelmar-passwd.exe"
  !insertmacro REMOVE_FILE "$INSTDIR\pconfig"
  !insertmacro REMOVE_FILE "$INSTDIR\domestic-domains.dat"
  !insertmacro REMOVE_FILE "$INSTDIR\cn-ranges.dat"
  !insertmacro REMOVE_FILE "$INSTDIR\config.ini"
  !insertmacro REMOVE_FILE "$INSTDIR\site.ini"
  !insertmacro REMOVE_FILE "$INSTDIR\README.txt"
  !insertmacro REMOVE_FILE "$INSTDIR\LICENCE-PuTTY.txt"
  !insertmacro REMOVE_FILE "$INSTDIR\LICENCE-china-domains.txt"
  !insertmacro REMOVE_FILE "$INSTDIR\LICENCE-libidn2.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\Pelmar\Pelmar.lnk"
  Delete "$SMPROGRAMS\Pelmar\$(UninstallLinkName).lnk"
  RMDir "$SMPROGRAMS\Pelmar"
  Delete "${STARTUP_LINK}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(SecUnSettings)" SecUnSettings
  SetShellVarContext current
  RMDir /r "$APPDATA\Pelmar"
SectionEnd

; After the sections, whose numbers they use.
Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/STARTATLOGIN" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecStartup} ${SF_SELECTED}
  ${EndIf}
  StrCpy $StartWhenDone "0"
  ClearErrors
  ${GetOptions} $R0 "/RUNPELMAR" $R1
  ${IfNot} ${Errors}
    StrCpy $StartWhenDone "1"
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecUnSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
