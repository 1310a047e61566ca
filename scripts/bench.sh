#!/usr/bin/env bash
# Builds the benchmarks and the module with optimisation (build/bench), runs the Google Benchmarks
# (bench/*_bench.cpp), the Python comparisons with numpy and the passthrough on a private sound
# server of its own (build/bench/sound, stopped at the end, also after a failure or Ctrl-C), and
# prints one table. Every raw result stays in build/bench/results (cpp.json, transforms.json,
# footprint.json, passthrough.json, passthrough-pipewire.json for PortAudio through pipewire-pulse,
# passthrough-pipewire-own.json for PipeWire's own streams, *.log); whatever the run makes outside
# the clone goes to a temporary folder of its own, removed at the end.
#
#   bash scripts/bench.sh
#     WENDREL_PYTHON                the Python 3.13 with numpy (default .venv/bin/python)
#     WENDREL_PASSTHROUGH_STEADY_S  seconds of click train for the passthrough's steady delay
#     WENDREL_PASSTHROUGH_IDLE_S    seconds over which the idle engine's CPU is measured
#                                   (both default to those of bench/passthrough_bench.py)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source scripts/lib.sh
use_run_dir
py=${WENDREL_PYTHON:-$repo/.venv/bin/python}
if [ ! -x "$py" ]; then
  bash scripts/setup.sh
  py=$repo/.venv/bin/python
fi

build=$repo/build/bench
out=$build/results
echo "==> building the benchmarks (Release)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDREL_BUILD_BENCH=ON -DWENDREL_BUILD_TESTS=OFF \
  -DWENDREL_BUILD_MODULE=ON -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" >/dev/null
mkdir -p "$out"

echo "==> Google Benchmarks (about a minute)" >&2
"$build/wendrel_bench" --benchmark_out="$out/cpp.json" --benchmark_out_format=json >"$out/cpp.log" 2>&1
echo "==> the module against numpy" >&2
PYTHONPATH=$build "$py" bench/transforms_vs_numpy.py --json "$out/transforms.json" >"$out/transforms.log" 2>&1
echo "==> import time and resident memory" >&2
PYTHONPATH=$build "$py" bench/footprint.py --json "$out/footprint.json" >"$out/footprint.log" 2>&1

echo "==> the passthrough on a private sound server (a few minutes)" >&2
private_home
export WENDREL_SOUND_DIR=$build/sound
start_sound_server >&2
passthrough_args=()
[ -z "${WENDREL_PASSTHROUGH_STEADY_S:-}" ] || passthrough_args+=(--steady "$WENDREL_PASSTHROUGH_STEADY_S")
[ -z "${WENDREL_PASSTHROUGH_IDLE_S:-}" ] || passthrough_args+=(--idle "$WENDREL_PASSTHROUGH_IDLE_S")
"$py" bench/passthrough_bench.py --module-dir "$build" "${passthrough_args[@]}" --json "$out/passthrough.json" \
  >"$out/passthrough.log" 2>&1

bash scripts/sound_server.sh stop >/dev/null 2>&1 || true

echo "==> the passthrough on a private PipeWire, beside pw-loopback, through pipewire-pulse and on its own streams (a few minutes)" >&2
export WENDREL_SOUND_SERVER=pipewire WENDREL_SOUND_DIR=$build/sound-pipewire
start_sound_server >&2
"$py" bench/passthrough_bench.py --module-dir "$build" "${passthrough_args[@]}" --backend portaudio \
  --json "$out/passthrough-pipewire.json" \
  >"$out/passthrough-pipewire.log" 2>&1
"$py" bench/passthrough_bench.py --module-dir "$build" "${passthrough_args[@]}" --backend pipewire \
  --json "$out/passthrough-pipewire-own.json" >"$out/passthrough-pipewire-own.log" 2>&1
"$py" bench/passthrough_bench.py --module-dir "$build" "${passthrough_args[@]}" --backend pipewire --virtual-source \
  --json "$out/passthrough-pipewire-virtual.json" >"$out/passthrough-pipewire-virtual.log" 2>&1

"$py" bench/bench_table.py "$out"
