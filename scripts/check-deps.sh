#!/usr/bin/env bash
# The architecture as the build states it: every feature folder's library
# links only core and platform libraries (the program links them all), and no
# source file includes a header of another feature folder. Reads the link
# lines of a configured build (default: build) through CMake's dependency
# graph; prints one line per offence and fails, or prints the success line.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

features=(recording archive capture gamebridge relay tools update studio)
is_feature() {
  local f
  for f in "${features[@]}"; do [ "$1" = "$f" ] && return 0; done
  return 1
}

graph="$(mktemp -d)"
trap 'rm -rf "$graph"' EXIT
cmake --graphviz="$graph/deps.dot" "$build" >/dev/null

offences=()

# Link lines: the graph's edges, written as `"nodeA" -> "nodeB" ... // a -> b`.
while read -r from to; do
  if is_feature "$from"; then
    # A feature may link core, the platform libraries and outside libraries;
    # never another feature, the program, the pages or the test helpers.
    if is_feature "$to" || [[ "$to" = web || "$to" = morva-team-tool || "$to" = test* ]]; then
      offences+=("deps: $from links $to")
    fi
  elif [[ "$from" = core || "$from" = platform* ]] && is_feature "$to"; then
    offences+=("deps: $from links $to")
  fi
done < <(sed -n 's|.*// \([^ ]*\) -> \([^ ]*\)$|\1 \2|p' "$graph/deps.dot" | sort -u)

# Includes: a feature's sources include core's, platform's and their own
# headers only; core and platform include no feature's.
for dir in "${features[@]}" core platform; do
  [ -d "$dir" ] || continue
  while IFS=: read -r file _ line; do
    header="$(sed -n 's|.*#include *"\([^"]*\)".*|\1|p' <<<"$line")"
    owner="${header%%/*}"
    if is_feature "$owner" && [ "$owner" != "$dir" ]; then
      offences+=("deps: $file includes $header")
    fi
  done < <(grep -rn --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done

if [ "${#offences[@]}" -gt 0 ]; then
  printf '%s\n' "${offences[@]}" >&2
  exit 1
fi
echo "deps: features link only core and platform"
