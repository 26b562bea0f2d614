#!/usr/bin/env bash
# Side-by-side benchmark of whole scans over real site code.
#
# Downloads the Debian 12 packages wordpress, phpmyadmin, mediawiki and
# php-symfony (with the php-symfony-* component packages it depends on) with
# `apt-get download` and unpacks them with `dpkg-deb -x` into the cache folder
# (reused when present). Installs hyperfine, yara and time if missing. Then,
# with the page cache warm, times with hyperfine:
#   floor      `grep -r -l -F -i` of one literal that never occurs, over the
#              candidate files (--include globs of the masks): the read floor,
#              every byte of every candidate read and compared once
#   cat        reading the candidate files
#   vestrel    `vestrel-cli scan` with its default jobs, and with --jobs 1, each with
#              and without the deep pass (--no-deep); the default scan and
#              --no-deep also once more without the first passes' byte
#              prefilter (VESTREL_NO_BYTE_PREFILTER=1), and the default scan
#              with the prefilter compiled on every run (--no-cache);
#              the other runs keep its compiled matcher in a cache folder of
#              their own, filled by the warm-up run
#   grep       `grep -r -i -l -F -f` with the literal pieces of the signatures
#   yara       `yara -r -p 2` with the signatures written as YARA rules
#              (bench/signatures_to_yara.py; see its notes on the translation)
# and measures the peak memory of one run of each with /usr/bin/time -v.
# Prints a table of medians, CPU time (user + system, mean of the runs: what
# a loaded machine does not inflate as much as wall time), the ratios of both
# to the read floor's, and peak memory; all commands are timed in one run, so
# the ratios hold even when the machine's load shifts between runs.
#
# The candidate files are those the scans load with the masks they are given:
# regular files whose name ends in one of the masked extensions (any case)
# and that are smaller than 1 MiB. grep gets the same extensions as --include
# globs; yara cannot filter by name, so it is run twice: over the candidate
# list (--scan-list, the same bytes as the others) and over the whole tree
# (-r, what a user of yara would run).
#
# Usage: scripts/bench-scan.sh [--build DIR] [--baseline DIR] [--tree DIR] [--runs N] [--prepare-only]
#   --build DIR   Release build folder holding bin/vestrel-cli (default: build-release
#                 of the checkout, else the newest build*/bin/vestrel-cli)
#   --baseline DIR  another release build folder (say, of an earlier commit) whose
#                 scans, with and without the deep pass and --jobs 1, are timed
#                 in the same run, with their own cache folder
#   --tree DIR    where the unpacked packages live (default /work/cache/bench-tree,
#                 or $VESTREL_BENCH_TREE)
#   --runs N      timed runs per command (default 5), after one warm-up run
#   --prepare-only  download and unpack the tree, install the tools, and stop
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
baseline=
tree=${VESTREL_BENCH_TREE:-/work/cache/bench-tree}
runs=5
prepare_only=false
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --tree) tree=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --prepare-only) prepare_only=true; shift ;;
    -h|--help) sed -n '2,42p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-scan: unknown argument $1" >&2; exit 2 ;;
  esac
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# --- tools -------------------------------------------------------------------
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v yara >/dev/null || need+=(yara)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >/dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

