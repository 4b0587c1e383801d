#!/usr/bin/env bash
# Installs what is missing, builds the program as the run command does (so a build that
# would break the run command fails here too), then builds the tests into build/ and runs
# every one of them (under tr_TR.UTF-8, as the studio's desktop runs). Warnings are errors
# in both builds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
source "$root/scripts/build.sh"
build_program -DVELLANO_WERROR=ON
build_tests -DVELLANO_WERROR=ON
cd "${VELLANO_BUILD_DIR:-$root/build}"
ctest --output-on-failure --parallel "${VELLANO_BUILD_JOBS:-$(nproc)}" "$@"
