#!/usr/bin/env bash
# Checks one of the byte filters against the exact search it stands in front
# of, file for file, over the training samples (clean and webshells, when
# unpacked with /work/shared/training/unpack.sh) and any other folders
# given, with the shipped signature list; exits 1 if the two disagree on any
# file.
#   - the first passes' byte prefilter (bench/prefilter_check): the scan with
#     and without it (outcome, signature, pass; deep pass on); prints, per
#     folder, how many files it rules out;
#   - with --gate, the deep pass's gate (bench/deep_gate_check) against the
#     ungated deep pass; prints, per folder, how many files it lets through
#     and why.
#
# Usage: scripts/check-prefilter.sh [--build DIR] [--gate] [FOLDER...]
#   --build DIR  build folder holding the tool (default: build-release, else build)
#   --gate       check the deep pass's gate instead of the prefilter
#   FOLDER       more folders to check (default: the training samples only)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
name=prefilter_check
arguments=()
if [ "${1:-}" = "--gate" ]; then name=deep_gate_check; arguments=(--rounds 1); shift; fi
if [ -z "$build" ]; then
  for candidate in "$repo/build-release" "$repo/build"; do
    if [ -x "$candidate/bin/$name" ]; then build=$candidate; break; fi
  done
fi
tool=${build:-$repo/build-release}/bin/$name
[ -x "$tool" ] || { echo "check-prefilter: build the $name target first" >&2; exit 2; }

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
  "$tool" "${arguments[@]}" "$signatures" "$folder" || status=1
done
exit $status
