"""The passthrough holds its delay on the private sound server.

A click train plays into the test microphone for the whole run and the virtual microphone's monitor
is recorded, while the engine's process is frozen twice (SIGSTOP, then SIGCONT), as a loaded
machine, a game grabbing the CPU or a debugger would do. Each click carries its number in its
length, so every click is found again on the virtual microphone and its delay measured. A clip
queued just before the second freeze must still be heard whole."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo_audio as da  # noqa: E402

SR = da.SAMPLE_RATE
RUN_S = 9.0
FREEZES = ((2.0, 0.3), (5.0, 1.0))  # (seconds into the click train, length)
CLIP_HZ, CLIP_S, CLIP_LEVEL = 100.0, 1.0, 0.15
CLIP_BEFORE_FREEZE_S = 0.4  # the clip starts this long before the second freeze, which cuts into it
# What the single duplex stream reached on the private sound server (about 30 ms). The two streams
# and their ring, at the automatic target, come out at that on a quiet machine; a busy one runs the
# ring dry now and then, and each time the target keeps a millisecond more in reserve.
DUPLEX_DELAY_MS = 30.0
BUSY_RESERVE_MS = 10.0
STEADY_S = 6.0
BACK_WITHIN_S = 0.5  # after a freeze ends, the delay is back within ...
BACK_TO_MS = 10.0  # ... this much of its value before the freeze
# On a machine as busy as a shared build host the sound server and the engine's callbacks run
# late now and then whatever the engine does; each such dropout is counted by the engine
# (output_underflows) and may take one click with it. The figures compared are therefore the
# medians of the clicks in each stretch, and a lost click must be one the engine accounted for.

needs_sound_server = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR"))
    or not all(shutil.which(t) for t in ("pacat", "parec")),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)

TARGET_MS = 25.0

ENGINE = r"""
import json, sys
import numpy as np
import wendrel_engine_embeddable as m
index = {}
for d in m.list_devices():
    index.setdefault(d["name"], d["index"])
m.reload_config()
# The freezes run at a fixed target: the automatic one rises with every dropout a busy machine
# causes, which would move the delay for reasons of its own.
m.passthrough_target_ms = None if sys.argv[1] == "auto" else float(sys.argv[1])
m.init_engine(index["wendrel_vmic"], index["wendrel_headset"], index["wendrel_mic"])
print("ready", flush=True)
for line in sys.stdin:
    word, _, arg = line.strip().partition(" ")
    if word == "play":
        m.play_audio_safe(np.load(arg), index["wendrel_vmic"])
    elif word == "stats":
        print("stats " + json.dumps(m.stats()), flush=True)
    elif word == "quit":
        break
m.shutdown_engine()
"""


class Engine:
    def __init__(self, env: dict, target_ms: float | None):
        self.proc = subprocess.Popen([sys.executable, "-c", ENGINE, str(target_ms or "auto")], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines: list[str] = []
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if self.lines[-1] == "ready":
                return
        raise AssertionError("the engine did not start: " + "\n".join(self.lines))

    def send(self, command: str):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stats(self) -> dict:
        self.send("stats")
        for line in self.proc.stdout:
            if line.startswith("stats "):
                return json.loads(line[len("stats "):])
            self.lines.append(line.rstrip("\n"))
        raise AssertionError("the engine ended")

    def freeze(self, seconds: float) -> tuple[float, float]:
        began = time.monotonic()
        os.kill(self.proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(self.proc.pid, signal.SIGCONT)
        return began, time.monotonic()

    def close(self):
        if self.proc.poll() is None:
            self.send("quit")
            out, _ = self.proc.communicate(timeout=20)
            self.lines += out.splitlines()


def engine_env(work: Path) -> dict:
    """The engine's environment: a data folder of its own under `work`, the private sound server."""
    (work / "appdata").mkdir()
    env = dict(os.environ, APPDATA=str(work / "appdata"), WENDREL_HOTKEY_BACKEND="programmatic",
               PYTHONUNBUFFERED="1")
    env.pop("WENDREL_AUDIO_BACKEND", None)
    return env


@dataclass
class ClickRun:
    mic: da.Recorder
    vmic: da.Recorder
    engine: Engine | None = None
    stats: dict | None = None  # the engine's once the train has ended
    stalls: list[tuple[float, float]] = field(default_factory=list)  # of the whole machine (da.StallWatch)


