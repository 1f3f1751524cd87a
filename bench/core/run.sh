#!/usr/bin/env bash
# Throughput and latency of the local API under wrk (64 connections), side by side with nginx
# serving a static JSON file of the same size on loopback, plus the agent's start-up time and
# idle memory. Usage: bench/core/run.sh [build-dir] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-10}
agent_bin=$build/quillforge-local-agent
[ -x "$agent_bin" ] || { echo "build the agent first: $agent_bin" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || "$root/scripts/packages.sh" bench

work=$(mktemp -d /tmp/qf-bench-core-XXXXXX)
cleanup() { [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; case "$work" in /tmp/qf-bench-core-??????) rm -rf -- "$work" ;; esac; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port); nginx_port=$(free_port); origin="http://127.0.0.1:$(free_port)"
mkdir -p "$work/home" "$work/run"; chmod 700 "$work/run"

# Start-up: from exec to the first accepted connection, polled every 0.2 ms.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
read -r agent_pid ready_ms < <(python3 - "$agent_bin" "$port" "$origin" "$work/agent.out" <<'PY'
import socket, subprocess, sys, time
binary, port, origin, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
start = time.perf_counter()
proc = subprocess.Popen([binary, "--port", str(port), "--origin", origin], stdout=open(out, "w"), start_new_session=True)
while True:
    try:
        socket.create_connection(("127.0.0.1", port), 0.05).close()
        break
    except OSError:
        time.sleep(0.0002)
print(proc.pid, round((time.perf_counter() - start) * 1000, 1))
PY
)
sleep 1
idle_rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$agent_pid/status)

code=$(grep -o '[0-9a-f]\{32\}' "$work/agent.out" | tail -1)
token=$(curl -s -H "Origin: $origin" -H 'Content-Type: application/json' \
  -d "{\"code\":\"$code\",\"capabilities\":[\"http.request\",\"asn.lookup\"]}" "http://127.0.0.1:$port/v1/pair" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# nginx serves a file of the same size as the /v1/info answer.
curl -s -H "Origin: $origin" "http://127.0.0.1:$port/v1/info" > "$work/info.json"
mkdir -p "$work/www"; cp "$work/info.json" "$work/www/info.json"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3

cat > "$work/info.lua" <<LUA
wrk.headers["Origin"] = "$origin"
LUA
cat > "$work/cancel.lua" <<LUA
wrk.method = "POST"
wrk.headers["Origin"] = "$origin"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"id":"00000000-0000-4000-8000-000000000001"}'
LUA

# Prints "requests/s p50 p99" for one wrk run.
measure() {
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --latency "$@")
  echo "$out" | awk '
    /Requests\/sec/ {rps=$2}
    $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    END {print rps, p50, p99}'
}

read -r info_rps info_p50 info_p99 < <(measure -s "$work/info.lua" "http://127.0.0.1:$port/v1/info")
read -r cancel_rps cancel_p50 cancel_p99 < <(measure -s "$work/cancel.lua" "http://127.0.0.1:$port/v1/http/cancel")
read -r nginx_rps nginx_p50 nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/info.json")
loaded_rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$agent_pid/status)
# The embedded ASN table is parsed by the first lookup.
curl -s -o /dev/null -H "Origin: $origin" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"query":"1.0.0.1"}' "http://127.0.0.1:$port/v1/asn/lookup"
asn_rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$agent_pid/status)

printf '%-34s %12s %10s %10s %14s\n' "64 connections, ${secs}s each" "requests/s" "p50" "p99" "vs nginx rps"
printf '%-34s %12s %10s %10s %14s\n' "nginx static file ($(stat -c %s "$work/info.json") bytes)" "$nginx_rps" "$nginx_p50" "$nginx_p99" "1.00"
printf '%-34s %12s %10s %10s %14.2f\n' "agent GET /v1/info" "$info_rps" "$info_p50" "$info_p99" "$(echo "$info_rps / $nginx_rps" | bc -l)"
printf '%-34s %12s %10s %10s %14.2f\n' "agent POST /v1/http/cancel" "$cancel_rps" "$cancel_p50" "$cancel_p99" "$(echo "$cancel_rps / $nginx_rps" | bc -l)"
echo "agent start to accepting connections: ${ready_ms} ms"
echo "agent resident memory: idle ${idle_rss_kb} KiB, after the runs ${loaded_rss_kb} KiB, after the first ASN lookup ${asn_rss_kb} KiB"
