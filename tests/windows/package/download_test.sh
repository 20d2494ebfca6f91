#!/usr/bin/env bash
# The Windows download as a user gets it, checked from Linux:
#   download_test.sh zip|imports|keep_settings|remove_settings
# Environment (tests/windows/package/CMakeLists.txt sets it): PELVAR_BUILD
# (the Windows build folder), PELVAR_DIST, PELVAR_ZIP, PELVAR_INSTALLER,
# PELVAR_SOURCE, PELVAR_WITH_APP (0/1), PELVAR_BASE_PREFIX (a ready wine
# prefix, copied for each installer case so every case has its own registry,
# Start menu and wineserver).
set -euo pipefail

case_name="${1:?which case}"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$case_name: $failures failed check(s)" >&2
    exit 1
  fi
  echo "$case_name: passed"
}
# Compares two texts, printing both when they differ.
expect_equal() {
  local what="$1" expected="$2" actual="$3"
  if [ "$expected" != "$actual" ]; then
    fail "$what"$'\n--- expected:\n'"$expected"$'\n--- actual:\n'"$actual"
  fi
}

folder_name="Pelvar Screen Sharing"
# The shipped files of the folder, in the zip's order.
shipped_files() {
  echo mirvoconsole.exe
  if [ "$PELVAR_WITH_APP" = 1 ]; then echo mirvoapp.exe; fi
  printf '%s\n' web/default.html web/favicon.ico docs/guide.html
}

# Every file below a folder, relative, sorted.
files_below() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

check_zip() {
  [ -f "$PELVAR_ZIP" ] || { fail "no zip at $PELVAR_ZIP"; return; }
  expect_equal "the zip's entries, in order" "$(shipped_files | sed "s|^|$folder_name/|")" "$(unzip -Z1 "$PELVAR_ZIP")"
  unzip -tq "$PELVAR_ZIP" >/dev/null || fail "the zip does not test whole"

  local unpacked
  unpacked="$(mktemp -d "$PELVAR_BUILD/package-test.XXXXXX")"
  scratch+=("$unpacked")
  unzip -q "$PELVAR_ZIP" -d "$unpacked"
  local entry
  while read -r entry; do
    local built="$PELVAR_DIST/$entry"
    [ "$entry" = docs/guide.html ] && built="$PELVAR_SOURCE/docs/guide/guide.html"
    [ "$entry" = web/favicon.ico ] && built="$PELVAR_SOURCE/web/favicon.ico"
    cmp -s "$unpacked/$folder_name/$entry" "$built" || fail "$entry in the zip differs from $built"
  done < <(shipped_files)

  # Reproducible: one fixed time on every entry, and no path of this machine
  # in the names or in the files.
  local times
  times="$(unzip -Z -T "$PELVAR_ZIP" | awk 'NF >= 8 && $1 ~ /^-/ {print $7}' | sort -u)"
  expect_equal "the entries' times" "20200101.000000" "$times"
  if grep -a -r -l -F -e "$PELVAR_BUILD" -e "$PELVAR_SOURCE" "$unpacked" >/dev/null; then
    fail "a file of the zip names a folder of this machine: $(grep -a -r -l -F -e "$PELVAR_BUILD" -e "$PELVAR_SOURCE" "$unpacked")"
  fi
  if unzip -Z1 "$PELVAR_ZIP" | grep -q -e '^/' -e '\.\.'; then fail "an entry name is not a plain relative path"; fi

  # The same files packed again, staged elsewhere, give the same bytes.
  local entries=() sources=()
  while read -r entry; do
    entries+=("$entry")
    sources+=("$unpacked/$folder_name/$entry")
  done < <(shipped_files)
  # Other times on the files than the build's: none of them may show in the bytes.
  touch -d '2001-02-03 04:05:06' "${sources[@]}"
  local IFS=';'
  cmake "-DENTRIES=${entries[*]}" "-DSOURCES=${sources[*]}" "-DSTAGE=$unpacked/elsewhere" "-DFOLDER=$folder_name" \
    "-DZIP=$unpacked/again.zip" -P "$PELVAR_SOURCE/package/windows/make_zip.cmake" || fail "packing again failed"
  unset IFS
  cmp -s "$unpacked/again.zip" "$PELVAR_ZIP" || fail "the same files packed again give other bytes"
}

