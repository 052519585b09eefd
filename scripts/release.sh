#!/usr/bin/env bash
# Cuts a release: builds the Linux and the Windows program in release mode
# (optimised, stripped, reproducible), each in a build folder of its own and
# from scratch, and writes OUT laid out as the release bucket and the hub serve
# it (see README, "Cutting a release"):
#
#   OUT/bucket/team-tool/latest/morva-team-tool-linux-amd64           the Linux program
#   OUT/bucket/team-tool/latest/morva-team-tool-linux-amd64.sha256    its SHA-256 digest
#   OUT/bucket/team-tool/latest/morva-team-tool-linux-amd64.sha256.sig  the signature of that digest
#   OUT/bucket/team-tool/latest/MorvaTeamTool.exe (.sha256, .sha256.sig)  the same for Windows
#   OUT/hub/VERSION                                                   the version the hub announces
#   OUT/manifest.json                                                 version, commit, files, sizes, digests
#
# The signature is ECDSA P-256 over the program's SHA-256 digest, in DER, as
# `openssl dgst -sha256 -sign` writes it. The signing key (a PEM file) comes
# from --key or MORVA_RELEASE_KEY and is never kept in the repository; the
# programs carry its public half (the MORVA_RELEASE_PUBKEY build setting).
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: scripts/release.sh [--key FILE] [--linux-only] [--build-dir DIR] [--allow-dirty] VERSION [OUT]

  VERSION         the release's version (major.minor.patch), newer than the tree's own
  OUT             the folder to write (default build-release/VERSION); must not exist or be empty
  --key FILE      the studio's ECDSA P-256 private key, PEM (default: $MORVA_RELEASE_KEY)
  --linux-only    build and publish the Linux program only
  --build-dir DIR the build folders' parent (default build-release): DIR/linux, DIR/windows
  --allow-dirty   build from a work tree with changes (for tests; the manifest says so)
EOF
  exit 2
}

fail() {
  echo "release: $*" >&2
  exit 1
}
say() { echo "release: $*"; }

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

key="${MORVA_RELEASE_KEY:-}"
linux_only=0
allow_dirty=0
build_dir="build-release"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; key="$2"; shift 2 ;;
    --key=*) key="${1#--key=}"; shift ;;
    --linux-only) linux_only=1; shift ;;
    --allow-dirty) allow_dirty=1; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir="$2"; shift 2 ;;
    --build-dir=*) build_dir="${1#--build-dir=}"; shift ;;
    -h | --help) usage ;;
    -*) echo "release: unknown option $1" >&2; usage ;;
    *) args+=("$1"); shift ;;
  esac
