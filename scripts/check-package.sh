#!/usr/bin/env bash
# Builds the Debian packages from a build folder and checks them:
#   - lintian (fails on errors and warnings; notes are printed),
#   - the contents (dpkg-deb --contents) hold what an installed Vestrel needs,
#     and the headless package depends on no Qt library,
#   - unpacked into a throw-away root (dpkg-deb -x): `vestrel-cli --version`,
#     a scan of the test fixtures with the expected exit status and hits (also
#     with every Qt library of the machine hidden, when run as root), the
#     window's message when there is no display, and the validators on the
#     installed man pages, desktop entry and AppStream file,
#   - with --install, as root, where dpkg can install (else skipped with a
#     message; never from ctest, as it changes the machine): installed with
#     apt, systemd-analyze verify on the units, a database installed into
#     /var/lib/vestrel, a site's timer enabled, removed (no link may point at
#     the removed unit), purged (no state folder, no cache, nothing left in
#     /etc/systemd); the machine's folders are compared before and after.
# Any failed check ends the script with exit status 1.
#
#   scripts/check-package.sh [--install] [BUILD_DIR]   (BUILD_DIR: default build)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

install_for_real=no
if [ "${1-}" = --install ]; then
  install_for_real=yes
  shift
fi
build=$(cd "${1:-build}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "check-package: $*" >&2
  exit 1
}

step "Building the packages (cpack -G DEB in $build)"
rm -f "$build"/vestrel_*.deb "$build"/vestrel-cli_*.deb
(cd "$build" && cpack -G DEB)
version=$("$build/bin/vestrel-cli" --version | head -n 1 | sed 's/^vestrel-cli //')
arch=$(dpkg --print-architecture)
cli_deb=$build/vestrel-cli_${version}_${arch}.deb
window_deb=$build/vestrel_${version}_${arch}.deb
[ -f "$cli_deb" ] || fail "no $cli_deb"
debs=("$cli_deb")
with_window=no
if [ -f "$window_deb" ]; then
  with_window=yes
  debs+=("$window_deb")
fi

step "Package metadata"
for deb in "${debs[@]}"; do
  dpkg-deb --field "$deb" Package Version Architecture Depends Recommends Installed-Size
  echo
done
cli_depends=$(dpkg-deb --field "$cli_deb" Depends)
if grep -i -q -e qt -e libx11 -e libgl <<<"$cli_depends"; then
  fail "vestrel-cli depends on Qt or X11 libraries"
fi

step "Contents"
# The headless package must run where no Qt is installed.
cli_libraries=$(dpkg-deb --fsys-tarfile "$cli_deb" | tar -x -O ./usr/lib/vestrel/vestrel-cli >"$scratch/vestrel-cli" &&
  chmod +x "$scratch/vestrel-cli" && ldd "$scratch/vestrel-cli")
echo "$cli_libraries"
if grep -i -q -e qt -e libx11 -e libgl <<<"$cli_libraries"; then
  fail "vestrel-cli loads Qt or X11 libraries"
fi
expect_paths() {
  local deb=$1
  shift
  local contents
  contents=$(dpkg-deb --contents "$deb")
  echo "$contents"
  for path in "$@"; do
    grep -q -E " \\.${path}( -> .*)?\$" <<<"$contents" || fail "$(basename "$deb") lacks $path"
  done
}
expect_paths "$cli_deb" \
  /usr/bin/vestrel-cli /usr/lib/vestrel/vestrel-cli /usr/lib/vestrel/Database_Official_Dic.dll \
  /usr/lib/vestrel/vestrel-scheduled-scan /usr/lib/systemd/system/vestrel-scan@.service \
  /usr/lib/systemd/system/vestrel-scan@.timer /usr/share/man/man1/vestrel-cli.1.gz \
  /usr/share/bash-completion/completions/vestrel-cli /usr/share/doc/vestrel-cli/copyright \
  /usr/share/doc/vestrel-cli/changelog.gz /usr/lib/tmpfiles.d/vestrel-cli.conf
# The maintainer scripts that disable the units' instances and purge the state.
cli_control=$(dpkg-deb --ctrl-tarfile "$cli_deb" | tar -t)
for script in postinst prerm postrm; do
  grep -q -x "\./$script" <<<"$cli_control" || fail "vestrel-cli has no $script"
done
if [ "$with_window" = yes ]; then
  expect_paths "$window_deb" \
    /usr/bin/vestrel /usr/lib/vestrel/vestrel /usr/share/applications/vestrel.desktop \
    /usr/share/metainfo/org.example.vestrel.metainfo.xml /usr/share/icons/hicolor/scalable/apps/vestrel.svg \
    /usr/share/icons/hicolor/48x48/apps/vestrel.png /usr/share/icons/hicolor/256x256/apps/vestrel.png \
    /usr/share/man/man1/vestrel.1.gz /usr/share/doc/vestrel/copyright /usr/share/doc/vestrel/changelog.gz
fi

