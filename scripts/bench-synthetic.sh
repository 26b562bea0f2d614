#!/usr/bin/env bash
# Scans a large synthetic site (scripts/make-synthetic-site.py: 200,000 files,
# 2 GiB at full scale) at 25 %, 50 % and 100 % of its size, and reports for
# each the median wall time, CPU time, files and MiB per second and the peak
# memory of `vestrel-cli scan` (default jobs, deep pass on), beside the read
# floor (`grep -r -l -F -i` of one literal that never matches, over the same
# candidate files) timed in the same run. Time linear in the size shows as
# files per second that stay level from 25 % to 100 %.
#
# Usage: scripts/bench-synthetic.sh [--build DIR] [--site DIR] [--scale F] [--runs N]
#   --build DIR  Release build folder holding bin/vestrel-cli (default: build-release)
#   --site DIR   where the site is written (kept for later runs; default
#                /work/cache/synthetic-site, or $VESTREL_SYNTHETIC_SITE)
#   --scale F    a smaller (or larger) site: F times the files and bytes (default 1)
#   --runs N     timed runs per command and size (default 3; the page cache is
#                warmed by reading every file first)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-release
site=${VESTREL_SYNTHETIC_SITE:-/work/cache/synthetic-site}
scale=1
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --site) site=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-synthetic: unknown argument $1" >&2; exit 2 ;;
  esac
done
cli=$build/bin/vestrel-cli
[ -x "$cli" ] || { echo "bench-synthetic: no $cli; build the vestrel-cli target (Release) first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-synthetic: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

stamp=$site/.vestrel-synthetic
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "scale $scale" ]; then
  rm -rf "$site"
  python3 "$repo/scripts/make-synthetic-site.py" "$site" --scale "$scale"
  echo "scale $scale" >"$stamp"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v -e '^#' -e '^[[:space:]]*$' "$repo/resources/signatures.txt" >"$work/signatures.txt"
mapfile -t sites < <(find "$site" -mindepth 1 -maxdepth 1 -type d | sort)
masks=(jpg gif bmp asp aspx php jsp cer inc asa ascx pl cgi)
includes=()
for e in "${masks[@]}"; do includes+=("--include=*.$e" "--include=*.${e^^}"); done

echo "Site: $site (${#sites[@]} folders); machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One timed run: wall, user+system and peak memory (KiB).
timed() { /usr/bin/time -f '%e %U %S %M' bash -c "$1" 2>&1 >/dev/null | tail -n 1; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '| share | files | candidates | MiB | scan median (s) | scan CPU (s) | files/s | MiB/s | floor median (s) | × floor (wall) | × floor (CPU) | peak memory (MiB) |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for percent in 25 50 100; do
  count=$(( (${#sites[@]} * percent + 99) / 100 ))
  part=("${sites[@]:0:count}")
  files=$(find "${part[@]}" -type f | wc -l)
  candidates=$(find "${part[@]}" -type f \( -iname '*.php' -o -iname '*.inc' -o -iname '*.jpg' -o -iname '*.gif' \
    -o -iname '*.bmp' -o -iname '*.asp' -o -iname '*.aspx' -o -iname '*.jsp' -o -iname '*.cer' -o -iname '*.asa' \
    -o -iname '*.ascx' -o -iname '*.pl' -o -iname '*.cgi' \) | wc -l)
  bytes=$(du -sb --apparent-size "${part[@]}" | awk '{s += $1} END {print s}')
  find "${part[@]}" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  scan="$cli scan --quiet --signatures $work/signatures.txt ${part[*]} >/dev/null; test \$? -le 1 -o \$? -eq 3"
  floor="LC_ALL=C grep -r -l -F -i vestrel-read-floor-never-found ${includes[*]} ${part[*]} >/dev/null; test \$? -le 1"
  : >"$work/scan" ; : >"$work/floor"
  for _ in $(seq "$runs"); do  # alternated, so both see the same load
    timed "$scan" >>"$work/scan"
    timed "$floor" >>"$work/floor"
  done
  wall=$(cut -d' ' -f1 "$work/scan" | median)
  cpu=$(awk '{print $2 + $3}' "$work/scan" | median)
  peak=$(cut -d' ' -f4 "$work/scan" | sort -g | tail -n 1)
  floor_wall=$(cut -d' ' -f1 "$work/floor" | median)
  floor_cpu=$(awk '{print $2 + $3}' "$work/floor" | median)
  awk -v p="$percent" -v f="$files" -v c="$candidates" -v b="$bytes" -v w="$wall" -v u="$cpu" -v m="$peak" \
      -v fw="$floor_wall" -v fu="$floor_cpu" 'BEGIN {
    printf "| %d %% | %d | %d | %.0f | %.2f | %.2f | %.0f | %.1f | %.2f | %.2f | %.2f | %.1f |\n",
      p, f, c, b / 1048576, w, u, f / w, b / 1048576 / w, fw, w / fw, (fu > 0 ? u / fu : 0), m / 1024 }'
done
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
