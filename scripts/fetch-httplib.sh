#!/usr/bin/env bash
# Obtains the HTTP library, cpp-httplib, as Debian's source package at a pinned
# version, into a cache folder outside the work tree, and unpacks it with
# Debian's own patches applied. The machine's apt configuration is not touched:
# apt runs with a private source list and private index and cache folders.
# Idempotent: with the unpacked source in the cache it does nothing and needs
# no network.
#
# To move to another Debian release of the library, change `version`, `suite`
# and `orig_sha256` below (the digest of the upstream tarball, as listed in the
# package's .dsc), run this script, and adapt the code to the new API.
set -euo pipefail

version="0.18.7-1+deb13u1"
suite="trixie"
upstream="${version%%-*}"
orig="cpp-httplib_${upstream}.orig.tar.xz"
orig_sha256="c88f6495da71e778c82c22995b547a92ceb41cc4016f9028df67106a24b9210d"

cache="${MORVA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/morva-team-tool}/cpp-httplib-$version"
src="$cache/src"

fail() { echo "setup: cpp-httplib: $*" >&2; exit 1; }

if [ -f "$src/.morva-verified" ] && [ -f "$src/httplib.h" ] && [ -f "$src/split.py" ]; then
  exit 0
fi

# The Debian archive's address, as this machine's own apt configuration names
# it: the first source (one-line or deb822 form) that serves a release's bare
# suite (not -security, -updates or -backports).
debian_uri() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 ~ /^deb(-src)?$/ {
           i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           if ($(i+1) !~ /-/ && $i ~ /\/debian\/?$/) { print $i; exit }
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           uris = ""; suites = ""; enabled = 1
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
             if ($i ~ /^Suites:/) { suites = $i; sub(/^Suites:[ \t]*/, "", suites) }
             if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
           }
           if (!enabled) next
           n = split(suites, s, /[ \t]+/); bare = 0
           for (j = 1; j <= n; j++) if (s[j] != "" && s[j] !~ /-/) bare = 1
           split(uris, u, /[ \t]+/)
           if (bare && u[1] ~ /\/debian\/?$/) { print u[1]; exit }
         }' "$f"
  done
}

uri="$(debian_uri | head -n 1)"
[ -n "$uri" ] || fail "no Debian archive found in /etc/apt/sources.list or /etc/apt/sources.list.d/ (a 'deb' line or .sources entry whose URI ends in /debian)"

mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/sources.list.d"
echo "deb-src $uri $suite main" > "$cache/apt/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$cache/apt/sources.list"
  -o "Dir::Etc::SourceParts=$cache/apt/sources.list.d"
  -o "Dir::State::Lists=$cache/apt/lists"
  -o "Dir::Cache=$cache/apt/cache"
  -o "APT::Sandbox::User=$(id -un)"
)

if [ ! -f "$cache/$orig" ] || [ ! -f "$cache/cpp-httplib_$version.dsc" ]; then
  echo "setup: cpp-httplib: downloading Debian's source package $version ($uri, $suite)"
  apt-get "${apt_opts[@]}" -q update >/dev/null ||
    fail "apt-get update of the private source list ($uri $suite) failed"
  (cd "$cache" && apt-get "${apt_opts[@]}" -q source --download-only "cpp-httplib=$version" >/dev/null) ||
    fail "apt-get source cpp-httplib=$version failed (is $version still in $suite at $uri?)"
fi

[ -f "$cache/$orig" ] || fail "$cache/$orig is missing after the download"
actual="$(sha256sum "$cache/$orig" | cut -d' ' -f1)"
[ "$actual" = "$orig_sha256" ] ||
  fail "$cache/$orig has SHA-256 $actual, expected $orig_sha256; remove $cache and run set-up again"

# dpkg-source checks every file against the digests in the .dsc and applies
# Debian's patches (security fixes among them).
rm -rf "$src" "$src.tmp"
# The .dsc's own signature cannot be checked without Debian's developer keys;
# its integrity comes from the signed index apt fetched it by.
if ! dpkg-source -x "$cache/cpp-httplib_$version.dsc" "$src.tmp" >"$cache/unpack.log" 2>&1; then
  cat "$cache/unpack.log" >&2
  fail "unpacking $cache/cpp-httplib_$version.dsc failed"
fi
[ -f "$src.tmp/httplib.h" ] && [ -f "$src.tmp/split.py" ] || fail "the package has no httplib.h or split.py"
echo "$orig_sha256" > "$src.tmp/.morva-verified"
mv "$src.tmp" "$src"
echo "setup: cpp-httplib $version in $src"