step "lintian"
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}"
echo "lintian: no errors, no warnings"

step "Unpacked into a throw-away root"
root=$scratch/root
# The unpacked command scans with its own database, whatever this machine
# has installed in /var/lib/vestrel or /etc/vestrel/signatures.d.
export VESTREL_STATE_DIR=$scratch/no-state VESTREL_SIGNATURES_DIR=$scratch/no-lists
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
installed_cli=$root/usr/bin/vestrel-cli
shown=$("$installed_cli" --version)
echo "$shown"
shown=$(head -n 1 <<<"$shown")
[ "$shown" = "vestrel-cli $version" ] || fail "installed vestrel-cli --version says '$shown'"
grep -q "ExecStart=/usr/lib/vestrel/vestrel-scheduled-scan " "$root/usr/lib/systemd/system/vestrel-scan@.service" ||
  fail "the service does not run the installed wrapper"

# The webshell fixtures, every file type: exit 1, each fixture flagged once with the signature
# (and pass) that tests/shipped_set/expected_signatures.txt names.
fixtures=$source_dir/tests/fixtures
status=0
"$installed_cli" scan --json --masks "*" "$fixtures/webshells" >"$scratch/hits.jsonl" 2>"$scratch/summary" || status=$?
cat "$scratch/summary"
[ "$status" = 1 ] || fail "scan of the webshell fixtures exited $status, expected 1"
# Hit records only: the closing {"summary": ...} record holds the counts.
jq -r --arg root "$fixtures/webshells/" \
  'select(has("signature")) | [(.path | ltrimstr($root)), .signature] + (if .pass != "first" then [.pass] else [] end) | join("\t")' \
  "$scratch/hits.jsonl" | sort >"$scratch/found"
grep -v -e '^#' -e '^$' tests/shipped_set/expected_signatures.txt | sort >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/found"; then
  fail "the installed scan's hits differ from tests/shipped_set/expected_signatures.txt"
fi
echo "webshell fixtures: exit 1, $(wc -l <"$scratch/found") hits as expected"
status=0
"$installed_cli" scan --quiet --masks "*" "$fixtures/clean" >"$scratch/clean" || status=$?
[ "$status" = 0 ] && [ ! -s "$scratch/clean" ] || fail "scan of the clean fixtures exited $status with: $(cat "$scratch/clean")"
echo "clean fixtures: exit 0, nothing flagged"
"$installed_cli" db verify "$root/usr/lib/vestrel/Database_Official_Dic.dll" >/dev/null ||
  fail "the installed database does not verify"

