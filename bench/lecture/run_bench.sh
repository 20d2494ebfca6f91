#!/usr/bin/env bash
# The lecture benchmark (lecture_bench.mjs): bytes on the wire per viewer
# before and after the frame signal, straight and through a relay. In a
# private PID namespace: the capture app ends every mirvoconsole it can see.
#
#   bench/lecture/run_bench.sh [--viewers 30] [--speed 1000]
#
# Needs the targets mirvoapp, mirvoconsole, mirvoinfo, dist_web and
# latency_probe, nginx, and tests/web/node_modules (scripts/deps).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec unshare -pf --mount-proc --kill-child env PELVAR_PRIVATE_PIDS=1 node "$here/lecture_bench.mjs" "$@"
