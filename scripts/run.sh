#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$top/build/release" orvn
exec "$top/build/release/stage/bin/orvn" "$@"
