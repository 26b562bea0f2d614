#!/usr/bin/env bash
# Detection measure of a signature set over two folders: one of webshells, one
# of clean site code.
#
# Scans both folders with the built `vestrel-cli scan --json` (every file, not
# only the default masks, unless --masks says otherwise) and prints:
#   - per language (by file extension: php, asp, aspx, jsp, perl/cgi, images,
#     other) the webshell files flagged / files and the percent;
#   - per language the clean files flagged, and each flagged clean file with the
#     signature that matched;
#   - the signatures that flag the most webshell files.
# A JSON summary (--json FILE) holds the same figures, so the effect of a change
# to the set can be compared before and after (diff two summaries, or give the
# earlier one to --compare). The folders can be anywhere (a collection of your
# own); nothing is copied and no sample is run.
#
# Usage: scripts/measure-detection.sh WEBSHELL_DIR CLEAN_DIR [OPTIONS]
#   --database FILE    scan with this encrypted database
#   --signatures FILE  scan with this plain list ("#" lines and blank lines are
#                      dropped, as the build does: resources/signatures.txt works
#                      as it is, without a rebuild)
#                      (neither: the database the program finds, else the built-in set)
#   --build DIR        build folder holding bin/vestrel-cli (default: $VESTREL_BUILD_DIR,
#                      else the newest build*/bin/vestrel-cli of the checkout)
#   --masks M          file-type masks of both scans (default "*": every file)
#   --half 1|2         count only half of the files of each folder, chosen by a hash
#                      of the path below the folder (write signatures from one half,
#                      measure on the other)
#   --json FILE        write the JSON summary to FILE ("-" for stdout, then the
#                      report goes to stderr)
#   --compare FILE     an earlier JSON summary: show the change per language and the
#                      files flagged then and not now
#   --missed FILE      write the paths of the webshell files not flagged, one a line
#   --webshell-hits FILE  write every webshell hit as path TAB signature
#   --by-source        also show every collection's own figure per language (the
#                      source column of the manifest), so a set written from some
#                      collections can be judged on the others
#   --manifest FILE    the manifest of --by-source and --seal (tab-separated: sha256,
#                      label, language, source, path relative to the manifest's
#                      folder); default MANIFEST.tsv in or beside the webshell folder
#   --seal SOURCE[:LANG,...]  leave a collection's webshells (or its files of these
#                      manifest languages) out of every figure and list, so its misses stay
#                      unread while signatures are written; repeatable. Measure it
#                      once at the end without --seal: that first look is the
#                      generalisation figure.
# Exit status: 0 when the measure ran, 2 when it could not.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,47p' "$0" | sed 's/^# \{0,1\}//'; }

positional=()
build=${VESTREL_BUILD_DIR:-}
masks='*'
set_option=()
tally_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --database|--signatures)
      [ $# -ge 2 ] || { echo "measure-detection: $1 needs a file" >&2; exit 2; }
      [ -f "$2" ] || { echo "measure-detection: no file $2" >&2; exit 2; }
      [ ${#set_option[@]} -eq 0 ] || { echo "measure-detection: give --database or --signatures once" >&2; exit 2; }
      set_option=("$1" "$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --masks) masks=$2; shift 2 ;;
    --by-source) tally_options+=("$1"); shift ;;
    --half|--json|--compare|--missed|--webshell-hits|--manifest|--seal)
      [ $# -ge 2 ] || { echo "measure-detection: $1 needs a value" >&2; exit 2; }
      tally_options+=("$1" "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "measure-detection: unknown option $1" >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
if [ ${#positional[@]} -ne 2 ]; then
  usage >&2
  exit 2
fi
webshells=${positional[0]%/}
clean=${positional[1]%/}
for dir in "$webshells" "$clean"; do
  [ -d "$dir" ] || { echo "measure-detection: $dir is not a folder" >&2; exit 2; }
done

. "$repo/scripts/find-cli.sh"
cli=$(find_cli measure-detection "$build" "$repo") || exit 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ${#set_option[@]} -eq 2 ] && [ "${set_option[0]}" = --signatures ]; then
  grep -v -e '^#' -e '^[[:space:]]*$' "${set_option[1]}" >"$work/signatures.txt" || true
  set_option=(--signatures "$work/signatures.txt")
fi

scan() {  # FOLDER OUTPUT
  local status=0
  "$cli" scan --json --quiet --masks "$masks" "${set_option[@]}" "$1" >"$2" 2>"$work/errors.txt" || status=$?
  # 3: finished, but some files could not be checked (said in errors.txt).
  if [ $status -gt 1 ] && [ $status -ne 3 ]; then
    echo "measure-detection: vestrel-cli scan $1 failed (exit $status):" >&2
    cat "$work/errors.txt" >&2
    exit 2
  fi
}
scan "$webshells" "$work/webshell-hits.jsonl"
scan "$clean" "$work/clean-hits.jsonl"

python3 "$repo/scripts/measure_detection_tally.py" \
  --webshells "$webshells" --clean "$clean" \
  --webshell-scan "$work/webshell-hits.jsonl" --clean-scan "$work/clean-hits.jsonl" \
  --masks "$masks" "${tally_options[@]}"