@contextlib.contextmanager
def click_train_through_engine(work: Path, target_ms: float | None, seconds: float, watch: da.StallWatch):
    """A click train of `seconds` into the test microphone, with an engine at `target_ms` (None: the
    automatic target) on the private server and both microphones recorded. The block runs while
    the train plays; after it, the run waits for the train's end and reads the engine's stats,
    and the engine has ended (its lines are all in)."""
    env = engine_env(work)
    run = ClickRun(da.Recorder("mic", "wendrel_mic_src.monitor", env), da.Recorder("vmic", "wendrel_vmic.monitor", env))
    since = time.monotonic()
    player = None
    try:
        run.engine = Engine(env, target_ms)
        time.sleep(0.5)
        player, feeder = da.feed_mic(da.click_train(seconds), env)
        yield run
        feeder.join()
        player.wait(timeout=seconds + 10)
        time.sleep(0.3)
        run.stats = run.engine.stats()
    finally:
        if player and player.poll() is None:
            player.kill()
        if run.engine:
            run.engine.close()
        run.mic.stop()
        run.vmic.stop()
        run.stalls = watch.stalls(since)


@pytest.fixture(scope="module")
def frozen_run(tmp_path_factory, stall_watch):
    work = tmp_path_factory.mktemp("passthrough")
    t = np.arange(int(CLIP_S * SR)) / SR
    clip = (CLIP_LEVEL * np.sin(2 * np.pi * CLIP_HZ * t)).astype(np.float32).reshape(-1, 1)
    np.save(work / "clip.npy", clip)

    with click_train_through_engine(work, TARGET_MS, RUN_S, stall_watch) as run:
        started = time.monotonic()
        freezes, stats = [], []
        for n, (at, length) in enumerate(FREEZES):
            if n == len(FREEZES) - 1:
                time.sleep(max(0.0, started + at - CLIP_BEFORE_FREEZE_S - time.monotonic()))
                run.engine.send(f"play {work / 'clip.npy'}")
            time.sleep(max(0.0, started + at - time.monotonic()))
            stats.append(run.engine.stats())
            freezes.append(run.engine.freeze(length))
    return run.mic, run.vmic, freezes, [*stats, run.stats], run.engine.lines, run.stalls


@pytest.fixture(scope="module")
def steady_run(tmp_path_factory, stall_watch):
    """A click train through the engine at its automatic target, nothing else happening."""
    with click_train_through_engine(tmp_path_factory.mktemp("steady"), None, STEADY_S, stall_watch) as run:
        pass
    return run.mic, run.vmic, run.stats


# Thirty freezes of random length at random moments, at the automatic target: a stall of the engine
# itself is no late burst of a running device, and the delay the game hears afterwards is the one
# it heard before (each freeze once kept 2 ms more in reserve for hours: 31 -> 47 ms after thirty).
RANDOM_FREEZES = 30
FREEZE_S = (0.05, 0.3)
FREEZE_GAP_S = (0.2, 0.5)
MEDIAN_STRETCH_S = 5.0
SETTLE_S = 3.0  # the start, when the path fills and learns the devices' bursts; and after the last thaw
SAME_MEDIAN_MS = 3.0


@pytest.fixture(scope="module")
def randomly_frozen_run(tmp_path_factory, stall_watch):
    rng = np.random.default_rng(27)
    lengths = rng.uniform(*FREEZE_S, RANDOM_FREEZES)
    gaps = rng.uniform(*FREEZE_GAP_S, RANDOM_FREEZES)
    run_s = SETTLE_S + MEDIAN_STRETCH_S + float(lengths.sum() + gaps.sum()) + SETTLE_S + MEDIAN_STRETCH_S + 0.5
    with click_train_through_engine(tmp_path_factory.mktemp("random_freezes"), None, run_s, stall_watch) as run:
        time.sleep(SETTLE_S + MEDIAN_STRETCH_S)
        stats_before = run.engine.stats()
        freezes = []
        for length, gap in zip(lengths, gaps):
            freezes.append(run.engine.freeze(float(length)))
            time.sleep(float(gap))
    return run.mic, run.vmic, freezes, (stats_before, run.stats)


