"""Capture as the host sees it: block and status forms, grab_last results, and exit from every state."""

import time

import pytest

DETECTED = "[AUTO-RECOVERY] Detected audio overflow - restarting capture stream..."
RESTARTED = "[AUTO-RECOVERY] Capture stream restarted successfully"
SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]

# A running capture stream without init_engine: a restart starts the created stream, which the
# device double then drives with a quiet tone at the real block rate.
START_RUNNING = """
import time
import numpy as np
assert m.start_capture(None) is True
m._trigger_recovery()
assert m._capture_stream.active
"""

EXIT_STATES = {
    "nothing started": "",
    "stream created, not started": "m.start_capture(None)\n",
    "during the recovery's first wait": (
        "import numpy as np\n"
        "m.start_capture(None)\n"
        "for _ in range(10):\n"
        "    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 'input overflow')\n"
    ),
    "while the recovery holds the streams lock": START_RUNNING
    + "for _ in range(10):\n"
    "    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 'input overflow')\n"
    "time.sleep(0.6)\n",
    "with the capture stream running": START_RUNNING + "time.sleep(0.3)\nassert m.write_pos > 0\n",
    "after shutdown": START_RUNNING + "m.shutdown_engine()\nassert m._capture_stream is None\n",
}


@pytest.mark.parametrize("state", list(EXIT_STATES), ids=list(EXIT_STATES))
def test_the_process_exits_cleanly_from_every_state(run_engine, state):
    began = time.monotonic()
    r = run_engine("import time\nimport numpy as np\n" + EXIT_STATES[state] + "print('ready')\n", timeout=20)
    elapsed = time.monotonic() - began
    assert r.returncode == 0, r.stderr
    assert "ready" in r.lines
    after_ready = r.lines[r.lines.index("ready") :]
    assert after_ready[1] == SHUTDOWN[0] and after_ready[-1] == SHUTDOWN[1], r.stdout
    assert elapsed < 6, f"exit took {elapsed:.1f} s"


def test_a_restart_begun_before_exit_finishes_before_the_stream_is_closed(run_engine):
    r = run_engine("import numpy as np\n" + EXIT_STATES["while the recovery holds the streams lock"] + "print('ready')\n")
    assert r.returncode == 0, r.stderr
    after_ready = r.lines[r.lines.index("ready") :]
    assert after_ready == ["ready", SHUTDOWN[0], RESTARTED, SHUTDOWN[1]], r.stdout


def test_a_run_of_overflows_is_reported_before_its_restart(run_engine):
    r = run_engine(
        START_RUNNING
        + """
import numpy as np, time
for _ in range(10):
    m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 'input overflow')
print('count', m.overflow_count)
time.sleep(1.0)
print('active', m._capture_stream.active)
"""
    )
    assert r.returncode == 0, r.stderr
    tail = r.lines[r.lines.index(RESTARTED) + 1 :]  # after the restart that START_RUNNING made
    assert tail[:2] == [DETECTED, "count 0"], "the line comes with the call that completed the run"
    assert RESTARTED in tail and "active True" in tail, r.stdout


BLOCKS = {
    "frames by one channel": ("np.arange(1, 513, dtype=np.float32).reshape(512, 1)", 512),
    "frames by two channels": ("np.stack([np.arange(1, 513), -np.ones(512)], axis=1).astype(np.float32)", 512),
    "float64 frames": ("np.arange(1, 513, dtype=np.float64).reshape(512, 1)", 512),
    "int16 frames": ("np.arange(1, 513, dtype=np.int16).reshape(512, 1)", 512),
    "strided view": ("np.stack([np.arange(1, 513), -np.ones(512), -np.ones(512)], axis=1).astype(np.float32)[:, ::2]", 512),
    "fortran order": ("np.asfortranarray(np.stack([np.arange(1, 513), -np.ones(512)], axis=1).astype(np.float32))", 512),
    "flat array": ("np.arange(1, 301, dtype=np.float32)", 300),
    "bytes": ("np.arange(1, 301, dtype=np.float32).tobytes()", 300),
    "bytearray": ("bytearray(np.arange(1, 301, dtype=np.float32).tobytes())", 300),
    "memoryview": ("memoryview(np.arange(1, 301, dtype=np.float32).tobytes())", 300),
}


@pytest.mark.parametrize("expr,frames", list(BLOCKS.values()), ids=list(BLOCKS))
def test_audio_callback_stores_the_first_channel_of_every_block_form(run_engine, expr, frames):
    r = run_engine(
        f"""
import numpy as np
m.start_capture(None)
m.audio_callback({expr}, {frames}, None, 0)
assert m.write_pos == {frames}, m.write_pos
clip = m.grab_last({frames} / 48000)
assert clip.shape == ({frames}, 1) and clip.dtype == np.float32, (clip.shape, clip.dtype)
assert np.array_equal(clip[:, 0], np.arange(1, {frames} + 1, dtype=np.float32)), clip[:5, 0]
print('ok')
"""
    )
    assert r.returncode == 0, r.stderr
    assert "ok" in r.lines


BAD_BLOCKS = {
    "bytes that are not whole samples": ("b'\\x00' * 7", ValueError),
    "no channels": ("np.zeros((512, 0), np.float32)", ValueError),
    "three dimensions": ("np.zeros((512, 1, 1), np.float32)", ValueError),
    "no frames axis": ("np.array(1.0, np.float32)", ValueError),
    "not audio": ("object()", TypeError),
}


