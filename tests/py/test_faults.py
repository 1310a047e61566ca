"""Faults on the real sound server, through PortAudio: the server goes away under a running engine,
and a burst of input overflows restarts the real capture stream.

The overflows are driven through the module's own `audio_callback` with the status text "input
overflow", as the host would hand over a flagged block. Each case runs a private server of its
own (one case stops it), so the cases are skipped where the test sound server cannot run: they
run beside the other sound-server tests, under scripts/test.sh.
"""

import os
import shutil

import pytest

SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]
DETECTED = "[AUTO-RECOVERY] Detected audio overflow - restarting capture stream..."
RESTARTED = "[AUTO-RECOVERY] Capture stream restarted successfully"

pytestmark = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")) or not shutil.which("pulseaudio"),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)


# The engine started on the server's test devices, with slot 0 captured and saved.
START_ON_SERVER = """
import os, subprocess, time
import numpy as np

def index(name, output):
    side = "max_output_channels" if output else "max_input_channels"
    return next(d["index"] for d in m.list_devices() if d["name"] == name and d[side] > 0)

vmic, head, mic = index("wendrel_vmic", True), index("wendrel_headset", True), index("wendrel_mic", False)
m.reload_config()
m.init_engine(vmic, head, mic)
deadline = time.monotonic() + 10  # a fresh server can take a while to deliver the first block
while m.write_pos == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
time.sleep(0.5)
m.capture_and_save(0)
captured = np.array(m.slots[0])
print("head", head)
"""


def test_the_server_going_away_is_reported_and_the_engine_shuts_down_cleanly(run_engine, private_server):
    r = run_engine(
        START_ON_SERVER
        + """
subprocess.run(["bash", os.environ["SOUND_SERVER_SCRIPT"], "stop"], check=True, capture_output=True)
time.sleep(1.0)
m.play_slot(0)
m.current_playback_thread.join(10)
print("slot kept", np.array_equal(m.slots[0], captured))
print("file kept", os.path.exists(os.path.join(m.BANK_DIR, "slot0.wav")))
m.shutdown_engine()
print("done", flush=True)
""",
        env=private_server,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert "[OK] Engine ready - dual stream active" in r.lines, r.stdout
    head = next(line.split()[1] for line in r.lines if line.startswith("head "))
    failures = [line for line in r.lines if line.startswith(f"[ERROR] Playback failed on device {head}: ")]
    assert failures, f"the headset play on the vanished server is reported\n{r.stdout}"
    assert "slot kept True" in r.lines and "file kept True" in r.lines, r.stdout
    done = r.lines.index("done")
    assert r.lines[done - 2 : done] == SHUTDOWN, r.stdout
    assert r.lines[done + 1 :] == SHUTDOWN, "the exit hook shuts down once more, and the host exits 0"


def test_a_burst_of_overflows_restarts_the_real_capture_stream(run_engine, private_server):
    r = run_engine(
        START_ON_SERVER
        + """
for _ in range(10):
    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, "input overflow")
time.sleep(1.5)  # the restart: a 0.5 s wait, stop, a 0.2 s pause, start
print("active", m._capture_stream.active)
before = m.write_pos
time.sleep(0.3)
print("recording", m.write_pos != before)
""",
        env=private_server,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert DETECTED in r.lines, r.stdout
    assert r.lines.index(RESTARTED) > r.lines.index(DETECTED), r.stdout
    assert "active True" in r.lines and "recording True" in r.lines, r.stdout
