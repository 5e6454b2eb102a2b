#!/usr/bin/env bash
# build-libzmq.sh <prefix>
# Builds Debian's libzmq source package, the same release as the installed
# libzmq3-dev, with the patches beside this script, and installs it into
# <prefix>. A stamp that names the release and the patches' checksum makes a
# later call with nothing changed return at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${1:?usage: build-libzmq.sh <prefix>}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

version=$(dpkg-query -W -f='${source:Version}' libzmq3-dev)
sum=$(cat "$here"/patches/*.patch "$0" | sha256sum | cut -c1-16)
stamp="$prefix/.built-$version-$sum"

exec 9>"$prefix/.lock"
flock 9
[ -e "$stamp" ] && exit 0

started=$(date +%s)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# apt-get source needs a deb-src entry; add one for the archive the binary
# packages come from, once.
if ! apt-get source --print-uris "zeromq3=$version" >/dev/null 2>&1; then
  src=/etc/apt/sources.list.d/quorvane-deb-src.sources
  uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  [ -n "$uri" ] || uri=$(sed -n 's/^deb \(http[^ ]*\) .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$suite" | $sudo tee "$src" >/dev/null
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq "zeromq3=$version" >/dev/null 2>&1) ||
  { echo "build-libzmq.sh: apt-get source zeromq3=$version failed" >&2; exit 1; }
srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'zeromq3-*' | head -n 1)
for p in "$here"/patches/*.patch; do
  patch -d "$srcdir" -p1 -s --forward <"$p"
done

# The plain compilers whatever the caller's build uses (the sanitizer and fuzz
# builds call it too): libzmq's C interface is the same for all of them.
rm -rf "$prefix/lib" "$prefix/include" "$prefix"/.built-*
env -u CC -u CXX -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$srcdir" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DWITH_LIBSODIUM=ON -DENABLE_CURVE=ON -DENABLE_DRAFTS=OFF -DBUILD_STATIC=OFF -DBUILD_TESTS=OFF \
  -DWITH_DOCS=OFF -DWITH_DOC=OFF -DWITH_PERF_TOOL=OFF -DENABLE_CPACK=OFF -DLIBZMQ_WERROR=OFF \
  >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null
touch "$stamp"
echo "build-libzmq.sh: libzmq $version with $(ls "$here"/patches/*.patch | wc -l) patches built in $(( $(date +%s) - started )) s"
