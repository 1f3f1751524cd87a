#!/usr/bin/env bash
# Installs the build dependencies, builds the agent and runs it in the foreground.
# Extra arguments go to the agent, e.g. ./scripts/run.sh --origin http://127.0.0.1:4321
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/packages.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build quillforge-local-agent
exec ./build/quillforge-local-agent "$@"
