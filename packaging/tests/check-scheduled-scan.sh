#!/usr/bin/env bash
# The scheduled-scan wrapper of vestrel-scan@.service: which scan it runs with
# and without --baseline support in vestrel-cli, when it records a baseline
# (only after a complete first scan, never half of one), and, with the real
# vestrel-cli, that a scan of the webshell fixtures is reported and fails.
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

# A stand-in vestrel-cli: lists --baseline in `scan --help` when
# STUB_BASELINE=1, logs the arguments of a scan, prints one hit and exits
# with STUB_STATUS.
stub=$scratch/vestrel-cli
cat >"$stub" <<'STUB'
#!/bin/sh
if [ "$1" = scan ] && [ "$2" = --help ]; then
  echo "Options:"
  echo "  --json                      Write one JSON object a line"
  [ "$STUB_BASELINE" = 1 ] && echo "  --baseline TEXT             Known hits"
  exit 0
fi
echo "$*" >>"$STUB_LOG"
echo '{"path":"/site/a.php","signature":"eval("}'
exit "$STUB_STATUS"
STUB
chmod +x "$stub"

# case: name | baseline support | baseline file there before | scan status |
#       expected arguments | expected exit | baseline file there after
cases=(
  "no baseline support|0|no|1|scan --json /site|1|no"
  "first run records the baseline|1|no|1|scan --json /site|1|yes"
  "first run without hits records an empty baseline|1|no|0|scan --json /site|0|yes"
  "incomplete first run records the baseline|1|no|3|scan --json /site|3|yes"
  "later runs scan against the baseline|1|yes|0|scan --json --baseline BASELINE /site|0|yes"
  "interrupted first run records nothing|1|no|130|scan --json /site|130|no"
  "failed first run records nothing|1|no|2|scan --json /site|2|no"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name support before status arguments expected_exit after <<<"$row"
  state=$scratch/state-${name// /-}
  mkdir -p "$state"
  baseline=$state/site.baseline.jsonl
  [ "$before" = yes ] && echo '{"path":"/site/old.php"}' >"$baseline"
  log=$state/log
  output=$(STUB_BASELINE=$support STUB_STATUS=$status STUB_LOG=$log VESTREL_CLI=$stub \
    "$wrapper" /site "$baseline" 2>/dev/null)
  exit_status=$?
  [ "$exit_status" = "$expected_exit" ] || fail "$name: exit $exit_status, expected $expected_exit"
  [ "$(cat "$log")" = "${arguments//BASELINE/$baseline}" ] || fail "$name: ran '$(cat "$log")'"
  grep -q '"/site/a.php"' <<<"$output" || fail "$name: the hit was not printed"
  if [ "$after" = yes ]; then
    [ -e "$baseline" ] || fail "$name: no baseline recorded"
    if [ "$before" = no ] && [ "$status" = 1 ] && ! grep -q '"/site/a.php"' "$baseline"; then
      fail "$name: the baseline does not hold the first run's hit"
    fi
  else
    [ ! -e "$baseline" ] || fail "$name: a baseline was recorded"
  fi
  leftovers=$(find "$state" -name 'site.baseline.jsonl.*')
  [ -z "$leftovers" ] || fail "$name: left $leftovers behind"
done

VESTREL_CLI=$stub "$wrapper" /site 2>/dev/null
[ $? = 2 ] || fail "a call without the baseline file is no usage error"

# The real command: the first scan reports the webshells and fails; the
# second reports them again, or nothing when the baseline knows them.
baseline=$scratch/real.baseline.jsonl
first=$(VESTREL_CLI=$real_cli "$wrapper" "$fixtures/webshells" "$baseline" 2>/dev/null)
first_status=$?
[ "$first_status" = 1 ] || fail "real scan: first run exit $first_status, expected 1"
[ "$(grep -c '"signature"' <<<"$first")" -gt 0 ] || fail "real scan: no JSON hits printed"
second=$(VESTREL_CLI=$real_cli "$wrapper" "$fixtures/webshells" "$baseline" 2>/dev/null)
second_status=$?
if "$real_cli" scan --help | grep -e --baseline >/dev/null; then
  [ "$second_status" = 0 ] && ! grep -q '"signature"' <<<"$second" || fail "real scan: the baseline did not silence known hits"
else
  [ "$second_status" = 1 ] && [ "$second" = "$first" ] || fail "real scan: a plain second run differs"
fi

[ "$failed" = 0 ] && echo "scheduled-scan wrapper: ${#cases[@]} cases and the real command behave"
exit "$failed"
