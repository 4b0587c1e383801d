#!/usr/bin/env bash
# Installs what is missing, builds the program (Release, into build-run/), and starts it
# (under xvfb-run when no display is set).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
source "$root/scripts/build.sh"
build_program
exec bash "$root/scripts/start.sh" "${VELLANO_RUN_BUILD_DIR:-$root/build-run}/vellano"
