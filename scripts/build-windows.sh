#!/usr/bin/env bash
# Cross-builds the Windows program (vesk-node.exe) and its unit-test programs with mingw-w64.
#
#   bash scripts/build-windows.sh [TARGET...]     (default: the program, vesk-node)
#
# OpenSSL has no mingw package in Debian, so it is built once from Debian's own source package
# into a cache folder outside the clone, keyed by its version, and reused from then on.
# Environment:
#   VESK_WIN_BUILD_DIR   build folder (default build/windows)
#   VESK_CACHE_DIR       cache folder for OpenSSL (default /var/cache/vesk-node)
#   VESK_OPENSSL_VERSION Debian version of the openssl source package (default: the one in the
#                        release's main suite; the newest security upload's sources are not served)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${VESK_WIN_BUILD_DIR:-build/windows}
cache_dir=${VESK_CACHE_DIR:-/var/cache/vesk-node}
phase() { printf '\n=== windows build: %s (%ds since start)\n' "$*" "$SECONDS"; }
# Paths relative to the clone let ccache reuse objects across clones in other folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

phase "dependencies"
bash scripts/deps.sh g++-mingw-w64-x86-64-posix dpkg-dev googletest perl make

# The release's main suite, not its security or updates suites: only its sources are served.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mainVersion() {
  apt-cache madison openssl | awk -F'|' -v suite=" $codename/main" '
    { gsub(/ /, "", $2) }
    index($3, suite " ") || $3 ~ (suite "$") { print $2; exit }'
}

openssl_version=${VESK_OPENSSL_VERSION:-$(mainVersion)}
if [[ -z $openssl_version ]]; then
  apt-get update -qq
  openssl_version=$(mainVersion)
fi
[[ -n $openssl_version ]] || { echo "no openssl version found in $codename/main" >&2; exit 1; }
openssl_dir=$cache_dir/openssl-${openssl_version//[^A-Za-z0-9.+-]/_}-mingw64

# Adds deb-src entries mirroring the machine's deb entries, once; apt-get source needs them.
enableSources() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"/etc/apt/sources.list.d/vesk-src-$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    grep -E '^deb ' "$f" | sed -E 's/^deb /deb-src /' \
      >"/etc/apt/sources.list.d/vesk-src-$(basename "$f" .list).list" || true
  done
  apt-get update -qq
}

buildOpenssl() {
  local work
  work=$(mktemp -d "$cache_dir/openssl-build.XXXXXX")
  chmod 755 "$work"  # apt-get source downloads as the _apt user
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  enableSources
  (cd "$work" && apt-get source -qq "openssl=$openssl_version" >/dev/null)
  local src
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  # Only what TLS 1.2/1.3 with ECDSA certificates, SHA-256 and the random source need.
  if ! (cd "$src" && ./Configure mingw64 no-shared no-tests no-engine no-legacy no-comp no-dtls \
      no-srp no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-camellia no-seed no-sm2 no-sm3 \
      no-sm4 no-whirlpool no-md4 no-gost no-cms no-ts no-srtp no-siphash no-aria no-ocb no-scrypt \
      no-ssl3 no-ui-console no-async --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$openssl_dir" --libdir=lib &&
    make -j"$(nproc)" build_libs && make install_dev DESTDIR="$work/stage") >"$work/build.log" 2>&1
  then
    tail -n 40 "$work/build.log" >&2
    echo "openssl build failed" >&2
    return 1
  fi
  # Published whole with one rename, so an interrupted build never looks like a warm cache.
  mv "$work/stage$openssl_dir" "$openssl_dir"
}

phase "openssl $openssl_version"
mkdir -p "$cache_dir"
if [[ ! -f $openssl_dir/lib/libssl.a ]]; then
  # One builder at a time; a second caller waits and then finds the cache warm.
  exec 9>"$cache_dir/openssl.lock"
  flock 9
  if [[ ! -f $openssl_dir/lib/libssl.a ]]; then
    buildOpenssl
  fi
  exec 9>&-
fi
echo "using $openssl_dir"

phase "configure"
# Boost and nlohmann-json are header-only: the cross compiler sees only those two folders, never
# the rest of the host's include folder.
cross_include=$root/$build_dir/cross-include
mkdir -p "$cross_include"
ln -sfn /usr/include/boost "$cross_include/boost"
ln -sfn /usr/include/nlohmann "$cross_include/nlohmann"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR="${VESK_WERROR:-ON}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DVESK_CROSS_INCLUDE="$cross_include" \
  -DOPENSSL_ROOT_DIR="$openssl_dir" -DOPENSSL_USE_STATIC_LIBS=TRUE \
  -DVESK_GTEST_SOURCE=/usr/src/googletest >/dev/null

phase "compile"
(($#)) || set -- vesk-node
# Targets that the tree does not define (yet) are left out instead of failing the build.
known=$(cmake --build "$build_dir" --target help)
wanted=()
for t in "$@"; do
  if grep -qE "^(\.\.\. )?$t(:| )" <<<"$known"; then wanted+=("$t"); else echo "no target $t: skipped"; fi
done
if ((${#wanted[@]})); then
  cmake --build "$build_dir" -j "$(nproc)" --target "${wanted[@]}"
fi
phase "built"
