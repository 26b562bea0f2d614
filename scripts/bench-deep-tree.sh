#!/usr/bin/env bash
# Time and peak memory of one scan of a single chain of folders, DEPTH levels
# deep (root/level/level/..., one flagged page at the bottom), for each depth
# given, beside `find` over the same tree. A walk whose cost per level stays
# the same shows time and memory growing no faster than the depth.
#
# Usage: scripts/bench-deep-tree.sh [--cli PATH] [DEPTH...]
#   --cli PATH  the vestrel-cli to run (default: bin/vestrel-cli of the newest
#               build folder of the checkout)
#   DEPTH       levels (default: 5000 20000)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cli=
if [ "${1:-}" = --cli ]; then
  cli=$2
  shift 2
fi
if [ -z "$cli" ]; then
  cli=$(ls -t "$repo"/build*/bin/vestrel-cli 2>/dev/null | head -n 1 || true)
fi
[ -x "$cli" ] || { echo "no vestrel-cli found; give --cli PATH" >&2; exit 2; }
[ $# -gt 0 ] || set -- 5000 20000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'deep_marker_91\n' > "$work/signatures.txt"
for depth in "$@"; do
  rm -rf "$work/root"
  # Paths soon exceed PATH_MAX: each level is made from its parent's descriptor.
  python3 - "$work/root" "$depth" <<'PY'
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
os.mkdir(root)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for _ in range(depth):
    os.mkdir("level", dir_fd=fd)
    child = os.open("level", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = child
page = os.open("x.php", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(page, b"<?php deep_marker_91(); ?>\n")
os.close(page)
os.close(fd)
PY
  /usr/bin/time -f "depth $depth, vestrel-cli: %e s, max RSS %M KiB" -o "$work/time" \
    "$cli" scan --jobs 1 --quiet --signatures "$work/signatures.txt" --masks '*.php' "$work/root" > "$work/hits" || true
  echo "$(tail -n 1 "$work/time"), hits $(wc -l < "$work/hits")"
  /usr/bin/time -f "depth $depth, find:        %e s, max RSS %M KiB" -o "$work/time" \
    find "$work/root" -name '*.php' > /dev/null
  tail -n 1 "$work/time"
done
