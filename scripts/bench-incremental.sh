#!/usr/bin/env bash
# Incremental re-scans (`vestrel-cli scan --incremental STATE`) against the
# read floor, on two trees:
#   debian     a copy of the clean Debian tree (default /tmp/clean-debian, as
#              ../shared/training/fetch-clean-debian.sh unpacks it; copied
#              into the work folder, never written itself)
#   synthetic  scripts/make-synthetic-site.py's site (200,000 files), made in
#              the work folder when missing
# For each, with the page cache warm and the shipped signatures, times
# alternately (so both see the same load):
#   floor      `grep -r -l -F -i` of a literal that never occurs, over the
#              same candidates (--include globs of the default masks)
#   first      the scan with no state yet (every file read; the state written)
#   unchanged  the re-scan with nothing changed
#   changed    the re-scan after 1% of the candidates changed (a line
#              appended to each; done before each run, then a pause longer
#              than the state's 2 s safety margin, so that what the run reads
#              is trusted by the next)
# and prints medians of wall and CPU (user + system) time and their ratios
# to the floor's.
#
# Usage: scripts/bench-incremental.sh [--build DIR] [--runs N] [--debian DIR] [--work DIR] [--only debian|synthetic]
#   --build DIR   build folder holding bin/vestrel-cli (default: build-release, else build)
#   --runs N      timed runs of each command (default 3), after one warm-up
#   --debian DIR  the clean Debian tree (default /tmp/clean-debian)
#   --work DIR    scratch folder for the copies, the site and the states
#                 (default /tmp/vestrel-bench-incremental; kept for reuse)
#   --only TREE   one tree only
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
runs=3
debian=/tmp/clean-debian
work=/tmp/vestrel-bench-incremental
only=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --debian) debian=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-incremental: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  build=$repo/build-release
  [ -x "$build/bin/vestrel-cli" ] || build=$repo/build
fi
cli=$build/bin/vestrel-cli
[ -x "$cli" ] || { echo "bench-incremental: no $cli; build the vestrel-cli target first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-incremental: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
"$cli" scan --help | grep -q -- --incremental || { echo "bench-incremental: $cli has no --incremental" >&2; exit 2; }

mkdir -p "$work"
export XDG_CACHE_HOME=$work/cache
grep -v -e '^#' -e '^[[:space:]]*$' "$repo/resources/signatures.txt" >"$work/signatures.txt"

# The default masks as grep --include globs: grep's are case-sensitive, so
# each extension in lower and upper case (what the trees use).
extensions=(php php3 php4 php5 php7 phtml pht phar inc shtml shtm stm asp aspx asa asax ascx ashx asmx cer cdx
            cshtml vbhtml svc jsp jspx jspf pl cgi jpg jpeg jpe jfif gif png bmp ico webp svg tif tiff)
includes=(--include=.htaccess --include=.user.ini --include=web.config)
for e in "${extensions[@]}"; do includes+=("--include=*.$e" "--include=*.${e^^}"); done

timed() { /usr/bin/time -f '%e %U %S' bash -c "$1" 2>&1 >/dev/null | tail -n 1; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Appends a line to 1% of the candidates (a fresh pick each time), then
# waits out the safety margin.
change_one_percent() {  # tree candidates-list round
  local count
  count=$(( ($(wc -l <"$2") + 99) / 100 ))
  shuf -n "$count" --random-source=<(yes "$3") "$2" | while IFS= read -r f; do printf '\n// changed %s\n' "$3" >>"$f"; done
  sleep 2.2
}

bench_tree() {  # name tree
  local name=$1 tree=$2 state=$work/$1.state
  local scan="$cli scan --quiet --signatures $work/signatures.txt --incremental $state $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
  local floor="LC_ALL=C grep -r -l -F -i vestrel-read-floor-never-found ${includes[*]} $tree >/dev/null; test \$? -le 1"
  local names=(-name .htaccess -o -name .user.ini -o -name web.config)
  for e in "${extensions[@]}"; do names+=(-o -iname "*.$e"); done
  find "$tree" -type f \( "${names[@]}" \) >"$work/$name.candidates"
  local files candidates mib
  files=$(find "$tree" -type f | wc -l)
  candidates=$(wc -l <"$work/$name.candidates")
  mib=$(du -sm --apparent-size "$tree" | cut -f1)
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  : >"$work/floor"; : >"$work/first"; : >"$work/unchanged"; : >"$work/changed"
  # Warm-up of each, untimed (the first also leaves a state behind).
  bash -c "$floor"; rm -f "$state"; bash -c "$scan"; bash -c "$scan"
  for round in $(seq "$runs"); do
    timed "$floor" >>"$work/floor"
    rm -f "$state"
    timed "$scan" >>"$work/first"
    sleep 2.2  # so that the next scan trusts what this one read
    timed "$scan" >>"$work/unchanged"
    change_one_percent "$tree" "$work/$name.candidates" "$round"
    timed "$scan" >>"$work/changed"
  done
  local fw fu
  fw=$(cut -d' ' -f1 "$work/floor" | median)
  fu=$(awk '{print $2 + $3}' "$work/floor" | median)
  echo
  echo "$name: $tree: $files files, $candidates candidates, $mib MiB; state $(( $(stat -c %s "$state") / 1024 )) KiB"
  echo
  echo "| run | median (s) | × floor (wall) | CPU user+sys (s) | × floor (CPU) |"
  echo "|---|---:|---:|---:|---:|"
  for what in floor first unchanged changed; do
    local w u
    w=$(cut -d' ' -f1 "$work/$what" | median)
    u=$(awk '{print $2 + $3}' "$work/$what" | median)
    awk -v n="$what" -v w="$w" -v u="$u" -v fw="$fw" -v fu="$fu" \
      'BEGIN { printf "| %s | %.3f | %.2f | %.3f | %.2f |\n", n, w, w / fw, u, (fu > 0 ? u / fu : 0) }'
  done
}

echo "Machine: $(nproc) cores; $(uname -r); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$only" ] || [ "$only" = debian ]; then
  [ -d "$debian" ] || { echo "bench-incremental: no Debian tree at $debian" >&2; exit 2; }
  if [ ! -f "$work/debian/.vestrel-copied" ]; then
    rm -rf "$work/debian"
    cp -a "$debian" "$work/debian"
    touch "$work/debian/.vestrel-copied"
  fi
  bench_tree debian "$work/debian"
fi
if [ -z "$only" ] || [ "$only" = synthetic ]; then
  if [ ! -f "$work/site/.vestrel-synthetic" ]; then
    rm -rf "$work/site"
    python3 "$repo/scripts/make-synthetic-site.py" "$work/site" >/dev/null
    touch "$work/site/.vestrel-synthetic"
  fi
  bench_tree synthetic "$work/site"
fi
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
