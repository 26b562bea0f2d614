#!/usr/bin/env bash
# Takes a picture of the window after a scan of the fixture tree
# (tests/fixtures), on a virtual X display, with the result view's menu open.
#
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT_PNG]
#
# BUILD_DIR defaults to ./build (it must hold bin/vestrel), OUTPUT_PNG to
# docs/screenshot.png. The window is started with a throw-away home folder
# whose desktop holds a copy of the fixtures, so the desktop node it selects at
# start is the folder scanned; the window itself takes no options. It runs from
# a throw-away program folder too, where it writes its built-in database: a
# database file left in BUILD_DIR/bin by an older build would win over it, and
# the picture would show that file's signature count, not the shipped set's.
# Installs Xvfb, xdotool and ImageMagick from Debian when they are missing.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
output=${2:-$repo/docs/screenshot.png}
window="$build/bin/vestrel"
[ -x "$window" ] || { echo "screenshot.sh: no $window; build the target 'vestrel' first" >&2; exit 2; }

# The picture needs a virtual display, a way to click and a way to grab.
tools=(xvfb xauth xdotool imagemagick)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d /tmp/shot.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The site: the project's webshell and clean-site fixtures, copied onto the
# desktop the window selects at start.
site="$work/home/Desktop/wwwroot"
mkdir -p "$site"
cp -R "$repo/tests/fixtures/." "$site/"

# Xvfb picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

mkdir -p "$work/program"
cp "$window" "$work/program/vestrel"

export DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/config" LANG=C.UTF-8
unset DBUS_SESSION_BUS_ADDRESS
"$work/program/vestrel" >"$work/window.log" 2>&1 &
pids+=($!)

id=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vestrel$' | head -n 1) || true
if [ -z "$id" ]; then
  echo "screenshot.sh: the window did not appear:" >&2
  cat "$work/window.log" >&2
  exit 1
fi
sleep 1
xdotool mousemove --window "$id" 298 480 click 1   # 扫描
# The window pauses 5 ms after each candidate; the fixtures take a few seconds.
sleep 8
# Select the first result and open the result view's menu on it.
xdotool mousemove --window "$id" 120 325 click 1
sleep 0.3
xdotool mousemove --window "$id" 120 325 click 3
sleep 1

eval "$(xdotool getwindowgeometry --shell "$id")"
mkdir -p "$(dirname "$output")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "screenshot.sh: wrote $output"
