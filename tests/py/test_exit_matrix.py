"""The host leaves at any moment: from every state of a running engine the interpreter exits with
status 0 within a second or two, and the exit hook's shutdown prints its two lines last.

Each case runs in a fresh interpreter on the device double, whose streams run at the real block
rate and whose plays take real time. WENDREL_EXIT_MATRIX_REPEAT runs every case that many times
(exit races are rare; 50 shakes them out locally).
"""

import os
import time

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

CASES = {
    "during capture, without shutdown": RUNNING,
    "during dual play": RUNNING + "m.play_slot(0)\ntime.sleep(0.05)\nassert m.current_playback_thread.is_alive()\n",
    "during local play": RUNNING + "m.local_play(0)\ntime.sleep(0.05)\nassert m.current_playback_thread.is_alive()\n",
    "during recovery's wait": RUNNING
    + "for _ in range(10):\n"
    "    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 'input overflow')\n",
    "during a reload": RUNNING + "threading.Thread(target=m.reload_config, daemon=True).start()\ntime.sleep(0.05)\n",
    "during a hotkey rebinding": RUNNING + "threading.Thread(target=m.reload_hotkeys, daemon=True).start()\n",
    "after shutdown": RUNNING + "m.shutdown_engine()\n",
    "after the run loop ended": RUNNING
    + "stop = threading.Event()\n"
    "loop = threading.Thread(target=m.main_with_stop_flag, args=(stop,))\n"
    "loop.start(); stop.set(); loop.join()\n",
}

# The child prints the monotonic clock (shared by every process on the machine) as its last act.
READY = "print('ready', time.monotonic(), flush=True)\n"


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_the_host_exits_cleanly_and_quickly(run_engine, case):
    for attempt in range(REPEAT):
        r = run_engine(CASES[case] + READY, timeout=30)
        ended = time.monotonic()
        assert r.returncode == 0, f"attempt {attempt}: status {r.returncode}\n{r.stderr}"
        ready = [line for line in r.lines if line.startswith("ready ")]
        assert ready, f"attempt {attempt}: the child did not get ready\n{r.stdout}\n{r.stderr}"
        exit_seconds = ended - float(ready[0].split()[1])
        assert exit_seconds < 2.0, f"attempt {attempt}: exit took {exit_seconds:.2f} s"
        after = r.lines[r.lines.index(ready[0]) + 1 :]
        assert after[-2:] == SHUTDOWN, f"attempt {attempt}: {r.stdout}"
        assert after.count(SHUTDOWN[0]) == 1, f"attempt {attempt}: the exit hook shuts down once\n{r.stdout}"
        assert "Traceback" not in r.stderr and "Fatal Python error" not in r.stderr, r.stderr
