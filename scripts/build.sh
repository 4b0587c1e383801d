#!/usr/bin/env bash
# The two builds of the README's commands, shared by scripts/run.sh and scripts/test.sh so
# that the test command builds the program exactly as the run command does.
#
#   build_program: the program alone (no tests, no benchmarks, no test seams), Release
#                  (-O3), into build-run/ (VELLANO_RUN_BUILD_DIR overrides).
#   build_tests:   everything with the test seams, RelWithDebInfo, into build/
#                  (VELLANO_BUILD_DIR overrides).
#   build_fuzz:    the core and the fuzz targets with clang, libFuzzer, AddressSanitizer
#                  and UBSan, into build-fuzz/ (VELLANO_FUZZ_BUILD_DIR overrides); does
#                  nothing but say so when clang is missing (the fuzz tests then skip).
# Warnings are not errors unless an argument turns VELLANO_WERROR on. Extra arguments are
# passed on to cmake's configure step. Run directly, the script makes
# the test build.
set -euo pipefail
vellano_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vellano_jobs="${VELLANO_BUILD_JOBS:-$(nproc)}"

build_program() {
  local dir="${VELLANO_RUN_BUILD_DIR:-$vellano_root/build-run}"
  cmake -S "$vellano_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELLANO_TEST_BUILD=OFF -DVELLANO_BUILD_TESTS=OFF -DVELLANO_BUILD_BENCH=OFF -DVELLANO_WERROR=OFF "$@" >/dev/null
  cmake --build "$dir" --parallel "$vellano_jobs"
}

build_tests() {
  local dir="${VELLANO_BUILD_DIR:-$vellano_root/build}"
  cmake -S "$vellano_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLANO_TEST_BUILD=ON -DVELLANO_BUILD_TESTS=ON -DVELLANO_BUILD_BENCH=ON -DVELLANO_WERROR=OFF "$@" >/dev/null
  cmake --build "$dir" --parallel "$vellano_jobs"
}

build_fuzz() {
  local dir="${VELLANO_FUZZ_BUILD_DIR:-$vellano_root/build-fuzz}"
  if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "clang yok: fuzz hedefleri derlenmedi (fuzz testleri atlanacak)" >&2
    return 0
  fi
  CC=clang CXX=clang++ cmake -S "$vellano_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELLANO_FUZZ=ON -DVELLANO_TEST_BUILD=ON -DVELLANO_BUILD_TESTS=OFF -DVELLANO_BUILD_BENCH=OFF \
    -DVELLANO_UI_BROTLI_QUALITY=5 "$@" >/dev/null
  cmake --build "$dir" --parallel "$vellano_jobs" --target fuzz_all
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  build_tests "$@"
fi