# The headless command on a machine without Qt: in a private mount namespace
# every Qt library is hidden behind an empty file (the window then cannot
# start, which shows that they are hidden), and the scan still works.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  status=0
  unshare -m bash -c '
    for library in /usr/lib/*-linux-gnu/libQt6*.so*; do
      [ -f "$library" ] && mount --bind /dev/null "$library"
    done
    if [ -x "$1" ] && "$1" --version >/dev/null 2>&1; then
      echo "the Qt libraries could not be hidden" >&2
      exit 3
    fi
    "$2" scan --quiet --masks "*" "$3" >/dev/null' \
    sh "$root/usr/bin/vestrel" "$installed_cli" "$fixtures/webshells" || status=$?
  [ "$status" = 1 ] || fail "without Qt libraries, vestrel-cli's scan exited $status, expected 1"
  echo "without any Qt library: vestrel-cli scans as before"
else
  echo "(not root, or no mount namespaces: vestrel-cli not tried without Qt libraries)"
fi

if [ "$with_window" = yes ]; then
  installed_window=$root/usr/bin/vestrel
  shown=$("$installed_window" --version)
  [ "$shown" = "vestrel $version" ] || fail "installed vestrel --version says '$shown'"
  status=0
  message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installed_window" 2>&1) || status=$?
  echo "$message"
  [ "$status" = 1 ] && grep -q "vestrel-cli scan PATH" <<<"$message" ||
    fail "the installed window without a display exited $status"
fi

step "Validators on the installed files"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  gunzip -c "$page" >"$scratch/$(basename "$page" .gz)"
  packaging/tests/check-man-page.sh "$scratch/$(basename "$page" .gz)"
done
if [ "$with_window" = yes ]; then
  desktop-file-validate "$root/usr/share/applications/vestrel.desktop"
  echo "desktop-file-validate: no findings"
  appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/org.example.vestrel.metainfo.xml"
fi
bash -n "$root/usr/share/bash-completion/completions/vestrel-cli"

# The packages' whole life on this machine, as an admin lives it: installed,
# a site's timer enabled, removed (the timer's link must go with the unit),
# purged (the state folder and the matcher cache must go too). Afterwards the
# machine's systemd folders, dpkg's view and /var are as they were before.
lifecycle() {
  local packages=(vestrel-cli)
  [ "$with_window" = yes ] && packages=(vestrel "${packages[@]}")
  local apt_options=(-y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)
  local watched=(/etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/vestrel /var/cache/vestrel
    /usr/lib/vestrel /usr/lib/tmpfiles.d/vestrel-cli.conf)
  snapshot() { { find "${watched[@]}" 2>/dev/null || true; } | sort; }
  purge() { DEBIAN_FRONTEND=noninteractive dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
  if dpkg-query -W -f '${Status}' vestrel-cli 2>/dev/null | grep -q -v 'not-installed'; then
    echo "(vestrel-cli is installed here already: the install/remove/purge run is skipped)"
    return
  fi
  if [ -e /var/lib/vestrel ] || [ -e /var/cache/vestrel ]; then
    echo "(/var/lib/vestrel or /var/cache/vestrel exists here, and purging would remove it: the run is skipped)"
    return
  fi
  if ! DEBIAN_FRONTEND=noninteractive apt-get install --simulate "${apt_options[@]}" "${debs[@]}" >/dev/null 2>&1; then
    echo "(dpkg cannot install the packages here: the install/remove/purge run is skipped)"
    return
  fi
  snapshot >"$scratch/before"
  trap 'purge; rm -rf "$scratch"' EXIT

  DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}"
  /usr/bin/vestrel-cli --version
  [ "$with_window" = yes ] && /usr/bin/vestrel --version
  man -w vestrel-cli
  [ "$(stat -c '%a %U %G' /var/lib/vestrel)" = "700 root root" ] ||
    fail "/var/lib/vestrel is $(stat -c '%a %U %G' /var/lib/vestrel), expected 700 root root"
  echo "/var/lib/vestrel: 700 root root"

  # A unit of the template for /var/www/shop, as an admin would enable it.
  local units=$scratch/units instance
  mkdir "$units"
  instance=$(systemd-escape --path /var/www/shop)
  cp /usr/lib/systemd/system/vestrel-scan@.service "$units/vestrel-scan@$instance.service"
  cp /usr/lib/systemd/system/vestrel-scan@.timer "$units/vestrel-scan@$instance.timer"
  if systemd-analyze --version >/dev/null 2>&1; then
    systemd-analyze verify "$units/vestrel-scan@$instance.service" "$units/vestrel-scan@$instance.timer"
    echo "systemd-analyze verify: no findings"
    systemd-analyze security --offline=yes "$units/vestrel-scan@$instance.service" | tail -n 1
  else
    echo "(no systemd-analyze: the units are not verified)"
  fi

  # A database installed where upgrades leave it, and the scans' cache.
  /usr/bin/vestrel-cli db install /usr/lib/vestrel/Database_Official_Dic.dll
  /usr/bin/vestrel-cli --version | grep -q "^database: the state folder '/var/lib/vestrel/Database_Official_Dic.dll'" ||
    fail "vestrel-cli does not use the database installed into /var/lib/vestrel"
  XDG_CACHE_HOME=/var/cache /usr/bin/vestrel-cli scan --quiet --masks "*" "$source_dir/tests/fixtures/clean" >/dev/null
  [ -d /var/cache/vestrel ] || fail "a scan with the service's cache setting made no /var/cache/vestrel"

  local timer=vestrel-scan@$instance.timer
  systemctl enable "$timer"
  [ -L "/etc/systemd/system/timers.target.wants/$timer" ] || fail "enabling $timer made no link"

  DEBIAN_FRONTEND=noninteractive dpkg --remove "${packages[@]}"
  [ ! -e /usr/lib/vestrel ] || fail "/usr/lib/vestrel is left after removal"
  local left
  left=$(find /etc/systemd -name 'vestrel-*' 2>/dev/null)
  [ -z "$left" ] || fail "left in /etc/systemd after removal: $left"
  [ -d /var/lib/vestrel ] || fail "removal (not purge) took /var/lib/vestrel"
  echo "removed: the timer's link went with the unit, /var/lib/vestrel stays"

  DEBIAN_FRONTEND=noninteractive dpkg --purge "${packages[@]}"
  trap 'rm -rf "$scratch"' EXIT
  for path in /var/lib/vestrel /var/cache/vestrel; do
    [ ! -e "$path" ] || fail "$path is left after purge"
  done
  if dpkg-query -W -f '${Status}\n' "${packages[@]}" 2>/dev/null | grep -q -v 'not-installed'; then
    fail "dpkg still knows the packages after purge"
  fi
  snapshot >"$scratch/after"
  diff -u "$scratch/before" "$scratch/after" || fail "install, remove and purge left the files above"
  echo "purged: nothing is left behind"
}

unset VESTREL_STATE_DIR VESTREL_SIGNATURES_DIR
if [ "$install_for_real" = yes ]; then
  step "Installed, a timer enabled, removed, purged"
  if [ "$(id -u)" != 0 ]; then
    echo "(not root: the install/remove/purge run is skipped)"
  else
    lifecycle
  fi
else
  echo
  echo "(without --install: the install/remove/purge run is skipped; CI runs it as root on a throw-away machine)"
fi

step "Packages checked: ${debs[*]}"
