#!/usr/bin/env bash
# Serves the try-it page on http://127.0.0.1:PORT/example/ (PORT: first argument, default 4321),
# building the client first when it has not been built. Start the agent with the origin it prints.
set -euo pipefail
cd "$(dirname "$0")"
port=${1:-4321}
if [ ! -f dist/index.js ]; then
  [ -d node_modules ] || npm ci
  npm run build
fi
echo "Try-it page: http://127.0.0.1:$port/example/"
echo "Start the agent with: quillforge-local-agent --origin http://127.0.0.1:$port"
exec python3 -m http.server "$port" --bind 127.0.0.1
