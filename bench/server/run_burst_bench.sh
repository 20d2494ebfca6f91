#!/usr/bin/env bash
# Threads, latency and CPU per request of the page server after bursts of
# clients (server_burst_bench: a fresh server, then 40 and 500 clients at once,
# each followed by a viewer's trickle of requests for 45 s), for the Linux
# server and for the Windows one under wine (its own prefix), on loopback.
#
#   bench/server/run_burst_bench.sh                  (after builds in build/ and build-windows/)
#   BUILD_DIR=... WINDOWS_BUILD_DIR=... SERVERS="linux windows" bench/server/run_burst_bench.sh
#
# WINDOWS_EXE may name another mirvoconsole.exe (an earlier build, to compare).
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
windows_build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
windows_exe="${WINDOWS_EXE:-$windows_build/dist/mirvoconsole.exe}"
servers="${SERVERS:-linux windows}"
# The page server's quiet time: its read time-out, after which waiting threads end.
quiet_seconds=30
bench="$build/bench/server/server_burst_bench"
tool="$build/bench/server/server_bench_tool"
for needed in "$bench" "$tool"; do
  [ -x "$needed" ] || { echo "missing $needed (build first)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/pelvar-burst-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -d "$work/wine-prefix" ]; then WINEPREFIX="$work/wine-prefix" wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An app folder: the server under another name (test runs of the capture app
# end every process named mirvoconsole), its web folder and settings.
make_app() {
  local app="$1" server="$2" name="$3" port="$4"
  mkdir -p "$app/web"
  cp "$server" "$app/$name"
  cp "$build/dist/web/default.html" "$build/dist/web/favicon.ico" "$app/web/"
  printf 'Hello World!\r\nThe memo of the benchmark.\r\n' >"$app/web/memo.txt"
  "$tool" frame "$app/web/desktop.jpg"
  printf '[Configuration]\r\nPort=%s\r\nSpeed=1000\r\nTitle=Benchmark\r\n' "$port" >"$app/mirvo.ini"
}

# The process that runs the program `path` under wine (which names the
# process after the program).
process_of() {
  local path="$1" proc
  for proc in /proc/[0-9]*; do
    if [ "$(cat "$proc/comm" 2>/dev/null)" = "$(basename "$path")" ] &&
      tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qF "$path"; then
      basename "$proc"
      return 0
    fi
  done
  return 1
}

echo "Page server after bursts: $(nproc) cores; trickle: one /memo.txt every 20 ms; bursts hold each connection 0.5 s"

for server in $servers; do
  port="$("$tool" free-port)"
  case "$server" in
    linux)
      app="$work/linux"
      make_app "$app" "$build/dist/mirvoconsole" pageburst "$port"
      mkdir -p "$work/run" && chmod 700 "$work/run"
      XDG_RUNTIME_DIR="$work/run" "$app/pageburst" &
      server_pid=$!
      pids+=("$server_pid")
      "$tool" wait "$port"
      echo
      echo "== Linux ($app/pageburst)"
      "$bench" "$port" "$quiet_seconds" "$server_pid"
      ;;
    windows)
      [ -f "$windows_exe" ] || { echo "missing $windows_exe (scripts/build-windows first)" >&2; exit 1; }
      app="$work/windows"
      make_app "$app" "$windows_exe" pageburst.exe "$port"
      export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
      wineboot --init >/dev/null 2>&1
      wineserver -w
      # The prefix's wineserver started here in the foreground, so its CPU is
      # counted too (Debian's wineserver script would add -p0).
      wineserver_program=/usr/lib/wine/wineserver64
      [ -x "$wineserver_program" ] || wineserver_program=wineserver
      "$wineserver_program" -f -p &
      wineserver_pid=$!
      pids+=("$wineserver_pid")
      wine "$app/pageburst.exe" >/dev/null 2>&1 &
      pids+=("$!")
      "$tool" wait "$port"
      server_pid="$(process_of "$app/pageburst.exe")" || { echo "the server's process was not found" >&2; exit 1; }
      echo
      echo "== Windows under wine ($windows_exe); CPU of the server and its wineserver"
      "$bench" "$port" "$quiet_seconds" "$server_pid" "$wineserver_pid"
      ;;
    *)
      echo "unknown server $server (linux or windows)" >&2
      exit 2
      ;;
  esac
done
