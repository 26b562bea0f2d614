#!/usr/bin/env bash
# False-positive check of the shipped signature set against real site code.
#
# Downloads the Debian 12 packages wordpress, phpmyadmin, mediawiki and
# php-symfony (a metapackage, so with the php-symfony-* component packages it
# depends on) with `apt-get download` into a scratch folder, unpacks them with
# `dpkg-deb -x` (nothing is installed), scans the tree with the built
# `vestrel-cli scan` using the default masks and the embedded signature set,
# and lists every hit. Exits 0 when nothing is flagged, 1 when anything is,
# 2 when the check could not run.
#
# Not part of the default test run: it needs the network and takes minutes.
#
# Usage: scripts/check-false-positives.sh [BUILD_DIR] [SCRATCH_DIR]
#   BUILD_DIR    build folder holding bin/vestrel-cli (default: build)
#   SCRATCH_DIR  where packages are downloaded and unpacked (default: a new
#                temporary folder, removed afterwards); an existing folder is
#                reused, so downloads are not repeated
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
cli=$build/bin/vestrel-cli
if [ ! -x "$cli" ]; then
  echo "check-false-positives: no $cli; build the vestrel-cli target first" >&2
  exit 2
fi
# A database file next to the program would be scanned with instead of the
# embedded set that ships.
if [ -e "$(dirname "$cli")/Database_Official_Dic.dll" ]; then
  echo "check-false-positives: $(dirname "$cli")/Database_Official_Dic.dll exists and would replace the shipped set; remove it first" >&2
  exit 2
fi

if [ -n "${2:-}" ]; then
  scratch=$2
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
debs=$scratch/debs
tree=$scratch/tree
mkdir -p "$debs"

packages=(wordpress phpmyadmin mediawiki php-symfony)
# php-symfony itself only carries documentation; its code lives in the
# component packages it depends on.
mapfile -t symfony_parts < <(apt-cache depends php-symfony 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^php-symfony-/ {print $2}' | sort -u)
if [ ${#symfony_parts[@]} -eq 0 ]; then
  apt-get update -q >/dev/null
  mapfile -t symfony_parts < <(apt-cache depends php-symfony | awk '$1 == "Depends:" && $2 ~ /^php-symfony-/ {print $2}' | sort -u)
fi
packages+=("${symfony_parts[@]}")

download() { (cd "$debs" && apt-get download -q "$@" 2>&1 | grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' || true); }
missing=()
for p in "${packages[@]}"; do
  compgen -G "$debs/${p}_*.deb" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  download "${missing[@]}"
fi
for p in "${packages[@]}"; do
  if ! compgen -G "$debs/${p}_*.deb" >/dev/null; then
    echo "check-false-positives: could not download $p" >&2
    exit 2
  fi
done

rm -rf "$tree"
mkdir -p "$tree"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$tree"
done

echo "Scanning ${#packages[@]} packages unpacked in $tree"
hits=$scratch/hits.txt
set +e
"$cli" scan "$tree" >"$hits" 2>"$scratch/summary.txt"
status=$?
set -e
cat "$scratch/summary.txt" >&2
if [ $status -ne 0 ] && [ $status -ne 1 ]; then
  echo "check-false-positives: vestrel-cli scan failed (exit $status)" >&2
  exit 2
fi

count=$(wc -l <"$hits")
if [ "$count" -ne 0 ]; then
  echo "False positives ($count), as path|signature:"
  cat "$hits"
  exit 1
fi
echo "No false positives."
