; The Windows installer, made by package/windows/CMakeLists.txt with makensis:
;   makensis -DVERSION=1.1 -DVERSION_QUAD=1.1.0.0 -DFOLDER=<app folder> -DFILES=<files.nsh>
;            -DICON=<app.ico> -DWITH_APP=0|1 -DOUTFILE=<setup.exe> installer.nsi
;
; Per-user: the programs write into their own folder (mirvo.ini, web\desktop.jpg,
; web\memo.txt), so the folder must belong to the user who shares. It goes to
; %LOCALAPPDATA%\Programs\Pelvar Screen Sharing, needs no administrator and is
; registered under HKCU. The installer adds no firewall rule (docs/windows.md):
; Windows asks on the page server's first start.
;
; Silent use:  setup.exe /S [/D=C:\Folder]
;              Uninstall.exe /S [/REMOVESETTINGS]
; The uninstaller removes the programs and the shipped files; the user's
; mirvo.ini and web\memo.txt stay unless the check box (or /REMOVESETTINGS)
; asks for them too.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include "${FILES}"

!define PRODUCT "Pelvar Screen Sharing"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\PelvarScreenSharing"
!define PRODUCT_KEY "Software\Pelvar\Screen Sharing"
!if ${WITH_APP} == 1
  !define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
  !define SHORTCUT_TARGET "$INSTDIR\mirvoapp.exe"
!else
  ; The page server alone cannot share (it serves the frames the app writes),
  ; so until the app ships the Start menu opens the guide.
  !define SHORTCUT "$SMPROGRAMS\${PRODUCT} guide.lnk"
  !define SHORTCUT_TARGET "$INSTDIR\docs\guide.html"
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${PRODUCT_KEY}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Pelvar"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright © Pelvar"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "OriginalFilename" "PelvarScreenSharing-${VERSION}-windows-x64-setup.exe"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Programs" SecPrograms
  SectionIn RO
  !insertmacro PELVAR_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "${SHORTCUT}" "${SHORTCUT_TARGET}"

  WriteRegStr HKCU "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Pelvar"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Uninstall.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "un.Programs and the shipped files" UnSecPrograms
  SectionIn RO
  !insertmacro PELVAR_REMOVE_FILES
  ; The last frame the app wrote: a picture of the user's screen, made again
  ; at every start, so it never outlives the programs; and the signal that
  ; names it for the viewer pages, likewise made again.
  Delete "$INSTDIR\web\desktop.jpg"
  Delete "$INSTDIR\web\frame.txt"
  Delete "$INSTDIR\Uninstall.exe"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${PRODUCT_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Pelvar"
SectionEnd

Section /o "un.Your settings and memo (mirvo.ini, web\memo.txt)" UnSecSettings
  Delete "$INSTDIR\mirvo.ini"
  Delete "$INSTDIR\web\memo.txt"
SectionEnd

; Last: folders go only when nothing of the user's is left in them.
Section "-un.Folders"
  RMDir "$INSTDIR\docs"
  RMDir "$INSTDIR\web"
  RMDir "$INSTDIR"
SectionEnd

; The switch /REMOVESETTINGS ticks the settings box, for silent runs.
Function un.onInit
  SetShellVarContext current
  ${un.GetParameters} $0
  ClearErrors
  ${un.GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd
