# Sourced by the scripts that run the built command: finds it.
#
#   . "$repo/scripts/find-cli.sh"
#   cli=$(find_cli NAME "$build" "$repo") || exit 2
#
# build: the build folder named by the caller (--build or $VESTREL_BUILD_DIR),
# or empty for the most recently built build*/bin/vestrel-cli of the
# checkout. Prints the path of vestrel-cli; without one, says so on stderr
# (as NAME) and fails.
find_cli() {
  local name=$1 build=$2 repo=$3 newest
  if [ -z "$build" ]; then
    newest=$(ls -1t "$repo"/build*/bin/vestrel-cli 2>/dev/null | head -n 1 || true)
    build=${newest%/bin/vestrel-cli}
  fi
  local cli=${build:+$build/bin/vestrel-cli}
  if [ -z "$cli" ] || [ ! -x "$cli" ]; then
    echo "$name: no vestrel-cli found${build:+ in $build/bin}; build the vestrel-cli target first" >&2
    return 1
  fi
  printf '%s\n' "$cli"
}
