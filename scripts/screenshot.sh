#!/usr/bin/env bash
# Takes a picture of the window after a scan of a small made-up web site,
# on a virtual X display, with the result view's menu open.
#
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT_PNG]
#
# BUILD_DIR defaults to ./build (it must hold bin/vestrel), OUTPUT_PNG to
# docs/screenshot.png. The window is started with a throw-away home folder
# whose desktop holds the site, so the desktop node it selects at start is the
# folder scanned; the window itself takes no options.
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

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The site: a few pages and images, some of them carrying backdoor code.
site="$work/home/Desktop/wwwroot"
mkdir -p "$site/upload/2014" "$site/admin" "$site/images" "$site/include"
printf '<?php echo "Welcome"; ?>\n' >"$site/index.php"
printf '<?php @eval(base64_decode($_POST["z"])); ?>\n' >"$site/upload/2014/thumb.php"
printf '<%%\nSet sh = Server.CreateObject("WScript.Shell")\nsh.Run Request("c")\n%%>\n' >"$site/admin/cmd.asp"
printf '<?php eval(gzinflate(base64_decode("7b1pdx"))); ?>\n' >"$site/include/config.inc"
printf '<?php function nav() { return "<ul></ul>"; } ?>\n' >"$site/include/nav.php"
printf 'GIF89a\x01\x00\x01\x00<?php eval(base64_decode($_GET[1])); ?>' >"$site/images/logo.gif"
printf '<html><body>about</body></html>\n' >"$site/about.html"

display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1

export DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/config" LANG=C.UTF-8
unset DBUS_SESSION_BUS_ADDRESS
"$window" >/dev/null 2>&1 &
pids+=($!)

id=$(xdotool search --sync --onlyvisible --name '^Vestrel$' | head -n 1)
sleep 1
xdotool mousemove --window "$id" 298 480 click 1   # 扫描
sleep 3
# Select the first result and open the result view's menu on it.
xdotool mousemove --window "$id" 120 325 click 1
sleep 0.3
xdotool mousemove --window "$id" 120 325 click 3
sleep 1

eval "$(xdotool getwindowgeometry --shell "$id")"
mkdir -p "$(dirname "$output")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$output"
echo "screenshot.sh: wrote $output"
