#!/bin/sh
# Export and import of a populated vault (median of 3 each) beside the reference: Python's
# argon2-cffi and cryptography opening and sealing the same file, in the same run. The first
# figure of each side is dominated by Argon2id at 64 MiB, 3 passes, 1 lane.
# Usage: bench/vault_transfer/run.sh [build-dir] [sites] [documents per site] [document KiB] [secrets]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
ninja -C "$build" bench_vault_transfer >/dev/null
out=$("$build/bench_vault_transfer" "${2:-8}" "${3:-16}" "${4:-16}" "${5:-16}")
file=$(echo "$out" | sed -n 's/^file //p')
echo "$out" | head -1
/usr/bin/python3 - "$root/tests/tools" "$file" "$out" <<'PY'
import statistics, sys, time
sys.path.insert(0, sys.argv[1])
import transfer_file
data = open(sys.argv[2], "rb").read()
ours = dict(line.split(" ", 1) for line in sys.argv[3].splitlines()[1:])
def median_ms(f):
    times = []
    for _ in range(3):
        start = time.perf_counter(); f(); times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
bundle = transfer_file.open_file(b"bench password", data)
ref_open = median_ms(lambda: transfer_file.open_file(b"bench password", data))
ref_seal = median_ms(lambda: transfer_file.seal(b"bench password", bundle, bytes(16), bytes(12)))
ref_kdf = median_ms(lambda: transfer_file.derive(b"bench password", bytes(16), 65536, 3, 1))
print(f"{'':28}{'agent':>10}{'reference (python)':>22}")
print(f"{'export vs seal bundle, ms':28}{float(ours['export_ms']):>10.1f}{ref_seal:>22.1f}")
print(f"{'import vs open file, ms':28}{float(ours['import_ms']):>10.1f}{ref_open:>22.1f}")
print(f"{'Argon2id alone, ms':28}{float(ours['argon2id_ms']):>10.1f}{ref_kdf:>22.1f}")
PY
# The bench's own scratch directory, removed only when it has the name the bench gives it.
scratch=$(dirname "$file")
case "$scratch" in /tmp/qf-transfer-bench-??????) rm -rf -- "$scratch" ;; esac