@pytest.mark.parametrize("expr,error", list(BAD_BLOCKS.values()), ids=list(BAD_BLOCKS))
def test_audio_callback_rejects_blocks_it_cannot_read(run_engine, expr, error):
    r = run_engine(
        f"""
import numpy as np
m.start_capture(None)
try:
    m.audio_callback({expr}, 512, None, 0)
except {error.__name__} as err:
    print('raised', err)
assert m.write_pos == 0
"""
    )
    assert r.returncode == 0, r.stderr
    assert any(line.startswith("raised") for line in r.lines), r.stdout


STATUSES = {
    "overflow bit": ("2", 1),
    "overflow among other bits": ("0x2 | 0x1 | 0x8", 1),
    "numpy integer": ("np.int64(2)", 1),
    "underflow bit": ("1", 0),
    "no bits": ("0", 0),
    "none": ("None", 0),
    "text": ("'input overflow'", 1),
    "text in capitals": ("'INPUT OVERFLOW'", 1),
    "text with other conditions": ("'input underflow, Input Overflow'", 1),
    "other text": ("'output underflow'", 0),
    "empty text": ("''", 0),
    "flag object": ("type('Flags', (), {'__str__': lambda self: 'Input overflow, priming output'})()", 1),
    "other flag object": ("type('Flags', (), {'__str__': lambda self: 'output overflow'})()", 0),
}


@pytest.mark.parametrize("expr,counted", list(STATUSES.values()), ids=list(STATUSES))
def test_audio_callback_reads_the_status_in_every_form(run_engine, expr, counted):
    r = run_engine(
        f"""
import numpy as np
m.start_capture(None)
m.audio_callback(np.zeros((512, 1), np.float32), 512, None, {expr})
print('count', m.overflow_count, m.write_pos)
"""
    )
    assert r.returncode == 0, r.stderr
    assert f"count {counted} 512" in r.lines, r.stdout


def test_grab_last_gives_the_caller_its_own_clip(run_engine):
    r = run_engine(
        """
import math
import numpy as np
assert m.grab_last(3.0) is None
m.start_capture(None)
m.audio_callback(np.full((512, 1), 0.5, np.float32), 512, None, 0)
clip = m.grab_last(3.0)
assert clip.shape == (144000, 1) and clip.dtype == np.float32
assert clip[-512:, 0].tolist() == [0.5] * 512 and not clip[:-512].any()
clip[:] = 7.0
assert m.grab_last(3.0)[-1, 0] == 0.5, 'the clip shares nothing with the ring'
assert m.grab_last(-2.0).shape == (0, 1)
assert m.grab_last(float('-inf')).shape == (0, 1)
assert m.grab_last(float('inf')).shape == (480000, 1)
assert m.grab_last(25).shape == (480000, 1)
try:
    m.grab_last(math.nan)
except ValueError as err:
    print('nan:', err)
print('ok')
"""
    )
    assert r.returncode == 0, r.stderr
    assert "ok" in r.lines
    assert any(line.startswith("nan:") for line in r.lines), r.stdout


def test_start_capture_and_recovery_lines(run_engine):
    r = run_engine(
        """
print(m.start_capture(None))
stream = m._capture_stream
m._trigger_recovery()
print(m._capture_stream == stream, m._capture_stream.active)
m.shutdown_engine()
m._trigger_recovery()
print('done')
"""
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[:5] == ["[OK] Capture stream created", "True", RESTARTED, "True True", SHUTDOWN[0]], r.stdout
    assert r.lines[5:7] == [SHUTDOWN[1], "done"], "a recovery after shutdown prints nothing"


# A capture that holds no recording leaves a good slot and its file as they were.
NO_RECORDING = {
    "a new ring that no block reached": ("m.start_capture(None)", "nothing recorded yet"),
    "a capture length of 0": ("m.play_seconds = 0", "the capture length is 0 s"),
    "a capture length under one frame": ("m.play_seconds = 1e-5", "the capture length of 1e-05 s is under one frame"),
}


@pytest.mark.parametrize("change,why", list(NO_RECORDING.values()), ids=list(NO_RECORDING))
def test_a_capture_without_a_recording_keeps_the_slot(run_engine, change, why):
    r = run_engine(
        f"""
import os
import numpy as np
m.load_record_length()
m.start_capture(None)
for _ in range(300):
    m.audio_callback(np.full((512, 1), 0.25, np.float32), 512, None, 0)
m.capture_and_save(2)
kept = np.array(m.slots[2])
path = os.path.join(m.BANK_DIR, "slot2.wav")
with open(path, "rb") as f:
    saved = f.read()
print("ready")
{change}
m.capture_and_save(2)
with open(path, "rb") as f:
    print("kept", np.array_equal(m.slots[2], kept), f.read() == saved, len(saved) > 44)
"""
    )
    assert r.returncode == 0, r.stderr
    after = [line for line in r.lines[r.lines.index("ready") + 1 :] if line != "[OK] Capture stream created"]
    assert after[:2] == [f"Capture skipped slot 2: {why}", "kept True True True"], r.stdout
