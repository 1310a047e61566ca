"""The module's import time and the resident memory of a running engine with ten full slots, each
measured in fresh interpreters on the device double.

    PYTHONPATH=build/bench python bench/footprint.py [--json results.json]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

IMPORT = """
import time
{before}
t = time.perf_counter()
import wendrel_engine_embeddable
print(time.perf_counter() - t)
"""

# Ten slots of the whole ten-second ring, with both streams running on the double.
RUNNING_WITH_TEN_SLOTS = """
import numpy as np

def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

before = rss_bytes()
import contextlib, io, time
import wendrel_engine_embeddable as m
with contextlib.redirect_stdout(io.StringIO()):
    m.reload_config()
    m.init_engine(1, 2, 0)
    # A capture keeps the slot until the stream has delivered audio.
    while m.write_pos == 0:
        time.sleep(0.01)
    m.play_seconds = 10.0
    for s in range(10):
        m.capture_and_save(s)
    time.sleep(0.5)
assert all(len(m.slots[s]) == 480000 for s in range(10))
print(before, rss_bytes())
"""


def child(code):
    with tempfile.TemporaryDirectory(prefix="wendrel_footprint_") as appdata:
        env = dict(os.environ, APPDATA=appdata, WENDREL_AUDIO_BACKEND="double", WENDREL_HOTKEY_BACKEND="programmatic")
        out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True).stdout
    return out.splitlines()[0]  # the exit hook's shutdown lines follow


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the measurements to this file")
    args = parser.parse_args()
    cold = statistics.median(float(child(IMPORT.format(before=""))) for _ in range(9))
    warm = statistics.median(float(child(IMPORT.format(before="import numpy"))) for _ in range(9))
    before, running = (int(v) for v in child(RUNNING_WITH_TEN_SLOTS).split())
    results = {
        "import_s": cold,
        "import_after_numpy_s": warm,
        "rss_interpreter_with_numpy_bytes": before,
        "rss_running_ten_slots_bytes": running,
    }
    print(json.dumps(results, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