@pytest.mark.timing(shared=True)
@needs_sound_server
def test_thirty_random_freezes_leave_the_delay_where_it_was(randomly_frozen_run):
    mic, vmic, freezes, (stats_before, stats) = randomly_frozen_run
    measured = da.click_delays(mic, vmic)
    first_freeze, last_thaw = freezes[0][0], freezes[-1][1]
    before = [d for t, d in measured if first_freeze - MEDIAN_STRETCH_S - 0.2 < t < first_freeze - 0.2 and d is not None]
    after = [d for t, d in measured if last_thaw + SETTLE_S < t < last_thaw + SETTLE_S + MEDIAN_STRETCH_S
             and d is not None]
    assert len(before) > MEDIAN_STRETCH_S * 5 and len(after) > MEDIAN_STRETCH_S * 5, (len(before), len(after), stats)
    print(f"median before {np.median(before):.1f} ms, after {np.median(after):.1f} ms; {stats_before}; {stats}")
    moved = float(np.median(after)) - float(np.median(before))
    engine_moved = stats["delay_ms"] - stats_before["delay_ms"]
    if (abs(moved) > SAME_MEDIAN_MS and abs(engine_moved) <= SAME_MEDIAN_MS
            and os.environ.get("WENDREL_SOUND_SERVER") == "pipewire"):
        # A known open fault on PipeWire. Through ALSA's pulse plugin: after a run of dropouts
        # pipewire-pulse holds a few ms more or less than before, and the delay the engine
        # measures (and holds) does not include it. On PipeWire's own streams: the playback may
        # come out a cycle or two after the capture's trigger from then on, as pw-loopback's
        # does after a single freeze now and then.
        pytest.xfail(f"the sound server's part of the delay moved by {moved - engine_moved:.1f} ms, the engine's "
                     f"by {engine_moved:.1f} ms")
    assert abs(moved) <= SAME_MEDIAN_MS, (np.median(before), np.median(after), stats_before, stats)


@pytest.mark.timing(shared=True)
@needs_sound_server
def test_the_delay_is_back_within_half_a_second_of_each_freeze(frozen_run):
    mic, vmic, freezes, stats, lines, _ = frozen_run
    measured = da.click_delays(mic, vmic)
    print("\n".join(f"{t - measured[0][0]:6.2f} s  {'lost' if d is None else f'{d:6.1f} ms'}" for t, d in measured))
    print(stats)
    for n, (began, ended) in enumerate(freezes):
        before = [d for t, d in measured if began - 1.2 < t < began - 0.2 and d is not None]
        after = [d for t, d in measured if ended + BACK_WITHIN_S < t < (freezes[n + 1][0] if n + 1 < len(freezes)
                                                                       else ended + 3.0) and d is not None]
        assert before and after, measured
        steady, back = float(np.median(before)), float(np.median(after))
        assert abs(back - steady) <= BACK_TO_MS, (steady, back, after)
    assert any(line.startswith("[WARN] Passthrough fell behind by") for line in lines), lines


@pytest.mark.timing(shared=True)
@needs_sound_server
def test_the_automatic_target_is_heard_no_later_than_the_duplex_stream(steady_run):
    mic, vmic, stats = steady_run
    # The first second holds the start, when the path fills and learns the devices' bursts.
    measured = [d for t, d in da.click_delays(mic, vmic)[10:] if d is not None]
    assert len(measured) > 25, (measured, stats)  # most of the 50 clicks; a busy machine loses some
    assert np.median(measured) <= DUPLEX_DELAY_MS + BUSY_RESERVE_MS, (np.median(measured), np.percentile(measured, 99), stats)


@pytest.mark.timing(shared=True)
@needs_sound_server
def test_no_click_is_lost_outside_the_freezes(frozen_run):
    mic, vmic, freezes, stats, _, stalls = frozen_run
    measured = da.click_delays(mic, vmic)
    # A click still on its way into the engine when it froze belongs to the freeze too, and one on
    # its way while the whole machine stood still is the machine's (da.StallWatch).
    lost = [t for t, d in measured if d is None
            and not any(began - 0.1 <= t <= ended for began, ended in freezes)
            and not da.stall_near(stalls, t - 0.15, t + 0.15)
            and t < measured[-1][0] - 0.5]
    dropouts = stats[-1]["output_underflows"] + stats[-1]["input_overflows"]
    assert len(lost) <= dropouts, ([round(t - measured[0][0], 2) for t in lost], stats[-1])


@pytest.mark.timing(shared=True)
@needs_sound_server
def test_a_clip_cut_by_a_freeze_is_still_heard_whole(frozen_run):
    _, vmic, freezes, stats, _, _ = frozen_run
    x = vmic.samples().copy()
    for i, _ in da.clicks_in(x):
        x[i - 4 : i + da.CLICK_FRAMES + 4] = 0.0
    window = SR // 100  # one period of the tone
    sounding = 0
    for start in range(0, len(x) - window, window):
        amplitude = 2 * abs(np.dot(x[start : start + window],
                                   np.exp(-2j * np.pi * CLIP_HZ * np.arange(window) / SR))) / window
        sounding += amplitude > CLIP_LEVEL / 2
    # A dropout of the busy machine's (each one counted) can take up to one output buffer with it.
    dropouts = stats[-1]["output_underflows"]
    heard = sounding * window / SR
    assert CLIP_S - 0.03 - 0.02 * dropouts <= heard <= CLIP_S + 0.03, (heard, stats[-1])
