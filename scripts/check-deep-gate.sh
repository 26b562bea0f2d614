#!/usr/bin/env bash
# Checks the deep pass's gate against the ungated deep pass, file for file,
# over the training samples (clean and webshells, when unpacked with
# /work/shared/training/unpack.sh) and any other folders given, with the
# shipped signature list. Prints, per folder, how many files the gate lets
# through and why, and every file where the two disagree; exits 1 if any do.
#
# Usage: scripts/check-deep-gate.sh [--build DIR] [FOLDER...]
#   --build DIR  build folder holding bin/deep_gate_check (default: build-release,
#                else build)
#   FOLDER       more folders to check (default: the training samples only)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
if [ -z "$build" ]; then
  for candidate in "$repo/build-release" "$repo/build"; do
    if [ -x "$candidate/bin/deep_gate_check" ]; then build=$candidate; break; fi
  done
fi
tool=${build:-$repo/build-release}/bin/deep_gate_check
[ -x "$tool" ] || { echo "check-deep-gate: build the deep_gate_check target first" >&2; exit 2; }

signatures=$(mktemp)
trap 'rm -f "$signatures"' EXIT
grep -v -e '^#' -e '^[[:space:]]*$' "$repo/resources/signatures.txt" >"$signatures"

folders=("$@")
training=${VESTREL_TRAINING:-/tmp/vestrel-training}
for part in clean webshells; do
  [ -d "$training/$part" ] && folders+=("$training/$part")
done
[ ${#folders[@]} -gt 0 ] || { echo "check-deep-gate: no folders (training samples not unpacked?)" >&2; exit 2; }

status=0
for folder in "${folders[@]}"; do
  echo "== $folder"
  "$tool" --rounds 1 "$signatures" "$folder" || status=1
done
exit $status
