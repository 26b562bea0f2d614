#!/usr/bin/env bash
# The version the project builds (project() in CMakeLists.txt) must head the
# package changelog and be the newest release of the AppStream file; a
# version bump that forgets either fails here.
#   check-versions.sh VERSION CHANGELOG METAINFO
set -euo pipefail
version=$1
changelog=$2
metainfo=$3
failed=0
if ! head -n 1 "$changelog" | grep -q -F "($version)"; then
  echo "$changelog: the top entry is not version $version" >&2
  failed=1
fi
if ! grep -m 1 '<release ' "$metainfo" | grep -q -F "version=\"$version\""; then
  echo "$metainfo: the first release is not version $version" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "changelog and AppStream file name version $version"
exit "$failed"
