#!/usr/bin/env bash
# Sets everything up and runs the engine's main job: the example host on this machine's devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export APPDATA=${APPDATA:-$HOME/.local/share}
exec .venv/bin/python examples/host.py "$@"
