#!/usr/bin/env bash
# Starts the built program given as the first argument: under xvfb-run when no display is
# set, so the window has a screen to open on.
set -euo pipefail
exe="${1:?usage: start.sh PROGRAM}"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' "$exe"
fi
exec "$exe"
