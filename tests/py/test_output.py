"""The output functions as the host sees them: the mixing queue, the playback thread, and exit."""

import pytest

SETUP = """
import time
import numpy as np
m.vmic_out_idx = 1
m.head_out_idx = 2
"""


def lines(r):
    """The lines of the run, without the two of the exit hook's shutdown."""
    return [line for line in r.lines if not line.startswith("[ENGINE]")]


def test_queue_snapshot_is_a_read_only_copy_of_what_is_left(run_engine):
    r = run_engine(
        SETUP
        + """
assert m.playback_queue == []
assert m.start_passthrough(0, 1) is True
clip = np.linspace(-0.5, 0.5, 300, dtype=np.float32).reshape(-1, 1)
m.play_audio_safe(clip, 1)
m.play_audio_safe(clip[:200, 0].astype(np.float64), 1)
expected = clip.copy()
clip[:] = 0
q = m.playback_queue
assert [a.shape for a in q] == [(300, 1), (200, 1)], [a.shape for a in q]
assert all(a.dtype == np.float32 for a in q)
assert np.array_equal(q[0], expected) and np.array_equal(q[1], expected[:200])
try:
    q[0][0, 0] = 1.0
except ValueError:
    print("read-only")
"""
    )
    assert r.returncode == 0, r.stderr
    assert lines(r) == ["[OK] Passthrough enabled (WASAPI)", "read-only"]


def test_playback_thread_is_observable_and_stop_ends_it(run_engine):
    r = run_engine(
        SETUP
        + """
assert m.current_playback_thread is None
m.start_dual_play(np.full((480000, 1), 0.1, np.float32), 1, 2, 0.5)
t = m.current_playback_thread
print(t.is_alive(), "(play_both)" in t.name, t.daemon)
time.sleep(0.3)  # a stop ends the plays in progress; let the workers start theirs
m.stop_playback()
t.join(5)
print(t.is_alive(), m.stop_playback_flag.is_set(), m.current_playback_thread is t)
"""
    )
    assert r.returncode == 0, r.stderr
    assert lines(r) == ["True True True", "[STOP] Playback stopped", "False True True"]


@pytest.mark.parametrize(
    "speed, error",
    [("0", "ZeroDivisionError"), ("float('nan')", "ValueError"), ("1e-12", "ValueError")],
)
def test_refused_speed_reaches_the_caller(run_engine, speed, error):
    r = run_engine(
        SETUP
        + f"""
m.speed_multiplier = {speed}
try:
    m.start_dual_play(np.ones((4800, 1), np.float32), 1, 2)
except Exception as e:
    print(type(e).__name__)
print(m.current_playback_thread, m.stop_playback_flag.is_set())
"""
    )
    assert r.returncode == 0, r.stderr
    assert lines(r) == [error, "None False"]


@pytest.mark.parametrize(
    "call",
    [
        "m.start_dual_play(None, 1, 2)",
        "m.start_dual_play(np.zeros((0, 1), np.float32), 1, 2)",
        "m.play_audio_safe(None, 2)",
        "m.local_play(3)",
        "m.local_play('three')",
        "m.local_play(10**30)",
    ],
)
def test_nothing_to_play_does_nothing(run_engine, call):
    r = run_engine(SETUP + f"print({call})\nprint(m.current_playback_thread, m.stop_playback_flag.is_set())")
    assert r.returncode == 0, r.stderr
    assert lines(r) == ["None", "None False"]


def test_arguments_are_checked(run_engine):
    r = run_engine(
        SETUP
        + """
for call in (lambda: m.start_dual_play(np.ones((10, 1)), 1, 2, "loud"),
             lambda: m.play_audio_safe(np.ones((10, 2)), 1),
             lambda: m.start_passthrough("mic", 1)):
    try:
        call()
    except (TypeError, ValueError) as e:
        print(type(e).__name__)
"""
    )
    assert r.returncode == 0, r.stderr
    assert lines(r) == ["TypeError", "ValueError", "TypeError"]


@pytest.mark.parametrize(
    "scenario",
    [
        # Without a passthrough both outputs are blocking device plays on their own threads.
        "m.start_dual_play(np.full((480000, 1), 0.1, np.float32), 1, 2)",
        # With one, the virtual microphone's clip waits in the queue.
        "m.start_passthrough(0, 1); m.start_dual_play(np.full((480000, 1), 0.1, np.float32), 1, 2)",
        # Exit without the engine's own shutdown hook having a chance to stop anything first.
        "m.start_dual_play(np.full((480000, 1), 0.1, np.float32), 1, 2); import os; os._exit(0)",
    ],
)
def test_exit_while_playback_runs_is_clean(run_engine, scenario):
    r = run_engine(SETUP + scenario + "\nassert m.current_playback_thread.is_alive()\n", timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
