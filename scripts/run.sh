#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program (under xvfb-run when no display
# is set).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" -DVELLANO_TEST_BUILD=OFF
build="${VELLANO_BUILD_DIR:-$root/build}"
exec bash "$root/scripts/start.sh" "$build/vellano"
