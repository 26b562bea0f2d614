#!/usr/bin/env bash
# False-positive check of the shipped signature set against real site code.
#
# Downloads the Debian 12 packages wordpress, phpmyadmin, mediawiki and
# php-symfony (a metapackage, so with the php-symfony-* component packages it
# depends on) with `apt-get download`, unpacks them with `dpkg-deb -x`
# (nothing is installed), scans the tree with the built `vestrel-cli scan`
# using the embedded signature set that ships, and lists every hit. Exits 0
# when nothing is flagged, 1 when anything is, 2 when the check could not run.
#
# Not part of the default test run: it needs the network and takes minutes.
#
# Usage: scripts/check-false-positives.sh [--build DIR] [--cache DIR]
#                                         [--masks MASKS] [--signatures FILE]
#   --build DIR   build folder holding bin/vestrel-cli; default $VESTREL_BUILD_DIR,
#                 else the most recently built build*/bin/vestrel-cli of the checkout
#   --cache DIR   where the unpacked tree is kept between runs, so reruns neither
#                 download nor unpack; default $VESTREL_WEBAPPS_CACHE, else a
#                 temporary folder removed afterwards
#   --masks M     file-type masks of the scan (default: the program's own masks);
#                 "*" scans every file of the packages
#   --also PKGS   more Debian packages to check, separated by spaces or commas
#                 (keep a separate --cache for each package set)
#   --signatures FILE
#                 scan with this plain list instead of the embedded set (for trying
#                 a change to resources/signatures.txt without a rebuild; "#" lines
#                 and blank lines are dropped as the build does)
#   --tree DIR    scan this local tree of clean code (e.g. Debian packages unpacked
#                 one folder each, as ../shared/training/fetch-clean-debian.sh
#                 leaves them) instead of downloading; nothing is written into it
#   --package-list FILE
#                 download and unpack the packages this file names (one a line,
#                 "#" comments allowed) instead of the four above; with --cache
#                 the unpacked tree is kept between runs
#   --both-masks  scan twice, with the program's own masks and with "*" (every
#                 file type), and report both; exit 1 when either finds anything
# A single argument without an option name is taken as the build folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTREL_BUILD_DIR:-}
cache=${VESTREL_WEBAPPS_CACHE:-}
masks=
signature_list=
also=
local_tree=
package_list=
both_masks=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --masks) masks=$2; shift 2 ;;
    --signatures) signature_list=$2; shift 2 ;;
    --also) also=$2; shift 2 ;;
    --tree) local_tree=$2; shift 2 ;;
    --package-list) package_list=$2; shift 2 ;;
    --both-masks) both_masks=1; shift ;;
    -h|--help) sed -n '2,38p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-false-positives: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done

. "$repo/scripts/find-cli.sh"
cli=$(find_cli check-false-positives "$build" "$repo") || exit 2
# A database file next to the program would be scanned with instead of the
# embedded set that ships.
if [ -z "$signature_list" ] && [ -e "$(dirname "$cli")/Database_Official_Dic.dll" ]; then
  echo "check-false-positives: $(dirname "$cli")/Database_Official_Dic.dll exists and would replace the shipped set; remove it first" >&2
  exit 2
fi

if [ -n "$local_tree" ] && [ -n "$package_list$also" ]; then
  echo "check-false-positives: --tree scans a tree as it is; it takes no package list" >&2
  exit 2
fi
if [ -n "$package_list" ] && [ ! -f "$package_list" ]; then
  echo "check-false-positives: no package list $package_list" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$local_tree" ]; then
  [ -d "$local_tree" ] || { echo "check-false-positives: $local_tree is not a folder" >&2; exit 2; }
  tree=${local_tree%/}
elif [ -n "$cache" ]; then
  tree=$cache
else
  tree=$work/tree
fi
mkdir -p "$tree"

download_and_unpack() {
packages=()
if [ -n "$package_list" ]; then
  mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$package_list" | grep -v '^$')
  [ ${#packages[@]} -gt 0 ] || { echo "check-false-positives: $package_list names no package" >&2; exit 2; }
else
  packages=(wordpress phpmyadmin mediawiki php-symfony)
  # php-symfony itself only carries documentation; its code lives in the
  # component packages it depends on.
  symfony_parts() { apt-cache depends php-symfony 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^php-symfony-/ {print $2}' | sort -u; }
  mapfile -t parts < <(symfony_parts)
  if [ ${#parts[@]} -eq 0 ]; then
    apt-get update -q >/dev/null
    mapfile -t parts < <(symfony_parts)
  fi
  packages+=("${parts[@]}")
fi
read -r -a more <<<"${also//,/ }"
packages+=("${more[@]}")

# The tree records which package versions it holds; it is rebuilt when the
# wanted set differs (a new package version, a changed package list).
wanted=$(apt-cache policy "${packages[@]}" | awk '/^[^ ]/ {name = $1; sub(/:$/, "", name)} $1 == "Candidate:" {print name, $2}' | sort)
stamp=$tree/.vestrel-unpacked
if [ ! -f "$stamp" ] && [ -n "$(ls -A "$tree")" ]; then
  # The folder is emptied before unpacking: never do that to one we did not fill.
  echo "check-false-positives: $tree is neither empty nor an unpacked tree of this check" >&2
  exit 2
fi
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  debs=$work/debs
  mkdir -p "$debs"
  (cd "$debs" && apt-get download -q "${packages[@]}" 2>&1 | grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' || true)
  for p in "${packages[@]}"; do
    if ! compgen -G "$debs/${p}_*.deb" >/dev/null; then
      echo "check-false-positives: could not download $p" >&2
      exit 2
    fi
  done
  find "$tree" -mindepth 1 -delete
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$tree"
  done
  printf '%s\n' "$wanted" >"$stamp"
fi
}
if [ -n "$local_tree" ]; then
  what="the local tree"
else
  download_and_unpack
  what="${#packages[@]} packages unpacked in $tree"
fi

scan=("$cli" scan)
if [ -n "$signature_list" ]; then
  grep -v -e '^#' -e '^[[:space:]]*$' "$signature_list" >"$work/signatures.txt"
  scan+=(--signatures "$work/signatures.txt")
fi

# One scan; prints its hits. Returns 0 when clean, 1 when anything is flagged,
# 2 when the scan failed (a scan that fails is never read as clean).
scan_once() {  # MASKS (empty: the program's own)
  local masks_option=() label="the program's own masks" status=0
  if [ -n "$1" ]; then masks_option=(--masks "$1"); label="masks $1"; fi
  echo "Scanning $what ($tree) with $cli, $label"
  "${scan[@]}" "${masks_option[@]}" "$tree" >"$work/hits.txt" 2>"$work/summary.txt" || status=$?
  tr '\r' '\n' <"$work/summary.txt" | grep -v '^$' | tail -n 3 >&2 || true
  # 3: finished, but some files could not be checked (the summary above says which reasons).
  if [ $status -ne 0 ] && [ $status -ne 1 ] && [ $status -ne 3 ]; then
    echo "check-false-positives: vestrel-cli scan failed (exit $status)" >&2
    return 2
  fi
  local count
  count=$(wc -l <"$work/hits.txt")
  if [ "$count" -ne 0 ]; then
    echo "False positives with $label ($count), as path|signature:"
    cat "$work/hits.txt"
    return 1
  fi
  echo "No false positives with $label."
}

if [ -n "$both_masks" ]; then
  result=0
  scan_once "" || result=$?
  second=0
  scan_once '*' || second=$?
  [ $second -gt $result ] && result=$second
  exit $result
fi
scan_once "$masks"