# --- the tree ----------------------------------------------------------------
packages=(wordpress phpmyadmin mediawiki php-symfony)
symfony_parts() { apt-cache depends php-symfony 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^php-symfony-/ {print $2}' | sort -u; }
mapfile -t parts < <(symfony_parts)
if [ ${#parts[@]} -eq 0 ]; then
  $SUDO apt-get update -q >/dev/null
  mapfile -t parts < <(symfony_parts)
fi
packages+=("${parts[@]}")
wanted=$(for p in "${packages[@]}"; do printf '%s %s\n' "$p" "$(apt-cache policy "$p" | awk '$1 == "Candidate:" {print $2}')"; done)
stamp=$tree/.vestrel-unpacked
mkdir -p "$tree"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -q "${packages[@]}" 2>&1 | grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' || true)
  for p in "${packages[@]}"; do
    if ! compgen -G "$debs/${p}_*.deb" >/dev/null; then
      echo "bench-scan: could not download $p" >&2
      exit 2
    fi
  done
  find "$tree" -mindepth 1 -delete
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$tree"; done
  rm -rf "$debs"
  printf '%s\n' "$wanted" >"$stamp"
fi
$prepare_only && { echo "bench-scan: tree ready in $tree"; exit 0; }

# --- the program ---------------------------------------------------------------
if [ -z "$build" ]; then
  if [ -x "$repo/build-release/bin/vestrel-cli" ]; then
    build=$repo/build-release
  else
    newest=$(ls -1t "$repo"/build*/bin/vestrel-cli 2>/dev/null | head -n 1 || true)
    build=${newest%/bin/vestrel-cli}
  fi
fi
cli=$build/bin/vestrel-cli
if [ ! -x "$cli" ]; then
  echo "bench-scan: no vestrel-cli in $build/bin; build the vestrel-cli target (Release) first" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The prefilter's compiled matcher is cached here, not in the user's folder.
export XDG_CACHE_HOME=$work/cache

# The shipped set as a plain list (what the build embeds), its literal pieces
# for grep, and its YARA translation.
grep -v -e '^#' -e '^[[:space:]]*$' "$repo/resources/signatures.txt" >"$work/signatures.txt"
tr '*?' '\n\n' <"$work/signatures.txt" | grep -v '^$' | sort -u >"$work/pieces.txt"
python3 "$repo/bench/signatures_to_yara.py" "$work/signatures.txt" >"$work/rules.yar"
yara -w "$work/rules.yar" /dev/null  # fails here, not inside hyperfine, if the rules do not compile

# The masks of every scan, as find and grep patterns too: the scans get them
# with --masks, so all read the same candidate files as the floor.
extensions=(jpg gif bmp asp aspx php jsp cer inc asa ascx pl cgi)
find_names=()
grep_includes=()
scan_masks=
for e in "${extensions[@]}"; do
  scan_masks+="${scan_masks:+;}*.$e"
  find_names+=(${find_names:+-o} -iname "*.$e")
  upper=${e^^}
  # grep's --include is case-sensitive: name every case the tree uses.
  grep_includes+=("--include=*.[${e:0:1}${upper:0:1}]${e:1}" "--include=*.$upper")
done
find "$tree" -type f \( "${find_names[@]}" \) -size -1048576c -print0 >"$work/candidates.list0"
tr '\0' '\n' <"$work/candidates.list0" >"$work/candidates.list"
count=$(tr -cd '\0' <"$work/candidates.list0" | wc -c)
bytes=$(xargs -0 -a "$work/candidates.list0" cat | wc -c)
all_files=$(find "$tree" -type f | wc -l)
all_bytes=$(du -sb --apparent-size "$tree" | cut -f1)

# Every command as one shell line, so hyperfine and time run the same thing.
declare -A commands
order=(floor cat vestrel vestrel_nodeep vestrel1 vestrel1_nodeep vestrel_exact vestrel_nodeep_exact vestrel_nocache grep yara_list yara_tree)
commands[floor]="LC_ALL=C grep -r -l -F -i vestrel-read-floor-never-found ${grep_includes[*]} $tree >/dev/null; test \$? -le 1"
commands[cat]="xargs -0 -a $work/candidates.list0 cat >/dev/null"
commands[vestrel]="$cli scan --quiet --masks '$scan_masks' --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel1]="$cli scan --quiet --masks '$scan_masks' --jobs 1 --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel_nodeep]="$cli scan --quiet --masks '$scan_masks' --no-deep --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel1_nodeep]="$cli scan --quiet --masks '$scan_masks' --no-deep --jobs 1 --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel_exact]="VESTREL_NO_BYTE_PREFILTER=1 $cli scan --quiet --masks '$scan_masks' --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel_nodeep_exact]="VESTREL_NO_BYTE_PREFILTER=1 $cli scan --quiet --masks '$scan_masks' --no-deep --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[vestrel_nocache]="$cli scan --quiet --no-cache --masks '$scan_masks' --signatures $work/signatures.txt $tree >/dev/null; test \$? -le 1 -o \$? -eq 3"
commands[grep]="LC_ALL=C grep -r -i -l -F -f $work/pieces.txt ${grep_includes[*]} $tree >/dev/null; test \$? -le 1"
commands[yara_list]="yara -w -p 2 --scan-list $work/rules.yar $work/candidates.list >/dev/null"
commands[yara_tree]="yara -w -r -p 2 $work/rules.yar $tree >/dev/null"
if [ -n "$baseline" ]; then
  base_cli=$(cd "$baseline" && pwd)/bin/vestrel-cli
  [ -x "$base_cli" ] || { echo "bench-scan: no $base_cli" >&2; exit 2; }
  base_env="XDG_CACHE_HOME=$work/baseline-cache"
  for key in vestrel vestrel_nodeep vestrel1 vestrel1_nodeep; do
    commands[base_$key]="$base_env ${commands[$key]//$cli/$base_cli}"
  done
  order=(floor cat vestrel base_vestrel vestrel_nodeep base_vestrel_nodeep vestrel1 base_vestrel1
         vestrel1_nodeep base_vestrel1_nodeep "${order[@]:6}")
fi
declare -A labels=(
  [floor]="grep -r -l -F -i one literal (read floor, LC_ALL=C)"
  [cat]="cat of the candidate files"
  [vestrel]="vestrel-cli scan (default jobs: $(nproc))"
  [vestrel1]="vestrel-cli scan --jobs 1"
  [vestrel_nodeep]="vestrel-cli scan --no-deep (default jobs)"
  [vestrel1_nodeep]="vestrel-cli scan --no-deep --jobs 1"
  [vestrel_exact]="vestrel-cli scan, no byte prefilter (default jobs)"
  [vestrel_nodeep_exact]="vestrel-cli scan --no-deep, no byte prefilter (default jobs)"
  [vestrel_nocache]="vestrel-cli scan, prefilter compiled every run (default jobs)"
  [grep]="grep -r -i -l -F -f pieces (LC_ALL=C)"
  [yara_list]="yara -p 2 --scan-list candidates"
  [yara_tree]="yara -r -p 2 whole tree"
)
for key in vestrel vestrel_nodeep vestrel1 vestrel1_nodeep; do labels[base_$key]="baseline: ${labels[$key]}"; done

echo "Tree: $tree: $all_files files, $((all_bytes / 1048576)) MiB; $count candidate files, $((bytes / 1048576)) MiB"
echo "Signatures: $(wc -l <"$work/signatures.txt"), literal pieces for grep: $(wc -l <"$work/pieces.txt")"
echo "Machine: $(nproc) cores; $(uname -r); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
loadavg_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Warm the page cache with everything any command reads.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

hyper=(hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json")
for key in "${order[@]}"; do hyper+=(--command-name "$key" "${commands[$key]}"); done
"${hyper[@]}" >"$work/hyperfine.txt" 2>&1 || { cat "$work/hyperfine.txt" >&2; exit 1; }

peak_kib() {
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
: >"$work/memory.txt"
for key in "${order[@]}"; do echo "$key $(peak_kib "${commands[$key]}")" >>"$work/memory.txt"; done

# Memory against the number of files: one package, then the whole tree.
small=$tree/usr/share/wordpress
small_files=$(find "$small" -type f | wc -l)
small_peak=$(peak_kib "$cli scan --quiet --masks '$scan_masks' --signatures $work/signatures.txt $small >/dev/null; true")

python3 - "$work/times.json" "$work/memory.txt" <<EOF
import json, sys
times = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
memory = dict(line.split() for line in open(sys.argv[2]) if len(line.split()) == 2)
labels = {$(for k in "${order[@]}"; do printf '"%s": "%s", ' "$k" "${labels[$k]}"; done)}
order = [$(for k in "${order[@]}"; do printf '"%s", ' "$k"; done)]
floor = times["floor"]["median"]
cpu = lambda key: times[key]["user"] + times[key]["system"]
print()
print("| command | median (s) | min..max (s) | × floor (wall) | CPU user+sys (s) | × floor (CPU) | peak memory (MiB) |")
print("|---|---:|---:|---:|---:|---:|---:|")
for key in order:
    r = times[key]
    print("| %s | %.3f | %.3f..%.3f | %.2f | %.3f | %.2f | %.1f |" % (labels[key], r["median"], r["min"], r["max"],
          r["median"] / floor, cpu(key), cpu(key) / cpu("floor"), int(memory.get(key, 0)) / 1024))
v = times["vestrel"]["median"]
print()
for deep, flat in (("vestrel", "vestrel_nodeep"), ("vestrel1", "vestrel1_nodeep")):
    print("deep pass on: %s takes %.2fx the time (%.2fx the CPU) of %s" % (labels[deep],
          times[deep]["median"] / times[flat]["median"],
          (times[deep]["user"] + times[deep]["system"]) / (times[flat]["user"] + times[flat]["system"]),
          labels[flat]))
for key in ("vestrel1", "grep", "yara_list", "yara_tree"):
    print("%s takes %.2fx the time of the default-jobs scan" % (labels[key], times[key]["median"] / v))
EOF
echo "Load average before the runs: $loadavg_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Peak memory of the scan: $((small_peak / 1024)) MiB for $small ($small_files files)," \
     "$(( $(awk '$1 == "vestrel" {print $2}' "$work/memory.txt") / 1024 )) MiB for the whole tree ($all_files files)"
