#!/usr/bin/env bash
# Cross-builds the Windows x64 agent on Debian 12 (as root).
#   build-deps  installs the MinGW-w64 toolchain and builds the static dependency prefix
#               (OpenSSL, c-ares, nghttp2, libidn2, Argon2, GoogleTest) from Debian's source
#               packages into /var/cache/quillforge/win64-<hash>; <hash> covers the recipe
#               (build_prefix below), the toolchain file and the source package versions, so a
#               changed recipe or a new Debian source release builds a fresh prefix and an existing
#               complete one is reused. Prints the prefix on its last line.
#   build       the dependency prefix, then the agent (not yet).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
toolchain=$root/cmake/toolchain-mingw-w64-x86_64.cmake
cache=/var/cache/quillforge
# One build at a time on this machine; its scratch space has this fixed path.
work=/var/cache/quillforge/work-win64
jobs=$(nproc)

# The one directory matching a glob in the current directory.
one_dir() {
  local found=("$@")
  if [ ${#found[@]} -ne 1 ] || [ ! -d "${found[0]}" ]; then
    echo "expected one source tree, found: ${found[*]}" >&2
    exit 1
  fi
  echo "${found[0]%/}"
}

# Builds every library into $stage$prefix (installed with DESTDIR, so the pkg-config files
# name the final prefix), then moves it to $prefix with its stamp written last.
build_prefix() {
  local prefix=$1 stamp=$2
  local stage=$work/stage
  local dest=$stage$prefix
  rm -rf /var/cache/quillforge/work-win64
  mkdir -p "$work/src" "$dest/lib" "$dest/include"
  cd "$work/src"
  apt-get -q "${apt_src[@]}" source --download-only "${sources[@]}"
  local f
  for f in *.orig.tar.*; do
    case "$f" in *.asc) ;; *) tar xf "$f" ;; esac  # upstream trees; the Debian patches are not needed
  done
  local cm=(-G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DQF_WIN_PREFIX=$prefix" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_INSTALL_PREFIX=$prefix")
  local d

  d=$(one_dir openssl-*/)
  # no-autoload-config: OPENSSLDIR is a host path that means nothing on Windows.
  (cd "$d" && ./Configure mingw64 no-shared no-tests no-autoload-config --cross-compile-prefix=x86_64-w64-mingw32- \
      CC=gcc-posix "--prefix=$prefix" --libdir=lib && make -j"$jobs" build_libs && make install_dev "DESTDIR=$stage")

  d=$(one_dir c-ares-*/)
  cmake -S "$d" -B b-cares "${cm[@]}" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  cmake --build b-cares -j"$jobs" && DESTDIR=$stage cmake --install b-cares

  d=$(one_dir nghttp2-*/)
  cmake -S "$d" -B b-nghttp2 "${cm[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
  cmake --build b-nghttp2 -j"$jobs" && DESTDIR=$stage cmake --install b-nghttp2

  d=$(one_dir libidn2-*/)
  # With its bundled libunistring; only the library is built.
  (cd "$d" && ./configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix "--prefix=$prefix" \
      --disable-shared --disable-doc --disable-nls --disable-valgrind-tests --without-libiconv-prefix \
      --without-libunistring-prefix \
    && for sub in gl unistring lib; do make -j"$jobs" -C "$sub"; done \
    && make -C lib install "DESTDIR=$stage" && make install-pkgconfigDATA "DESTDIR=$stage")

  # Argon2: the reference code that cryptsetup bundles.
  d=$(one_dir cryptsetup-*/)
  mkdir -p b-argon2
  (cd "$d/lib/crypto_backend/argon2" \
    && for f in argon2.c core.c encoding.c thread.c opt.c blake2/blake2b.c; do
      x86_64-w64-mingw32-gcc-posix -O3 -std=c89 -I. -Iblake2 -c "$f" -o "$work/src/b-argon2/$(basename "$f" .c).o"
    done \
    && cp argon2.h "$dest/include/")
  x86_64-w64-mingw32-ar rcs "$dest/lib/libargon2.a" b-argon2/*.o

  cmake -S /usr/src/googletest -B b-gtest "${cm[@]}" -DBUILD_GMOCK=ON
  cmake --build b-gtest -j"$jobs" && DESTDIR=$stage cmake --install b-gtest

  # Header-only libraries: Debian's headers, linked in so /usr/include never joins the MinGW include path.
  ln -s /usr/include/boost /usr/include/nlohmann /usr/include/CLI "$dest/include/"

  local lib
  for lib in libssl libcrypto libcares libnghttp2 libidn2 libargon2 libgtest libgtest_main libgmock; do
    [ -f "$dest/lib/$lib.a" ] || { echo "missing $dest/lib/$lib.a" >&2; exit 1; }
  done
  for f in openssl/ssl.h ares.h nghttp2/nghttp2.h idn2.h argon2.h gtest/gtest.h boost/version.hpp \
    nlohmann/json.hpp CLI/CLI.hpp; do
    [ -f "$dest/include/$f" ] || { echo "missing $dest/include/$f" >&2; exit 1; }
  done
  (cd "$work/src" && ls -- *.dsc) > "$dest/sources.txt"
  date -u +%FT%TZ > "$dest/$stamp"
  mv "$dest" "$prefix"
  cd "$root"
  rm -rf /var/cache/quillforge/work-win64
}

# Only Debian's source archive, with apt state of its own: the system's lists and cache stay untouched.
sources=(openssl c-ares nghttp2 libidn2 cryptsetup)
apt_state=/var/cache/quillforge/apt-src
apt_src=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt_state/sources"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache")

build_deps() {
  "$root/scripts/packages.sh" windows
  local hash prefix stamp=.complete versions
  mkdir -p "$cache"
  exec 9> "$cache/win64.lock"
  flock 9
  mkdir -p "$apt_state/sources" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    > "$apt_state/sources/src.sources"
  apt-get -q "${apt_src[@]}" update >&2
  # The .dsc names carry the versions that apt-get source would fetch.
  versions=$(apt-get -q "${apt_src[@]}" source --print-uris "${sources[@]}" | grep -o "[^/']*\.dsc'" | tr -d "'" | sort)
  [ -n "$versions" ] || { echo "no source versions found" >&2; exit 1; }
  hash=$({ declare -f build_prefix; cat "$toolchain"; echo "$versions"; } | sha256sum | cut -c1-12)
  prefix=$cache/win64-$hash
  if [ ! -f "$prefix/$stamp" ]; then
    if [ -e "$prefix" ]; then
      echo "$prefix exists but is incomplete: remove it and run again" >&2
      exit 1
    fi
    build_prefix "$prefix" "$stamp"
  fi
  exec 9>&-
  echo "$prefix"
}

case "${1:-}" in
  build-deps) build_deps ;;
  build) echo "$0 build: not yet (only build-deps for now)" >&2; exit 2 ;;
  *) echo "usage: $0 build-deps|build" >&2; exit 2 ;;
esac
