#!/usr/bin/env bash
# Renders a man page the way man(1) does, at a few terminal widths, and fails
# on any warning from groff or man.
#   check-man-page.sh PAGE.1
set -euo pipefail
page=$1
warnings=$(
  {
    groff -k -man -Tutf8 -wall -z "$page"
    for width in 60 80 120; do
      MANWIDTH=$width man --warnings=all -E UTF-8 -l "$page" >/dev/null
    done
  } 2>&1
)
if [ -n "$warnings" ]; then
  printf '%s: warnings when rendered:\n%s\n' "$page" "$warnings" >&2
  exit 1
fi
echo "$page renders without warnings"
