#!/usr/bin/env bash
# Installs everything the tests need, builds the agent and the unit tests, and runs every test:
# unit tests, the Debian package (lintian, unpacked and run), unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets, then the black-box tests
# against the real binary, the JavaScript client's suites (Node.js, then its try-it page in
# Chromium) against it, and the black-box tests once more against the agent built with both
# sanitizers. Then the Windows agent's tests under Wine (scripts/windows.sh test); its
# dependency prefix, the .exe and its unit tests are cross-built in the background, at the lowest
# priority, while the Linux tests run. Run as root (the network tests make namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/packages.sh test
./scripts/packages.sh windows
jobs=$(nproc)

mkdir -p build-windows
windows_log=$PWD/build-windows/background-build.log
# A process group of its own (same session, so the low priority still holds against the rest).
set -m
nice -n 19 ./scripts/windows.sh build-tests > "$windows_log" 2>&1 &
windows_build=$!
set +m
# A failing Linux step ends the run; the background build goes with it.
trap 'kill -- -"$windows_build" 2>/dev/null || true' EXIT

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
./scripts/package.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQF_SANITIZE=ON -DQF_BUILD_AGENT=ON
ninja -C build-asan -j"$jobs" unit_tests quillforge-local-agent
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Every parser of outside input, fuzzed for a fixed number of runs under both sanitizers.
./scripts/fuzz.sh

QF_AGENT_BIN="$PWD/build/quillforge-local-agent" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e
# The JavaScript client against the same agent: its Node.js suite, then its try-it page in Chromium.
export QF_AGENT_BIN="$PWD/build/quillforge-local-agent"
(cd clients/js && npm ci --no-audit --no-fund && npm run build && npm test && npm run test:browser)
unset QF_AGENT_BIN
# A memory error or undefined behaviour aborts the sanitized agent, which fails the test at hand.
QF_AGENT_BIN="$PWD/build-asan/quillforge-local-agent" ASAN_OPTIONS=abort_on_error=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

echo "Linux tests done after ${SECONDS} s; waiting for the Windows build" >&2
if ! wait "$windows_build"; then
  tail -n 100 "$windows_log" >&2
  echo "the Windows build failed (whole log: $windows_log)" >&2
  exit 1
fi
trap - EXIT
./scripts/windows.sh test
echo "All tests passed in ${SECONDS} s" >&2
