#!/bin/sh
# Runs a Windows test program under wine in a virtual desktop (which has a
# taskbar with a tray) on an X server of its own:
#   run_in_desktop.sh FRESH_PREFIX OWN_PREFIX PROGRAM.exe [ARGUMENTS...]
# The prefix OWN_PREFIX is a fresh copy of FRESH_PREFIX with a wineserver of
# its own, which ends with the test. The program's result comes back through
# the file $PELVAR_RESULT_FILE, since the desktop's exit code does not carry it.
# With $PELVAR_LOG_PIXELS set, the desktop has that DPI (96 is 100 %);
# $PELVAR_DESKTOP_SIZE is its size (1280x720 unless set).
set -eu
fresh="$1"; own="$2"; shift 2
size="${PELVAR_DESKTOP_SIZE:-1280x720}"
work="$(mktemp -d)"
xvfb=""
cleanup() {
  WINEPREFIX="$own" wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

rm -rf "$own"
cp -a "$fresh" "$own"
export WINEPREFIX="$own"

if [ -n "${PELVAR_LOG_PIXELS:-}" ]; then
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$PELVAR_LOG_PIXELS" /f >/dev/null
  wineserver -w
fi

Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$work/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "run_in_desktop: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"

result="$work/result"
export PELVAR_RESULT_FILE="Z:$result"
# The result is what counts, not how the desktop ends: the desktop may return
# before the program has ended, and at times it stays open, with nothing of
# the test's left in it, long after the program has written its result. So
# the script waits for the result (the program renames it into place whole)
# or for the desktop's end, whichever comes first; then the prefix's programs
# get a bounded while to end, and the clean-up ends what is left with the
# wineserver (a failed test may leave a page server).
wine explorer "/desktop=pelvar_test,$size" "$@" &
desktop=$!
waited=0
while [ ! -s "$result" ] && kill -0 "$desktop" 2>/dev/null; do
  waited=$((waited + 1))
  if [ "$waited" -gt 8000 ]; then  # 800 s, within the test's time-out
    echo "run_in_desktop: no result within 800 s" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$result" ]; then
  # The desktop ended first: the program may still be writing.
  timeout 300 wineserver -w || true
fi
if [ ! -s "$result" ]; then
  echo "run_in_desktop: the test program left no result" >&2
  exit 1
fi
timeout 60 wineserver -w || true
exit "$(head -n1 "$result")"
