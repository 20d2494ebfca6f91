#!/usr/bin/env bash
# Page server benchmark: mirvoconsole against Debian's nginx on loopback, both
# serving the same web folder, with wrk sending "Connection: close" at 64
# connections for /memo.txt, /desktop.jpg (a 1920x1080 frame of ~600 KB) and
# /. Prints the requests per second of each and the ratio, then the server's
# resident memory while 300 clients POST a body to / at once (1 MiB, beyond
# the body limit, and 64 KiB, the most it echoes) and a second after, then the
# time of a new /desktop.jpg request while 2,000 idle connections are held
# open, and the server's resident memory.
#
#   bench/server/run_bench.sh            (after a build in build/)
#   BUILD_DIR=... DURATION=5 ROUNDS=3 IDLE=2000 bench/server/run_bench.sh
#
# The two servers take turns, ROUNDS times per path, and the median of each is
# printed: on a shared machine a single run of each mostly measures the
# neighbours.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"
idle="${IDLE:-2000}"
connections=64
threads=2
cores="$(nproc)"
tool="$build/bench/server/server_bench_tool"
server="$build/dist/mirvoconsole"
for needed in "$tool" "$server" /usr/sbin/nginx /usr/bin/wrk; do
  [ -x "$needed" ] || { echo "missing $needed (build first, with the capture app, whose encoder makes the frame; scripts/deps installs nginx and wrk)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/pelvar-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The app folder: the page server beside its web folder. nginx's workers run
# as an unprivileged user when started by root, so the folder is readable.
chmod 755 "$work"
app="$work/app"
mkdir -p "$app/web" "$work/run" "$work/nginx"
chmod 700 "$work/run"
# Under another file name: test runs of the capture app end every process
# named mirvoconsole of the user, which would end this one mid-run.
cp "$server" "$app/pagebench"
cp "$build/dist/web/default.html" "$build/dist/web/favicon.ico" "$app/web/"
printf 'Hello World!\r\nThe memo of the benchmark.\r\n' >"$app/web/memo.txt"
"$tool" frame "$app/web/desktop.jpg"
chmod -R a+rX "$app"

server_port="$("$tool" free-port)"
nginx_port="$("$tool" free-port)"
while [ "$nginx_port" = "$server_port" ]; do nginx_port="$("$tool" free-port)"; done
printf '[Configuration]\r\nPort=%s\r\nSpeed=1000\r\nTitle=Benchmark\r\n' "$server_port" >"$app/mirvo.ini"

XDG_RUNTIME_DIR="$work/run" "$app/pagebench" &
server_pid=$!
pids+=("$server_pid")

# nginx as a user would set it up for static files: one worker per core,
# sendfile, no keep-alive, no access log; "/" serves the template.
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $app/web;
    index default.html;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>>"$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")

"$tool" wait "$server_port"
"$tool" wait "$nginx_port"

# CPU time (clock ticks) the given processes have used so far.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# One wrk run against `url`: prints "requests/s  server-CPU-microseconds-per-request", the
# CPU counted over the processes `pids`. Socket errors other than reads go to stderr.
rate() {
  local url="$1" output before after
  shift
  before="$(cpu_ticks "$@")"
  output="$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" -H 'Connection: close' "$url")"
  after="$(cpu_ticks "$@")"
  # Read errors are expected against mirvoconsole (see docs/server.md); others are shown.
  if grep -qE 'Non-2xx|timeout [1-9]|connect [1-9]|write [1-9]' <<<"$output"; then
    grep -E 'Socket errors|Non-2xx' <<<"$output" | sed "s|^|    $url: |" >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%s %.1f\n", rate, ticks * 1000000 / hz / requests }' <<<"$output"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# nginx's CPU is that of its master and all its workers: wait until every
# worker has started (it listens before they do), else a late one is missed.
for _ in $(seq 100); do
  [ "$(pgrep -c -P "$nginx_pid" || true)" -ge "$cores" ] && break
  sleep 0.1
done
nginx_all=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))
[ "${#nginx_all[@]}" -gt "$cores" ] || { echo "nginx did not start its $cores workers" >&2; exit 1; }

echo "Page server benchmark: $cores cores, wrk -t$threads -c$connections -d${duration}s, Connection: close,"
echo "median of $rounds rounds, the servers taking turns"
echo "desktop.jpg: $(stat -c %s "$app/web/desktop.jpg") bytes, 1920x1080; default.html: $(stat -c %s "$app/web/default.html") bytes"
printf '%-13s %15s %10s %7s   %s\n' "path" "mirvoconsole/s" "nginx/s" "ratio" "server CPU per request: mirvoconsole, nginx"
for path in /memo.txt /desktop.jpg /; do
  # A short warm-up of each, then the measured rounds.
  timeout 30 wrk -t"$threads" -c"$connections" -d2s -H 'Connection: close' "http://127.0.0.1:$server_port$path" >/dev/null
  timeout 30 wrk -t"$threads" -c"$connections" -d2s -H 'Connection: close' "http://127.0.0.1:$nginx_port$path" >/dev/null
  ours=() theirs=() ours_cpu=() theirs_cpu=()
  for ((round = 1; round <= rounds; round++)); do
    read -r rate cpu < <(rate "http://127.0.0.1:$server_port$path" "$server_pid")
    ours+=("$rate") ours_cpu+=("$cpu")
    read -r rate cpu < <(rate "http://127.0.0.1:$nginx_port$path" "${nginx_all[@]}")
    theirs+=("$rate") theirs_cpu+=("$cpu")
  done
  ours_median="$(printf '%s\n' "${ours[@]}" | median)"
  theirs_median="$(printf '%s\n' "${theirs[@]}" | median)"
  printf '%-13s %15.0f %10.0f %6.2fx   %5.1f us, %5.1f us   (rounds: %s | %s)\n' "$path" "$ours_median" "$theirs_median" \
    "$(awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { print a / b }')" \
    "$(printf '%s\n' "${ours_cpu[@]}" | median)" "$(printf '%s\n' "${theirs_cpu[@]}" | median)" \
    "$(printf '%.0f ' "${ours[@]}")" "$(printf '%.0f ' "${theirs[@]}")"
done

echo
echo "mirvoconsole with 300 clients POSTing to / at once (the peak is the most resident meanwhile):"
timeout 150 "$tool" post "$server_port" 300 1048576 "$server_pid" || echo "    (not every answer was whole)" >&2
timeout 150 "$tool" post "$server_port" 300 65536 "$server_pid" || echo "    (not every answer was whole)" >&2

echo
echo "mirvoconsole with $idle idle connections:"
timeout 120 "$tool" idle "$server_port" "$idle" "$server_pid"
echo "nginx with $idle idle connections (for comparison; memory of all its processes):"
timeout 120 "$tool" idle "$nginx_port" "$idle" "${nginx_all[@]}"