check_imports() {
  # The DLLs of every Windows 10/11: a program needing any other would not
  # start on a plain PC.
  local allowed=(advapi32.dll comctl32.dll comdlg32.dll dwmapi.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
    ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll ws2_32.dll)
  local programs=("$PELVAR_DIST/mirvoconsole.exe" "$PELVAR_INSTALLER")
  [ "$PELVAR_WITH_APP" = 1 ] && programs+=("$PELVAR_DIST/mirvoapp.exe")
  local program dll
  for program in "${programs[@]}"; do
    [ -f "$program" ] || { fail "$program is missing"; continue; }
    local dlls
    dlls="$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print tolower($3)}')"
    echo "$(basename "$program"): $(echo $dlls)"
    echo "$dlls" | grep -qx kernel32.dll || fail "$program: no import table read (objdump says: $dlls)"
    for dll in $dlls; do
      case " ${allowed[*]} " in *" $dll "*) ;; *) fail "$program imports $dll, which Windows does not bring" ;; esac
    done
    x86_64-w64-mingw32-objdump -f "$program" | grep -q 'file format pei-x86-64' || fail "$program is no 64-bit Windows program"
  done
}

# --- The installer cases: each in its own copy of the ready prefix. ---
prefix=""
server_pid=""
xvfb_pid=""
scratch=()  # folders of this run, removed at its end whatever happened
cleanup() {
  if [ ${#scratch[@]} -gt 0 ]; then rm -rf "${scratch[@]}"; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  if [ -n "$prefix" ]; then
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

wine_env() {
  # winemenubuilder off: the Start menu entry stays inside the prefix, out of
  # this machine's own menus.
  env LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY= "$@"
}
# Waits until the prefix's wineserver has ended, and so every process of the
# prefix. Each wine program of this test runs only after the last one's server
# is gone: Debian's wineserver ends as soon as its last program has ended, and
# a program started while it ends is cut off.
wine_ended() {
  if ! wine_env timeout 300 wineserver -w; then
    fail "the prefix's programs did not end within 300 s: $(ps -eo pid,args | grep -F "$prefix" | grep -v grep)"
  fi
}
# Runs a Windows program and waits until every process of the prefix has
# ended (the uninstaller goes on as a copy of itself in the temporary folder).
run_to_end() {
  local status=0
  wine_env timeout 300 wine "$@" || status=$?
  wine_ended
  return $status
}
# A Linux path as wine names it (drive Z: is the root).
windows_path() { echo "Z:${1//\//\\}"; }

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\PelvarScreenSharing'
# A text value of the uninstall entry, from an export of the key (UTF-16, so
# the names keep every letter; reg query prints in the console's code page).
registry_value() {
  local export_file="$prefix/uninstall-entry.reg"
  rm -f "$export_file"
  local exported=0
  wine_env timeout 300 wine reg export "$uninstall_key" "$(windows_path "$export_file")" /y >/dev/null 2>&1 || exported=$?
  wine_ended
  [ "$exported" = 0 ] || return 0
  iconv -f UTF-16 -t UTF-8 "$export_file" | tr -d '\r' |
    sed -n "s/^\"$1\"=\"\(.*\)\"\$/\1/p" | sed 's/\\\(["\\]\)/\1/g'
}
start_menu_entry() {
  local programs
  programs="$(find "$prefix/drive_c/users" -path '*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs' -type d | grep -v /Public/ | head -1)"
  if [ "$PELVAR_WITH_APP" = 1 ]; then
    echo "$programs/$folder_name.lnk"
  else
    echo "$programs/$folder_name guide.lnk"
  fi
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    if ! ss -Htln "sport = :$port" | grep -q .; then echo "$port"; return; fi
  done
}

# Starts the installed page server on a free port and fetches its page, icon
# and memo over HTTP as a browser on this machine would.
check_serving() {
  local folder="$1" port attempt status body
  printf 'Hello from the installed copy\r\n' >"$folder/web/memo.txt"
  printf '\xff\xd8\xff\xe0 a frame \xff\xd9' >"$folder/web/desktop.jpg"
  for attempt in 1 2 3; do
    port="$(free_port)"
    printf '[Configuration]\r\nPort=%s\r\nSpeed=1000\r\nTitle=Installed copy\r\n' "$port" >"$folder/mirvo.ini"
    # A background job of a script ignores SIGINT unless told otherwise; the
    # server must see it as a console's Ctrl+C.
    # The job execs, so its pid is the server's own.
    (exec env --default-signal=INT LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY= \
      wine "$folder/mirvoconsole.exe" >"$folder.server-out" 2>&1) &
    server_pid=$!
    status=""
    for _ in $(seq 1 240); do  # up to 120 s: a cold wineserver on a busy machine
      status="$(curl -s -o "$folder.page" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/" || true)"
      [ "$status" = 200 ] && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.5
    done
    [ "$status" = 200 ] && break
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    wine_ended
    # Another program may have taken the port meanwhile: once more on another.
    grep -q "Binding of socket failed" "$folder.server-out" || break
  done
  if [ "$status" != 200 ]; then
    fail "the installed server did not serve its page (HTTP '$status'): $(cat "$folder.server-out")"
    return
  fi
  # The page carries the title where its script reads it: the line that opens its last element.
  grep -q '<plaintext id="title-source" hidden>Installed copy' "$folder.page" ||
    fail "the page lacks the title of mirvo.ini: $(grep -a 'title-source' "$folder.page" | head -c 400)"
  curl -s --max-time 30 -o "$folder.icon" "http://127.0.0.1:$port/favicon.ico"
  cmp -s "$folder.icon" "$PELVAR_SOURCE/web/favicon.ico" || fail "favicon.ico over HTTP differs from the shipped one"
  body="$(curl -s --max-time 30 "http://127.0.0.1:$port/memo.txt" | tr -d '\r')"
  expect_equal "memo.txt over HTTP" "Hello from the installed copy" "$body"

  # Ctrl+C, as the console gets it: the server ends with 0.
  kill -INT "$server_pid"
  for _ in $(seq 1 120); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "the server still runs 60 s after Ctrl+C"
    kill -KILL "$server_pid"
  fi
  status=0
  wait "$server_pid" || status=$?
  server_pid=""
  wine_ended
  expect_equal "the server's exit code after Ctrl+C" 0 "$status"
  rm -f "$folder.page" "$folder.icon" "$folder.server-out"
}

# Waits up to 120 s (a cold wineserver on a busy machine) until the command succeeds.
wait_until() {
  local _
  for _ in $(seq 1 240); do
    "$@" && return 0
    sleep 0.5
  done
  "$@"
}
has_text() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
# A whole JPEG file: it starts with the start-of-image marker and ends with the end-of-image one.
is_jpeg() { [ -s "$1" ] && [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = ffd8 ] &&
  [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' ')" = ffd9 ]; }

# True once the capture app's window shows on `display`: its start-up,
# the memo's loading included, is through.
window_shown() { DISPLAY="$1" xdotool search --onlyvisible --name '^Pelvar Screen Sharing - \[ Stop \]$' >/dev/null 2>&1; }

# The installed capture app starts from its folder, on an X server of its
# own: its first start writes the stop image and the memo into the installed
# web folder and no settings, and a second copy ends at once with 0. A
# second start keeps the memo the user wrote (the folder of the keep_settings
# case has a non-ASCII name, as a user's own folder may).
check_app_starts() {
  local folder="$1"
  [ "$PELVAR_WITH_APP" = 1 ] || return 0
  local display_file="$prefix.display"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$display_file" 2>"$prefix.xvfb-log" &
  xvfb_pid=$!
  if ! wait_until test -s "$display_file"; then
    fail "Xvfb did not start: $(cat "$prefix.xvfb-log")"
    return
  fi
  local display=":$(head -n1 "$display_file")"
  (exec env LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$display" \
    wine "$folder/mirvoapp.exe" >"$prefix.app-out" 2>&1) &
  local app_pid=$!
  if wait_until has_text "$folder/web/memo.txt" $'Hello World!\r'; then
    wait_until is_jpeg "$folder/web/desktop.jpg" || fail "the installed app wrote no stop image"
    [ ! -e "$folder/mirvo.ini" ] || fail "the installed app's first start wrote settings"
    local second=0
    env LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$display" \
      timeout 300 wine "$folder/mirvoapp.exe" >/dev/null 2>&1 || second=$?
    expect_equal "a second copy's exit code" 0 "$second"
    kill -0 "$app_pid" 2>/dev/null || fail "the installed app ended when a second copy started"
  else
    fail "the installed app did not write its memo: $(cat "$prefix.app-out")"
  fi
  # Ended with the prefix's wineserver: no page server was started.
  wine_env wineserver -k || true
  wait "$app_pid" 2>/dev/null || true
  wine_ended

  # The user's memo, then a second start: the memo stays as it was.
  printf 'Notes of Zo\xc3\xab\r\n\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0 \xe5\xbc\xb5\xe5\x81\x89\r\n' >"$prefix.memo"
  cp "$prefix.memo" "$folder/web/memo.txt"
  rm -f "$folder/web/desktop.jpg"
  (exec env LC_ALL=C.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$display" \
    wine "$folder/mirvoapp.exe" >"$prefix.app-out" 2>&1) &
  app_pid=$!
  if wait_until is_jpeg "$folder/web/desktop.jpg" && wait_until window_shown "$display"; then
    cmp -s "$prefix.memo" "$folder/web/memo.txt" ||
      fail "the second start did not keep the memo: $(od -c "$folder/web/memo.txt" | head -5)"
  else
    fail "the installed app's second start did not show its window: $(cat "$prefix.app-out")"
  fi
  wine_env wineserver -k || true
  wait "$app_pid" 2>/dev/null || true
  wine_ended
  rm -f "$prefix.memo"
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  rm -f "$folder/web/memo.txt" "$folder/web/desktop.jpg"
}

check_installer() {
  local remove_settings="$1"
  [ -f "$PELVAR_INSTALLER" ] || { fail "no installer at $PELVAR_INSTALLER"; return; }
  prefix="$(mktemp -d "$PELVAR_BUILD/wine-package-$case_name.XXXXXX")"
  rmdir "$prefix"
  cp -a "$PELVAR_BASE_PREFIX" "$prefix"

  local folder windows_folder
  if [ "$remove_settings" = 0 ]; then
    # A folder of the user's choice, with a space and a non-ASCII letter. The
    # installer takes /D= only unquoted and last, as cmd passes it on; wine
    # would quote an argument with a space.
    folder="$(mktemp -d "$PELVAR_BUILD/package-test.XXXXXX")/Zoë's Sharing"
    scratch+=("$(dirname "$folder")")
    windows_folder="$(windows_path "$folder")"
    run_to_end cmd /c "$(windows_path "$PELVAR_INSTALLER") /S /D=$windows_folder" ||
      fail "the silent install ended with an error"
  else
    # The default: the user's own programs folder, no administrator.
    folder="$prefix/drive_c/users/$(id -un)/AppData/Local/Programs/$folder_name"
    windows_folder="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\$folder_name"
    run_to_end "$PELVAR_INSTALLER" /S || fail "the silent install ended with an error"
  fi

  [ -d "$folder" ] || { fail "nothing installed in $folder: $(find "$prefix/drive_c/users" -maxdepth 5 -name "$folder_name*")"; return; }
  expect_equal "the installed files" "$( (shipped_files; echo Uninstall.exe) | LC_ALL=C sort)" "$(files_below "$folder")"
  local entry
  while read -r entry; do
    [ "$entry" = mirvoconsole.exe ] || [ "$entry" = mirvoapp.exe ] || continue
    cmp -s "$folder/$entry" "$PELVAR_DIST/$entry" || fail "the installed $entry differs from the built one"
  done < <(shipped_files)
  [ -f "$(start_menu_entry)" ] || fail "no Start menu entry $(start_menu_entry)"
  expect_equal "the uninstall entry's InstallLocation" "$windows_folder" "$(registry_value InstallLocation)"
  expect_equal "the uninstall entry's QuietUninstallString" "\"$windows_folder\\Uninstall.exe\" /S" \
    "$(registry_value QuietUninstallString)"
  expect_equal "the uninstall entry's DisplayName" "$folder_name" "$(registry_value DisplayName)"

  check_app_starts "$folder"
  check_serving "$folder"
  # What the capture app leaves in its folder besides the user's files.
  printf 'last frame' >"$folder/web/desktop.jpg"
  local settings memo
  settings="$(cat "$folder/mirvo.ini")"
  memo="$(cat "$folder/web/memo.txt")"

  local uninstall_args=(/S)
  [ "$remove_settings" = 1 ] && uninstall_args+=(/REMOVESETTINGS)
  run_to_end "$folder/Uninstall.exe" "${uninstall_args[@]}" || fail "the silent uninstall ended with an error"

  if [ "$remove_settings" = 1 ]; then
    [ ! -e "$folder" ] || fail "the folder is still there after removing everything: $(files_below "$folder")"
  else
    expect_equal "what the uninstall leaves" $'mirvo.ini\nweb/memo.txt' "$(files_below "$folder" 2>/dev/null)"
    expect_equal "mirvo.ini after the uninstall" "$settings" "$(cat "$folder/mirvo.ini" 2>/dev/null)"
    expect_equal "memo.txt after the uninstall" "$memo" "$(cat "$folder/web/memo.txt" 2>/dev/null)"
  fi
  [ ! -e "$(start_menu_entry)" ] || fail "the Start menu entry is still there"
  local registered=0
  wine_env timeout 300 wine reg query "$uninstall_key" >/dev/null 2>&1 || registered=$?
  wine_ended
  [ "$registered" != 0 ] || fail "the uninstall entry is still registered"
}

case "$case_name" in
  zip) check_zip ;;
  imports) check_imports ;;
  keep_settings) check_installer 0 ;;
  remove_settings) check_installer 1 ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
finish
