#!/usr/bin/env bash
# The screen-to-viewer delay benchmark (latency_bench.mjs) in a private PID
# namespace: the capture app ends every mirvoconsole it can see, so outside
# one it would end other page servers of the user.
#
#   bench/latency/run_bench.sh [--speeds 1000,100] [--changes 100] [--scenarios isolated,still,moving,after,quiet]
#   LATENCY_SAMPLES=1 ... prints every change's parts too; LATENCY_TRACE=requests the gaps
#   between the page's picture requests (* for those that brought a new picture),
#   LATENCY_TRACE=writes each frame write with the page's requests around it.
#
# Needs the targets mirvoapp, mirvoconsole, dist_web and latency_probe, and
# tests/web/node_modules (scripts/deps).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec unshare -pf --mount-proc --kill-child env PELVAR_PRIVATE_PIDS=1 node "$here/latency_bench.mjs" "$@"
