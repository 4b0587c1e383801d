#!/usr/bin/env bash
# Runs one fuzz target: first every seed and regression input of its corpus (a failure
# there is a regression), then fresh inputs for the given seconds in a scratch corpus, so
# the committed corpus never changes under a test. Exits 77 (skipped) when the fuzz build
# is absent: a machine without clang has no fuzz targets.
#   run_one.sh <fuzzer> <seed corpus> <seconds> [libFuzzer options...]
set -euo pipefail
fuzzer="$1" seeds="$2" seconds="$3"
shift 3
if [[ ! -x "$fuzzer" ]]; then
  echo "fuzz target not built ($fuzzer): run scripts/fuzz.sh or install clang" >&2
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(dirname "$0")/lsan.supp}"
# libFuzzer's own exit code for a finding is 77, the code that tells ctest a test was
# skipped: a finding exits 1 here, so that it fails the test.
"$fuzzer" -error_exitcode=1 "$@" -runs=0 -artifact_prefix="$work/artifacts/" "$seeds" &&
"$fuzzer" -error_exitcode=1 "$@" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" || {
  status=$?
  for a in "$work"/artifacts/*; do
    [[ -e "$a" ]] || continue
    echo "finding: $(basename "$a") (base64 below; add it to $seeds as a regression row)" >&2
    base64 -w0 "$a" >&2
    echo >&2
  done
  exit "$status"
}
