#!/usr/bin/env bash
# Runs a command in a private PID namespace where the system allows one: the
# capture app ends every mirvoconsole it can see, at its start and at Stop,
# which must not reach the page servers of other tests or of the user.
# Without one (no root, no user namespaces) the command runs as it is, and
# CTest's lock on the page server processes keeps the project's own tests
# apart.
set -euo pipefail
if unshare -pf --mount-proc --kill-child true 2>/dev/null; then
  exec unshare -pf --mount-proc --kill-child env PELVAR_PRIVATE_PIDS=1 "$@"
fi
exec "$@"
