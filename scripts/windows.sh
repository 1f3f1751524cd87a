#!/usr/bin/env bash
# Cross-builds the Windows x64 agent on Debian 12 (as root).
#   build-deps  installs the MinGW-w64 toolchain and builds the static dependency prefix
#               (OpenSSL, c-ares, nghttp2, libidn2, Argon2, GoogleTest) from Debian's source
#               packages into /var/cache/quillforge/win64-<hash>; <hash> covers the recipe
#               (build_prefix below), the toolchain file and the source package versions, so a
#               changed recipe or a new Debian source release builds a fresh prefix and an existing
#               complete one is reused. Prints the prefix on its last line.
#   build       the dependency prefix, then the agent, build-windows/quillforge-local-agent.exe.
#   build-tests the agent, the unit tests that need no Linux facility and the window probe.
#   package     build, then the per-user installer (NSIS) and the portable .zip in build-windows/.
#   test        build-tests, then runs the unit tests under Wine inside
#               a network namespace of its own (one Wine prefix per namespace, copied from a
#               template made once per run), then the black-box tests in their Windows mode.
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

# Configures build-windows against the dependency prefix and builds the named targets.
build_windows() {
  local prefix launcher=()
  prefix=$(build_deps | tail -n 1)
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build-windows -G Ninja "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DQF_WIN_PREFIX=$prefix" \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" > /dev/null
  # The build runs one program of its own under Wine (the AS table's check and index), in a prefix
  # of the build tree's own.
  WINEPREFIX=$root/build-windows/wine-build WINEDEBUG=-all ninja -C build-windows -j"$jobs" "$@"
}

# The black-box files run against the Windows agent: those whose tests talk only to loopback or to
# the test's own namespaces. (The desktop, browser, flood and start-up files test the Linux window,
# the Linux package's start-up and the client; the flood's timings do not hold under Wine.)
e2e_files=(tests/e2e/test_frame.py tests/e2e/test_pairing.py tests/e2e/test_vault.py tests/e2e/test_vault_index.py
  tests/e2e/test_vault_transfer.py tests/e2e/test_http.py tests/e2e/test_sse.py tests/e2e/test_websocket.py
  tests/e2e/test_tcp.py tests/e2e/test_tls_inspect.py tests/e2e/test_whois.py tests/e2e/test_asn.py
  tests/e2e/test_icmp.py tests/e2e/test_dns.py tests/e2e/test_scan_ports.py tests/e2e/test_scan_network.py
  tests/e2e/test_windows_shell.py)

test_windows() {
  build_windows quillforge-local-agent unit_tests window_probe
  local namespace template status=0
  namespace=qfwin-unit-$$
  template=$(python3 tests/e2e/wine.py template)
  ip netns add "$namespace"
  ip -n "$namespace" link set lo up
  SECONDS=0
  python3 tests/e2e/wine.py run "$namespace" "$template" \
    ctest --test-dir build-windows --output-on-failure -j"$jobs" || status=1
  echo "Windows unit tests under Wine: ${SECONDS} s" >&2
  ip netns delete "$namespace"
  SECONDS=0
  QF_AGENT_WINE=1 QF_WINE_TEMPLATE="$template" QF_AGENT_BIN="$root/build-windows/quillforge-local-agent.exe" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "${e2e_files[@]}" || status=1
  echo "Windows black-box tests under Wine: ${SECONDS} s" >&2
  python3 tests/e2e/wine.py remove "$template"
  return "$status"
}

# The per-user installer and the portable archive of the built agent, named with its version.
package_windows() {
  build_windows quillforge-local-agent
  local version name
  version=$(sed -n 's/^project(quillforge_local_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  name=quillforge-local-agent-$version
  makensis -V2 "-DVERSION=$version" "-DAGENT_EXE=$root/build-windows/quillforge-local-agent.exe" \
    "-DICON=$root/resources/windows/quillforge-local-agent.ico" "-DOUTFILE=$root/build-windows/$name-setup.exe" \
    resources/windows/installer.nsi
  rm -f "build-windows/$name-windows-x64.zip"
  (cd build-windows && cmake -E tar cf "$name-windows-x64.zip" --format=zip quillforge-local-agent.exe)
  ls -l "build-windows/$name-setup.exe" "build-windows/$name-windows-x64.zip"
}

case "${1:-}" in
  build-deps) build_deps ;;
  build) build_windows quillforge-local-agent ;;
  build-tests) build_windows quillforge-local-agent unit_tests window_probe ;;
  package) package_windows ;;
  test) test_windows ;;
  *) echo "usage: $0 build-deps|build|build-tests|package|test" >&2; exit 2 ;;
esac
