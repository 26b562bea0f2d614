#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each of them for
# a fixed time, one after the other.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; the targets default to all of
# fuzz/targets.txt. The build is the fuzz preset of CMakePresets.json, in
# $VESTREL_FUZZ_BUILD (default: the preset's build-fuzz). Each target
# starts from its seed inputs in fuzz/corpus/<target>/ plus what earlier runs
# kept in <build>/corpus/<target>/; a failing input is written to
# <build>/artifacts/<target>/ and the script ends non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${VESTREL_FUZZ_BUILD:-build-fuzz}
mapfile -t all_targets < <(grep -E '^[a-z0-9_]+$' fuzz/targets.txt)
targets=("${@:-${all_targets[@]}}")

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${seconds}s"
  # One fuzzing process (the machine is shared). 60 s for one input is a hang:
  # the first input also builds the shipped set's matchers, which under ASan
  # on a busy machine takes longer than 10 s.
  if ! "$build/bin/$target" "$corpus" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 2>"$build/$target.log"; then
    echo "!! $target found a failing input, see $build/$target.log and $artifacts/"
    tail -n 40 "$build/$target.log"
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done [0-9]+ runs' "$build/$target.log" || true
done
exit $status
