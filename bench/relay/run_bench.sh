#!/usr/bin/env bash
# The relay benchmark: 300 simulated viewers at the page server with and
# without a relay, then one relay with more and more viewers, then 200
# viewers asking as fast as they can. Prints the figures (docs/scale.md).
#
#   bench/relay/run_bench.sh [SECONDS [VIEWERS...]]     (after a build in build/)
#   BUILD_DIR=... bench/relay/run_bench.sh 20 300 1000 2000 3000
#
# The page server runs under its usual name, and test runs of the capture app
# end every mirvoconsole of the user: as root the benchmark therefore runs in
# a private PID namespace, where they cannot see it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bench="$build/bench/relay/relay_bench"
[ -x "$bench" ] || { echo "missing $bench (build first, with the capture app and the tests)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -pf --mount-proc "$bench" "$@"
fi
exec "$bench" "$@"