done
[ ${#args[@]} -ge 1 ] && [ ${#args[@]} -le 2 ] || usage
version="${args[0]}"
out="${args[1]:-build-release/$version}"

# The version: three numbers, newer than the one the tree builds by default.
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "\"$version\" is not a version of the form 4.28.0"
built_in="$(sed -n 's/^set(MORVA_VERSION "\([^"]*\)".*/\1/p' CMakeLists.txt)"
[ -n "$built_in" ] || fail "no MORVA_VERSION setting found in CMakeLists.txt"
newer() {  # $1 newer than $2, field by field
  local IFS=.
  local -a a=($1) b=($2)
  local i
  for i in 0 1 2; do
    if ((10#${a[i]:-0} != 10#${b[i]:-0})); then
      ((10#${a[i]:-0} > 10#${b[i]:-0}))
      return
    fi
  done
  return 1
}
newer "$version" "$built_in" ||
  fail "version $version is not newer than the tree's own version $built_in (MORVA_VERSION in CMakeLists.txt)"

# The work tree: a release is built from a commit, nothing else.
git rev-parse --git-dir >/dev/null 2>&1 || fail "$root is not a git work tree"
changes="$(git status --porcelain --untracked-files=normal)"
commit="$(git rev-parse HEAD)"
if [ -n "$changes" ]; then
  if [ "$allow_dirty" != 1 ]; then
    echo "release: the work tree has changes; commit or stash them first:" >&2
    echo "$changes" | head -n 20 | sed 's/^/release:   /' >&2
    exit 1
  fi
  say "building from a work tree with changes (--allow-dirty)"
  commit="$commit-dirty"
fi

# The signing key: an EC P-256 private key outside the repository.
[ -n "$key" ] || fail "no signing key: give --key FILE or set MORVA_RELEASE_KEY"
[ -f "$key" ] && [ -r "$key" ] || fail "cannot read the signing key $key"
key="$(realpath "$key")"
case "$key/" in
  "$root"/*) fail "the signing key $key lies inside the repository; keep it outside (README, \"Cutting a release\")" ;;
esac
command -v openssl >/dev/null || fail "openssl is needed to sign the release"
# The public half, read once (an encrypted key asks for its passphrase here
# and once per signature). In DER a P-256 key's public half is this fixed
# header and the 65-byte point.
pubpem="$(mktemp)"
trap 'rm -f "$pubpem"' EXIT
openssl pkey -in "$key" -pubout -out "$pubpem" || fail "cannot read $key as a private key"
p256_header="3059301306072a8648ce3d020106082a8648ce3d030107034200"
spki="$(openssl pkey -pubin -in "$pubpem" -outform DER | od -An -v -tx1 | tr -d ' \n')" ||
  fail "cannot read the public half of $key"
[ "${spki:0:${#p256_header}}" = "$p256_header" ] && [ ${#spki} -eq $((${#p256_header} + 130)) ] ||
  fail "$key is not an ECDSA P-256 (prime256v1) private key"
pubkey="${spki:${#p256_header}}"
tree_key="$(sed -n 's/^set(MORVA_RELEASE_PUBKEY "\([^"]*\)".*/\1/p' CMakeLists.txt)"
if [[ "$tree_key" =~ ^04[0-9a-fA-F]{128}$ ]]; then
  [ "${tree_key,,}" = "$pubkey" ] ||
    fail "$key is not the release key this tree names (MORVA_RELEASE_PUBKEY in CMakeLists.txt is $tree_key)"
else
  say "CMakeLists.txt names no release key yet; the programs carry this key's public half"
fi

# The output folder: new or empty.
if [ -e "$out" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ]; then
  fail "$out already holds files; remove it or name another folder"
fi

# Reproducible builds: fixed time stamps (the commit's), locale, zone and modes.
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch="$(uname -m)" ;;
esac
systems=(linux)
[ "$linux_only" = 1 ] || systems+=(windows)

say "version $version from $commit"
say "release key $pubkey"

# Builds one system's program from scratch into built[system].
declare -A built
build() {
  local system="$1" step="$2" dir="$build_dir/$1"
  local -a extra=()
  [ "$system" = windows ] && extra=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
  say "[$step/${#systems[@]}] building the $system program in $dir"
  local started=$SECONDS
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_TESTS=OFF -DMORVA_BENCH=OFF \
    -DMORVA_VERSION="$version" -DMORVA_RELEASE_PUBKEY="$pubkey" "${extra[@]}" >/dev/null ||
    fail "configuring the $system build failed"
  cmake --build "$dir" -j "$(nproc)" --target morva-team-tool || fail "the $system build failed"
  say "[$step/${#systems[@]}] $system program built in $((SECONDS - started)) s"
  if [ "$system" = windows ]; then built[$system]="$dir/morva-team-tool.exe"; else built[$system]="$dir/morva-team-tool"; fi
}

step=0
for system in "${systems[@]}"; do
  step=$((step + 1))
  build "$system" "$step"
done

# The release files, under the paths the updater fetches them from.
latest="team-tool/latest"
mkdir -p "$out/bucket/$latest" "$out/hub"
entries=()
for system in "${systems[@]}"; do
  if [ "$system" = windows ]; then name="MorvaTeamTool.exe"; else name="morva-team-tool-linux-$arch"; fi
  file="$out/bucket/$latest/$name"
  cp "${built[$system]}" "$file"
  chmod 0755 "$file"
  digest="$(sha256sum "$file" | cut -d' ' -f1)"
  printf '%s  %s\n' "$digest" "$name" >"$file.sha256"
  say "signing $latest/$name"
  openssl dgst -sha256 -sign "$key" -out "$file.sha256.sig" "$file"
  openssl dgst -sha256 -verify "$pubpem" -signature "$file.sha256.sig" "$file" >/dev/null ||
    fail "the signature of $name does not verify"
  size="$(stat -c %s "$file")"
  entries+=("$(printf '    {"system": "%s", "path": "bucket/%s", "size": %s, "sha256": "%s",\n     "digest_file": "bucket/%s.sha256", "signature_file": "bucket/%s.sha256.sig"}' \
    "$system" "$latest/$name" "$size" "$digest" "$latest/$name" "$latest/$name")")
done
printf '%s\n' "$version" >"$out/hub/VERSION"
{
  printf '{\n  "version": "%s",\n  "commit": "%s",\n  "public_key": "%s",\n  "hub_version_file": "hub/VERSION",\n' \
    "$version" "$commit" "$pubkey"
  printf '  "programs": [\n'
  for i in "${!entries[@]}"; do
    sep=","
    [ "$i" -eq $((${#entries[@]} - 1)) ] && sep=""
    printf '%s%s\n' "${entries[$i]}" "$sep"
  done
  printf '  ]\n}\n'
} >"$out/manifest.json"
find "$out" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

say "done: $out"
for system in "${systems[@]}"; do
  if [ "$system" = windows ]; then name="MorvaTeamTool.exe"; else name="morva-team-tool-linux-$arch"; fi
  say "  bucket/$latest/$name  $(stat -c %s "$out/bucket/$latest/$name") bytes  sha256 $(cut -d' ' -f1 "$out/bucket/$latest/$name.sha256")"
done
say "  hub/VERSION  $version"
