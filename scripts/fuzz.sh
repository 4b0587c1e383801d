#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) into build-fuzz/ and
# runs each for the given seconds (default 60) over its seed corpus in tests/fuzz/corpus/.
# A finding stops that target and prints the input to add to the corpus as a regression
# row; the script exits non-zero when any target found something.
#   bash scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
source "$root/scripts/build.sh"
command -v clang++ >/dev/null 2>&1 || { echo "clang gerekli: bash scripts/setup.sh" >&2; exit 1; }
build_fuzz
dir="${VELLANO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n '/^set(VELLANO_FUZZ_TARGETS/,/)/p' "$root/tests/fuzz/targets.cmake" |
    sed -e 's/set(VELLANO_FUZZ_TARGETS//' -e 's/)//' | tr ' ' '\n' | sed '/^$/d')
fi
failed=0
for t in "${targets[@]}"; do
  options="$(sed -n "s/^set(VELLANO_FUZZ_OPTIONS_${t} \"\\(.*\\)\")$/\\1/p" "$root/tests/fuzz/targets.cmake")"
  echo "== $t ($seconds s)"
  # shellcheck disable=SC2086
  mkdir -p "$dir/fuzz-logs"
  log="$dir/fuzz-logs/$t.log"
  if bash "$root/tests/fuzz/run_one.sh" "$dir/tests/fuzz/fuzz_$t" "$root/tests/fuzz/corpus/$t" "$seconds" $options \
      >"$log" 2>&1; then
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed 's/^/   /'
  else
    failed=1
    echo "!! $t: finding (log: $log)" >&2
    grep -E -A2 '^(finding|SUMMARY|==[0-9]+==ERROR)' "$log" >&2 || tail -20 "$log" >&2
  fi
done
exit "$failed"
