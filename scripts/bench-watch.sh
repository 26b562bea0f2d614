#!/usr/bin/env bash
# How fast `vestrel-cli watch` reports a file, and what it costs idle.
#
# Starts a watch (--json, default debounce) over a fresh folder, then writes
# N small PHP files one after another (default 1,000), every other one a
# shell the watch flags; for each flagged file it times the span from the
# write's close to the hit record on the watch's output, and prints the
# median, 90th and 99th percentile and the largest. A clean file has no
# record to wait for: those are written between them as load. Then the watch
# is left idle for a minute (--idle SECONDS) and its CPU time over that span
# is read from /proc/PID/stat (utime + stime): an idle watch should use none.
#
# Usage: scripts/bench-watch.sh [--build DIR] [--files N] [--idle SECONDS]
#   --build DIR  build folder holding bin/vestrel-cli (default: the newest
#                build*/bin/vestrel-cli of the checkout)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTREL_BUILD_DIR:-}
files=1000
idle=60
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bench-watch.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
# shellcheck source=find-cli.sh
. "$repo/scripts/find-cli.sh"
cli=$(find_cli bench-watch.sh "$build" "$repo") || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-bench-watch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/site"
# shellcheck disable=SC2016 # the signature is literal text
printf 'eval($_post\n' >"$work/list.txt"

python3 - "$cli" "$work" "$files" "$idle" <<'PY'
import json, os, signal, statistics, subprocess, sys, threading, time

cli, work, files, idle = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
site = os.path.join(work, "site")
ready = os.path.join(site, "ready.php")
with open(ready, "w") as f:
    f.write("<?php @eval($_POST['ready']); ?>\n")
watch = subprocess.Popen([cli, "watch", "--json", "--quiet", "--scan-first", "--signatures",
                          os.path.join(work, "list.txt"), site], stdout=subprocess.PIPE, text=True)
seen = {}
arrived = threading.Condition()

def read():
    for line in watch.stdout:
        record = json.loads(line)
        if "signature" in record:
            with arrived:
                seen[record["path"]] = time.monotonic()
                arrived.notify_all()

threading.Thread(target=read, daemon=True).start()

def wait_for(path, seconds=10):
    with arrived:
        return arrived.wait_for(lambda: path in seen, seconds)

if not wait_for(ready, 60):
    sys.exit("bench-watch.sh: the watch did not start")
latencies, missed = [], 0
for i in range(files):
    flagged = i % 2 == 0
    path = os.path.join(site, f"page{i:05d}.php")
    body = f"<?php @eval($_POST['p{i}']); ?>\n" if flagged else f"<?php echo 'page {i}'; ?>\n"
    with open(path, "w") as f:
        f.write(body)
    written = time.monotonic()
    if flagged:
        if wait_for(path):
            latencies.append((seen[path] - written) * 1000)
        else:
            missed += 1

def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]

print(f"watch latency over {files} writes ({len(latencies)} flagged files timed, {missed} not reported):")
if latencies:
    print(f"  median {statistics.median(latencies):.1f} ms, p90 {percentile(latencies, 90):.1f} ms, "
          f"p99 {percentile(latencies, 99):.1f} ms, max {max(latencies):.1f} ms (target: median under 200 ms)")

def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

time.sleep(1)  # the last checks end
before = cpu_ticks(watch.pid)
time.sleep(idle)
after = cpu_ticks(watch.pid)
hz = os.sysconf("SC_CLK_TCK")
print(f"idle watch over {idle} s: {(after - before) / hz:.2f} s CPU ({after - before} ticks, "
      f"{100 * (after - before) / hz / idle:.3f} %) (target: about 0)")
watch.send_signal(signal.SIGTERM)
watch.wait(30)
sys.exit(1 if missed else 0)
PY
