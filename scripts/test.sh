#!/usr/bin/env bash
# Installs what is missing, builds the program as the run command does (so a build that
# would break the run command fails here too), then builds the tests into build/ and the
# fuzz targets into build-fuzz/ (when clang is there), and runs every test (under
# tr_TR.UTF-8, as the studio's desktop runs). Warnings are errors in both builds.
#
#   bash scripts/test.sh [ctest arguments...]
#   bash scripts/test.sh --sanitize [ctest arguments...]
#       builds the tests with AddressSanitizer and UBSan into build-sanitize/ instead and
#       runs the suite there (the fuzz targets are not run: they have a build of their own).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize=0
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize=1
  shift
fi
bash "$root/scripts/setup.sh"
source "$root/scripts/build.sh"
if ((sanitize)); then
  export VELLANO_BUILD_DIR="${VELLANO_SANITIZE_BUILD_DIR:-$root/build-sanitize}"
  # GCC's maybe-uninitialized analysis misfires on the instrumented code (its manual warns
  # that sanitizers raise that warning's false positives; here inside libstdc++'s <regex>),
  # so that one warning is left to the normal build, which still makes it an error.
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  flags+=" -Wno-maybe-uninitialized"
  # The instrumented code runs two to three times slower: the tests' time limits follow.
  build_tests -DVELLANO_WERROR=ON -DVELLANO_BUILD_BENCH=OFF -DVELLANO_TEST_TIME_SCALE=3 \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/sanitize/lsan.supp}"
  cd "$VELLANO_BUILD_DIR"
  ctest --output-on-failure --parallel "${VELLANO_BUILD_JOBS:-$(nproc)}" -LE fuzz "$@"
  exit
fi
build_program -DVELLANO_WERROR=ON
build_tests -DVELLANO_WERROR=ON
build_fuzz
cd "${VELLANO_BUILD_DIR:-$root/build}"
ctest --output-on-failure --parallel "${VELLANO_BUILD_JOBS:-$(nproc)}" "$@"
