"""The host leaves at any moment: from every state of a running engine the interpreter exits with
status 0 within a second or two, and the exit hook's shutdown prints its two lines last.

Each case runs in a fresh interpreter on the device double, whose streams run at the real block
rate and whose plays take real time. WENDREL_EXIT_MATRIX_REPEAT runs every case that many times
(exit races are rare; 50 shakes them out locally).
"""

import os
import time
from typing import NamedTuple

import pytest

SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]
REPEAT = int(os.environ.get("WENDREL_EXIT_MATRIX_REPEAT", "1"))

# A running engine with slot 0 captured: the double's microphone is a quiet tone.
RUNNING = """
import threading, time
import numpy as np
m.reload_config()
m.init_engine(1, 2, 0)
time.sleep(0.3)
m.capture_and_save(0)
"""

# Host threads that are inside engine calls when the interpreter ends them: three daemon threads
# play slot 1 on the headset over and over, every call printing a line. They start after the
# child is ready, so that their lines never split its ready line, and go on calling after the exit
# hook's shutdown until the interpreter ends them.
SLOT_1_CAPTURED = """
import threading, time
m.reload_config()
m.start_capture(None)
m.capture_and_save(1)
m.head_out_idx = 2
"""
DAEMON_CALLS = """
def replay():
    while True:
        m.local_play(1)
for _ in range(3):
    threading.Thread(target=replay, daemon=True).start()
time.sleep(0.05)
"""


class Case(NamedTuple):
    code: str
    runs: int = 1  # exit races that hit one run in a few need more runs to show
    after_ready: str = ""
    late_lines: frozenset[str] = frozenset()  # lines that may follow the exit hook's shutdown


CASES = {
    "during capture, without shutdown": Case(RUNNING),
    "during dual play": Case(
        RUNNING + "m.play_slot(0)\ntime.sleep(0.05)\nassert m.current_playback_thread.is_alive()\n"
    ),
    "during local play": Case(
        RUNNING + "m.local_play(0)\ntime.sleep(0.05)\nassert m.current_playback_thread.is_alive()\n"
    ),
    "during recovery's wait": Case(
        RUNNING + "for _ in range(10):\n"
        "    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 'input overflow')\n"
    ),
    "during a reload": Case(
        RUNNING + "threading.Thread(target=m.reload_config, daemon=True).start()\ntime.sleep(0.05)\n"
    ),
    "during a hotkey rebinding": Case(RUNNING + "threading.Thread(target=m.reload_hotkeys, daemon=True).start()\n"),
    "after shutdown": Case(RUNNING + "m.shutdown_engine()\n"),
    "after the run loop ended": Case(
        RUNNING + "stop = threading.Event()\n"
        "loop = threading.Thread(target=m.main_with_stop_flag, args=(stop,))\n"
        "loop.start(); stop.set(); loop.join()\n"
    ),
    "daemon threads inside engine calls": Case(
        SLOT_1_CAPTURED,
        runs=20,
        after_ready=DAEMON_CALLS,
        late_lines=frozenset({"[PLAY] Slot 1 -> Local (Headset Only)"}),
    ),
}

# The child prints the monotonic clock (shared by every process on the machine) as its last act,
# in one write, so that the lines of the engine's threads cannot split it.
READY = "import sys\nsys.stdout.write(f'ready {time.monotonic()}\\n'); sys.stdout.flush()\n"


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_the_host_exits_cleanly_and_quickly(run_engine, case):
    code, runs, after_ready, late_lines = CASES[case]
    for attempt in range(REPEAT * runs):
        r = run_engine(code + READY + after_ready, timeout=30)
        ended = time.monotonic()
        assert r.returncode == 0, f"attempt {attempt}: status {r.returncode}\n{r.stderr}"
        ready = [line for line in r.lines if line.startswith("ready ")]
        assert ready, f"attempt {attempt}: the child did not get ready\n{r.stdout}\n{r.stderr}"
        exit_seconds = ended - float(ready[0].split()[1])
        assert exit_seconds < 2.0, f"attempt {attempt}: exit took {exit_seconds:.2f} s"
        after = [line for line in r.lines[r.lines.index(ready[0]) + 1 :] if line not in late_lines]
        assert after[-2:] == SHUTDOWN, f"attempt {attempt}: {r.stdout}"
        assert after.count(SHUTDOWN[0]) == 1, f"attempt {attempt}: the exit hook shuts down once\n{r.stdout}"
        assert "Traceback" not in r.stderr and "Fatal Python error" not in r.stderr, r.stderr
