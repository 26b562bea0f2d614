#!/usr/bin/env bash
# The scheduled-scan wrapper of vestrel-scan@.service: which scan it runs
# (site file, accepted baseline, metrics, incremental state), that it never
# writes a baseline itself, and, with the real vestrel-cli, a site's nights:
# a webshell fails every run until a person accepts it, and fails again when
# its content changes; the metrics file says the same.
#   check-scheduled-scan.sh WRAPPER VESTREL_CLI FIXTURES
set -uo pipefail
wrapper=$1
real_cli=$2
fixtures=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# A stand-in vestrel-cli: lists the options named in STUB_OPTIONS in
# `scan --help`, logs the arguments of a scan, prints one hit and exits with
# STUB_STATUS.
stub=$scratch/vestrel-cli
cat >"$stub" <<'STUB'
#!/bin/sh
if [ "$1" = scan ] && [ "$2" = --help ]; then
  echo "Options:"
  echo "  --json                      Write one JSON object a line"
  for option in $STUB_OPTIONS; do echo "  $option FILE    something"; done
  exit 0
fi
echo "$*" >>"$STUB_LOG"
echo '{"path":"/site/a.php","signature":"eval("}'
exit "$STUB_STATUS"
STUB
chmod +x "$stub"

all_options="--baseline --site-config --metrics"
# case: name | options vestrel-cli knows | files there before (site file,
#       accepted baseline, old baseline) | metrics folder | scan status |
#       expected arguments | expected exit
cases=(
  "a plain scan of the folder|$all_options|||1|scan --json /site|1"
  "an old vestrel-cli||||1|scan --json /site|1"
  "the accepted baseline is read|$all_options|accepted||0|scan --json --baseline STATE/site.accepted.jsonl /site|0"
  "a site file gives the folder|$all_options|conf||1|scan --json --site-config SITES/site.conf|1"
  "site file and baseline|$all_options|conf accepted||3|scan --json --site-config SITES/site.conf --baseline STATE/site.accepted.jsonl|3"
  "an old first-run baseline is not read|$all_options|old||1|scan --json /site|1"
  "metrics into the textfile folder|$all_options||METRICS|1|scan --json --metrics METRICS/vestrel-site.prom /site|1"
  "incremental state when supported|$all_options --incremental|||0|scan --json --incremental STATE/site.state /site|0"
  "a failed scan|$all_options|||2|scan --json /site|2"
  "a site file needs --site-config|--baseline|conf||0||2"
  "metrics need --metrics|--baseline||METRICS|0||2"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name options before metrics status arguments expected_exit <<<"$row"
  case_dir=$scratch/case-${name// /-}
  sites=$case_dir/sites
  state=$case_dir/state
  mkdir -p "$sites" "$state"
  for file in $before; do
    case $file in
      conf) echo "path = /site" >"$sites/site.conf" ;;
      accepted) echo '{"path":"/site/old.php","sha256":"00"}' >"$state/site.accepted.jsonl" ;;
      old) echo '{"path":"/site/a.php","sha256":"00"}' >"$state/site.baseline.jsonl" ;;
    esac
  done
  metrics=${metrics//METRICS/$case_dir/metrics}
  before_state=$(ls -l --time-style=full-iso "$state"; md5sum "$state"/* 2>/dev/null)
  log=$case_dir/log
  touch "$log"
  output=$(STUB_OPTIONS=$options STUB_STATUS=$status STUB_LOG=$log VESTREL_CLI=$stub VESTREL_SITES_DIR=$sites \
    VESTREL_STATE_DIR=$state VESTREL_METRICS_FOLDER=$metrics "$wrapper" site /site 2>"$case_dir/err")
  exit_status=$?
  expected_arguments=${arguments//STATE/$state}
  expected_arguments=${expected_arguments//SITES/$sites}
  expected_arguments=${expected_arguments//METRICS/$case_dir/metrics}
  [ "$exit_status" = "$expected_exit" ] || fail "$name: exit $exit_status, expected $expected_exit"
  [ "$(cat "$log")" = "$expected_arguments" ] || fail "$name: ran '$(cat "$log")'"
  if [ -n "$expected_arguments" ]; then
    grep -q '"/site/a.php"' <<<"$output" || fail "$name: the hit was not printed"
  else
    grep -q 'needs a vestrel-cli with' "$case_dir/err" || fail "$name: no message says what is missing"
  fi
  if [[ " $before " == *" old "* ]]; then
    grep -q 'is no longer read' "$case_dir/err" || fail "$name: the old baseline is not named"
  fi
  [ "$(ls -l --time-style=full-iso "$state"; md5sum "$state"/* 2>/dev/null)" = "$before_state" ] ||
    fail "$name: the wrapper changed the state folder"
done

VESTREL_CLI=$stub "$wrapper" site 2>/dev/null
[ $? = 2 ] || fail "a call without the folder is no usage error"

# The real command, a site's nights. The site is one page and one webshell
# of our own; its file names the folder and the masks.
site=$scratch/www/shop
mkdir -p "$site/upload" "$scratch/real/sites" "$scratch/real/state" "$scratch/real/metrics"
echo '<?php echo "hello";' >"$site/index.php"
shell=$site/upload/x.php
echo '<?php @eval($_POST["x"]);' >"$shell"
printf 'path = %s\nmasks = *.php\n' "$site" >"$scratch/real/sites/shop.conf"
chmod 755 "$scratch/real/sites"
export VESTREL_SITES_DIR=$scratch/real/sites VESTREL_STATE_DIR=$scratch/real/state
metrics=$scratch/real/metrics/vestrel-shop.prom

# The value of a sample in the metrics file, after checking that every line
# is a HELP or TYPE comment or a sample "name{labels} number" of a family
# declared before it.
sample() {
  awk -v want="$1" '
    /^# HELP [a-z_]+ / { next }
    /^# TYPE [a-z_]+ (gauge|counter)$/ { typed[$3] = 1; next }
    {
      if (!match($0, /^[a-z_]+\{([a-z_]+="([^"\\]|\\.)*",?)*\} [-+0-9.eE]+$/)) { print "BAD LINE: " $0; exit 1 }
      name = substr($0, 1, index($0, "{") - 1)
      if (!(name in typed)) { print "UNDECLARED: " name; exit 1 }
      if ($0 !~ /site="shop",root="[^"]*www\/shop"/) { print "NO SITE LABELS: " $0; exit 1 }
      key = name; if (match($0, /pass="[a-z0-9]+"/)) key = key "|" substr($0, RSTART, RLENGTH)
      if (key == want) value = $NF
    }
    END { if (value == "") { print "MISSING: " want; exit 1 } print value }' "$metrics"
}

night() {  # night NUMBER EXPECTED_EXIT EXPECTED_NEW_HITS what
  local output status new
  output=$(VESTREL_CLI=$real_cli VESTREL_METRICS_FOLDER=$scratch/real/metrics "$wrapper" shop /shop 2>/dev/null)
  status=$?
  [ "$status" = "$2" ] || fail "real scan, night $1 ($4): exit $status, expected $2"
  [ "$(grep -c '"signature"' <<<"$output")" = "$3" ] || fail "real scan, night $1 ($4): hits printed: $output"
  new=$(sample vestrel_scan_new_hits) || fail "real scan, night $1: metrics: $new"
  [ "$new" = "$3" ] || fail "real scan, night $1: vestrel_scan_new_hits $new, expected $3"
}

night 1 1 1 "a webshell"
night 2 1 1 "still not accepted"
[ ! -e "$VESTREL_STATE_DIR/shop.accepted.jsonl" ] || fail "real scan: a baseline appeared without anyone accepting"
[ "$(sample 'vestrel_scan_hits|pass="first"')" = 1 ] || fail "real scan: metrics: first-pass hits"
[ "$(sample vestrel_scan_complete)" = 1 ] || fail "real scan: metrics: not complete"
"$real_cli" baseline accept shop "$site/index.php" >/dev/null 2>&1 && fail "real scan: a clean page was accepted"
"$real_cli" baseline accept shop "$shell" >/dev/null || fail "real scan: baseline accept failed"
grep -q '"accepted_by"' "$VESTREL_STATE_DIR/shop.accepted.jsonl" || fail "real scan: the baseline says not who accepted"
night 3 0 0 "accepted"
[ "$(sample vestrel_scan_known_hits)" = 1 ] || fail "real scan: metrics: the accepted hit is not counted as known"
echo '<?php @eval($_POST["y"]);' >"$shell"
night 4 1 1 "the accepted file changed"

# A site without a site file: the instance name is the escaped folder.
unset VESTREL_SITES_DIR
VESTREL_SITES_DIR=$scratch/none VESTREL_CLI=$real_cli "$wrapper" x "$fixtures/webshells" >/dev/null 2>&1
[ $? = 1 ] || fail "real scan of the webshell fixtures without a site file: not exit 1"

# The units as installed, with the wrapper in their program folder: clean
# for systemd-analyze verify, when there is one.
units=$(dirname "$wrapper")/systemd
verified=
if command -v systemd-analyze >/dev/null && [ -e "$units/vestrel-scan@.service.in" ]; then
  mkdir -p "$scratch/units/program"
  cp "$wrapper" "$scratch/units/program/vestrel-scheduled-scan"
  sed "s|@program_dir_full@|$scratch/units/program|" "$units/vestrel-scan@.service.in" \
    >"$scratch/units/vestrel-scan@.service"
  cp "$units/vestrel-scan@.timer" "$scratch/units/"
  findings=$(cd "$scratch/units" && systemd-analyze verify --man=no ./vestrel-scan@shop.service \
    ./vestrel-scan@var-www-shop.timer 2>&1) || fail "systemd-analyze verify failed: $findings"
  [ -z "$findings" ] || fail "systemd-analyze verify: $findings"
  verified=", the units verified"
fi

[ "$failed" = 0 ] && echo "scheduled-scan wrapper: ${#cases[@]} cases and four nights of a site behave$verified"
exit "$failed"
