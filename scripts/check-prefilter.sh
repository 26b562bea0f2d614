#!/usr/bin/env bash
# Checks the scan with the first passes' byte prefilter against the scan
# without it, file for file (outcome, signature, pass; deep pass on), over
# the training samples (clean and webshells, when unpacked with
# /work/shared/training/unpack.sh) and any other folders given, with the
# shipped signature list. Prints, per folder, how many files the prefilter
# rules out, and every file where the two disagree; exits 1 if any do.
#
# Usage: scripts/check-prefilter.sh [--build DIR] [FOLDER...]
#   --build DIR  build folder holding bin/prefilter_check (default: build-release,
#                else build)
#   FOLDER       more folders to check (default: the training samples only)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
if [ -z "$build" ]; then
  for candidate in "$repo/build-release" "$repo/build"; do
    if [ -x "$candidate/bin/prefilter_check" ]; then build=$candidate; break; fi
  done
fi
tool=${build:-$repo/build-release}/bin/prefilter_check
[ -x "$tool" ] || { echo "check-prefilter: build the prefilter_check target first" >&2; exit 2; }

signatures=$(mktemp)
trap 'rm -f "$signatures"' EXIT
grep -v -e '^#' -e '^[[:space:]]*$' "$repo/resources/signatures.txt" >"$signatures"

folders=("$@")
training=${VESTREL_TRAINING:-/tmp/vestrel-training}
for part in clean webshells; do
  [ -d "$training/$part" ] && folders+=("$training/$part")
done
[ ${#folders[@]} -gt 0 ] || { echo "check-prefilter: no folders (training samples not unpacked?)" >&2; exit 2; }

status=0
for folder in "${folders[@]}"; do
  echo "== $folder"
  "$tool" "$signatures" "$folder" || status=1
done
exit $status
