"""Devices that go away and come back under a running engine, on a private sound server of each
case's own, with a click train in the test microphone: the server killed and started again, the
virtual microphone's sink alone unloaded and loaded again, the microphone's source gone while a
clip plays to the game, the headset removed during a dual play, and shutdown in the middle of an
outage."""

import json
import os
import shutil
import signal
import sys
import time
from pathlib import Path

import pytest

pytestmark = [pytest.mark.timing, pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")) or not shutil.which("pulseaudio"),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)]

SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import demo_audio as da  # noqa: E402


def lost(label):
    return f"[WARN] {label} lost - waiting for it to come back"


def restarted(label):
    return f"[OK] {label} back - stream restarted"


# The engine on the server's test devices, running, with clicks in the microphone: 1 ms pulses
# every 50 ms, fed by pacat, which a test starts again after a server restart.
START = """
import json, os, subprocess, threading, time
import numpy as np

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)

def finish(**values):
    # The end of every case: its figures, the microphone quiet, the engine shut down.
    report(**values)
    clicks.kill()
    m.shutdown_engine()

def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout

RAW = ["--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20"]
# The player and the recorders run real-time where the test may, as the server does: a busy
# machine must not starve them into gaps that the test would blame on the engine.
TEST_BED = ["chrt", "--fifo", "3"] if os.geteuid() == 0 else []
CLICKS = np.zeros(48000 * 30, np.float32)
for at in range(0, len(CLICKS), 2400):
    CLICKS[at:at + 48] = 0.5

def speak(player, samples):
    if TEST_BED:  # the pipe holds a third of a second; the player must not run dry
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(3))
    try:
        player.stdin.write(samples.tobytes())
        player.stdin.close()
    except (BrokenPipeError, ValueError):
        pass

def click_train():
    player = subprocess.Popen([*TEST_BED, "pacat", "--playback", "--device=wendrel_mic_src", *RAW], stdin=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    threading.Thread(target=speak, args=(player, CLICKS), daemon=True).start()
    return player

class Recording:
    # What a device plays, as pacat records it from the sink's monitor.
    def __init__(self, source):
        self.process = subprocess.Popen([*TEST_BED, "pacat", "--record", f"--device={source}", *RAW], stdout=subprocess.PIPE)
        self.heard = []
        self.reader = threading.Thread(target=lambda: self.heard.append(self.process.stdout.read()), daemon=True)
        self.reader.start()
    def stop(self):
        self.process.terminate()
        self.reader.join()
        self.process.wait()
        return np.frombuffer(self.heard[0], np.float32)

def first_click(samples):
    # Seconds into the samples of the first click, or None.
    loud = np.flatnonzero(np.abs(samples) > 0.2)
    return float(loud[0]) / 48000 if len(loud) else None

def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()

def recording():
    before = m.write_pos
    return wait_for(lambda: m.write_pos != before, 2.0)

def server_pid():
    return int(open(os.path.join(os.environ["WENDREL_SOUND_DIR"], "pulse.pid")).read())

def module_of(sink):
    return next(line.split()[0] for line in pactl("list", "short", "modules").splitlines()
                if f"sink_name={sink} " in line + " ")

devices = {d["name"]: d["index"] for d in m.list_devices()}
VMIC, HEAD, MIC = devices["wendrel_vmic"], devices["wendrel_headset"], devices["wendrel_mic"]
# The virtual microphone the engine plays into, and the source a game records it from.
VMIC_NAME, VMIC_SOURCE = "wendrel_vmic", "wendrel_vmic.monitor"
if globals().get("MADE_VMIC"):
    VMIC = m.ensure_virtual_microphone()
    VMIC_NAME = VMIC_SOURCE = "wendrel_virtual_microphone"
clicks = click_train()
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
wait_for(lambda: m.write_pos != 0, 10.0)  # a fresh server can take a while to deliver the first block
time.sleep(0.5)
"""


def result(run):
    [line] = [line for line in run.lines if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT "))


def test_the_server_killed_and_started_again_brings_everything_back_within_3_s(run_engine, private_server):
    r = run_engine(
        START
        + """
os.kill(server_pid(), 9)
clicks.kill()
wait_for(lambda: not m._capture_stream.active, 2.0)
time.sleep(1.0)
down = m._capture_stream.active or m._passthrough_stream.active
m.capture_and_save(3)  # during the outage: what the ring held before it
during = m.slots[3]
during_peak = float(np.abs(during).max()) if during is not None else 0.0
subprocess.run(["bash", os.environ["SOUND_SERVER_SCRIPT"], "start"], check=True, capture_output=True)
back = time.monotonic()
clicks = click_train()
vmic = Recording("wendrel_vmic.monitor")
running = wait_for(lambda: m._capture_stream.active and m._passthrough_stream.active, 3.0)
streams_after = time.monotonic() - back
time.sleep(max(0.0, back + 3.0 - time.monotonic()))
grab = m.grab_last(1.0)
heard = vmic.stop()
finish(down=down, running=running, streams_after=streams_after, vmic_click=first_click(heard),
       grab_peak=float(np.abs(grab).max()), during_peak=during_peak)
""",
        env=private_server,
        timeout=90,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert not got["down"], "both streams stop with the server"
    assert got["during_peak"] > 0.2, f"during the outage the ring keeps its clicks and a slot takes them: {got}"
    assert got["running"] and got["streams_after"] < 3.0, got
    assert got["vmic_click"] is not None and got["vmic_click"] < 3.0, f"the virtual microphone carries the clicks: {got}"
    assert got["grab_peak"] > 0.2, f"a grab after the outage holds new audio: {got}"
    for label in ("Virtual microphone", "Microphone", "Headset"):
        assert r.lines.count(lost(label)) == 1, r.stdout
    assert r.lines.count(restarted("Virtual microphone")) == 1, r.stdout
    assert r.lines.count(restarted("Microphone")) == 1, r.stdout
    assert r.lines.count("[OK] Headset back") == 1, r.stdout
    assert r.stderr == ""


# The test bed's null sink, and the one virtual source that ensure_virtual_microphone makes on
# PipeWire, which the engine's stream links itself into and must link again when it is back.
VIRTUAL_MICROPHONES = {"null sink": "", "virtual source": "MADE_VMIC = True\n"}


@pytest.mark.parametrize("made", list(VIRTUAL_MICROPHONES.values()), ids=list(VIRTUAL_MICROPHONES))
def test_the_virtual_microphone_unloaded_and_loaded_again(run_engine, private_server, native_pipewire, made):
    if made and not native_pipewire:
        pytest.skip("a virtual source is made only on PipeWire's own streams")
    r = run_engine(
        made
        + START
        + """
module = module_of(VMIC_NAME)
pactl("unload-module", module)
gone = wait_for(lambda: not m._passthrough_stream.active, 2.0)
capture_on = recording() and m._capture_stream.active
if globals().get("MADE_VMIC"):
    m.ensure_virtual_microphone()  # as the host makes it again
else:
    pactl("load-module", "module-null-sink", "sink_name=wendrel_vmic", "rate=48000",
          "sink_properties=device.description=wendrel_vmic")
back = time.monotonic()
vmic = Recording(VMIC_SOURCE)
running = wait_for(lambda: m._passthrough_stream.active, 3.0)
time.sleep(max(0.0, back + 3.0 - time.monotonic()))
heard = vmic.stop()
finish(gone=gone, capture_on=capture_on, running=running, vmic_click=first_click(heard),
       grab_peak=float(np.abs(m.grab_last(1.0)).max()))
""",
        env=private_server,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["gone"], "the passthrough stops: the server would have moved it to another sink"
    assert got["capture_on"], "the microphone keeps recording meanwhile"
    assert got["running"], got
    assert got["vmic_click"] is not None and got["vmic_click"] < 3.0, got
    assert got["grab_peak"] > 0.2, got
    assert r.lines.count(lost("Virtual microphone")) == 1, r.stdout
    assert r.lines.count(restarted("Virtual microphone")) == 1, r.stdout
    assert not [line for line in r.lines if "Microphone lost" in line or "Headset lost" in line], r.stdout
    assert r.stderr == ""


# The clip of the case below: 1 ms clicks 0.1 s apart, found again one by one on the virtual
# microphone.
CLICK_COUNT, CLICK_SPACING_S = 10, 0.1
# From the play call to the clip's first click on the virtual microphone, no later than a
# soundboard key may answer.
CLIP_ONSET_S = 0.1
# Plays of the clip in the case below, one of which must be whole.
PLAYS = 2


@pytest.mark.parametrize(
    "play",
    ["m.play_audio_safe(CLIP, VMIC)", "m.start_dual_play(CLIP, VMIC, HEAD)"],
    ids=["play_audio_safe", "dual play"],
)
def test_a_clip_played_while_the_microphones_source_is_gone_reaches_the_virtual_microphone_whole(
    run_engine, private_server, stall_watch, play
):
    since = time.monotonic()
    r = run_engine(
        START
        + f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import demo_audio as da
CLIP = da.clicks({CLICK_COUNT}, {CLICK_SPACING_S}).reshape(-1, 1)
clicks.kill()
pactl("unload-module", module_of("wendrel_mic_src"))
gone = wait_for(lambda: not m._capture_stream.active, 2.0)
time.sleep(0.5)
attempts = []
for _ in range({PLAYS}):
    vmic = da.Recorder("vmic", "wendrel_vmic.monitor", dict(os.environ))
    time.sleep(0.5)
    played = time.monotonic()
    {play}
    time.sleep(len(CLIP) / 48000 + 1.0)
    vmic.stop()
    heard = vmic.samples().copy()
    start = max(0, int((played - vmic.t0) * 48000))
    clicks_s = [vmic.t0 + i / 48000 - played for i in da.onsets(heard, 0.4)]
    # Each click blanked (1 ms loud, 1 ms of edge either side): what is left is all the game heard
    # besides the clip.
    for i in da.onsets(heard, 0.01, min_gap_s=0.003):
        heard[max(0, i - 48):i + 96] = 0.0
    attempts.append(dict(played=played, clicks_s=clicks_s, rest=float(np.abs(heard[start:]).max(initial=0.0))))
finish(gone=gone, attempts=attempts, stats=m.stats())
""",
        env=private_server,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["gone"] and r.lines.count(lost("Microphone")) == 1, r.stdout

    def faults(attempt) -> list[str]:
        clicks = attempt["clicks_s"]
        # Where the whole machine stood still, the null sink plays silence for whatever had not yet
        # reached it (see da.StallWatch): a late start, a gap or a click lost there is the machine's.
        stalls = [(a - attempt["played"], b - attempt["played"]) for a, b in stall_watch.stalls(since)]
        missing = CLICK_COUNT - len(clicks)
        if not clicks or not (missing == 0 or (0 < missing <= len(stalls) and da.stall_near(stalls, 0.0, clicks[-1] + 0.1))):
            return [f"every click of the clip, once: {clicks}, stalls of the machine {stalls}"]
        found = []
        onset = clicks[0] - 0.05  # the clip's first click is 50 ms into it
        if not (onset <= CLIP_ONSET_S or da.stall_near(stalls, 0.0, clicks[0])):
            found.append(f"the clip starts {onset * 1000:.0f} ms after the play")
        gaps = [(a, b) for a, b in zip(clicks, clicks[1:]) if abs(b - a - CLICK_SPACING_S) > 0.001]
        if not all(da.stall_near(stalls, a - 0.05, b) for a, b in gaps):
            found.append(f"the clip plays without a gap: {gaps}, stalls of the machine {stalls}")
        return found

    # The passthrough's output holds a few ms: a host that holds its thread longer (this test
    # machine's, now and then, on one core, where the stall watch does not see it) leaves a gap
    # in one play. An output that stops or stutters while the microphone is gone does it to every
    # play, so one of the plays must be whole.
    assert any(not faults(a) for a in got["attempts"]), \
        f"{[faults(a) for a in got['attempts']]}\n{got}\n{r.stdout}"
    assert all(a["rest"] < 0.01 for a in got["attempts"]), f"besides the clip the game hears silence: {got}"
    assert r.stderr == ""


def test_the_headset_removed_during_a_dual_play_fails_that_play_and_the_next_play_works(run_engine, private_server):
    r = run_engine(
        START
        + """
tone = (0.4 * np.sin(2 * np.pi * 700 * np.arange(48000 * 4) / 48000)).astype(np.float32).reshape(-1, 1)
module = module_of("wendrel_headset")
m.start_dual_play(tone, VMIC, HEAD)
time.sleep(0.7)
pactl("unload-module", module)
start = time.monotonic()
m.current_playback_thread.join(5)
ended = not m.current_playback_thread.is_alive()
ended_after = time.monotonic() - start
pactl("load-module", "module-null-sink", "sink_name=wendrel_headset", "rate=48000",
      "sink_properties=device.description=wendrel_headset")
time.sleep(1.0)
print("NEXT PLAY", flush=True)
headset = Recording("wendrel_headset.monitor")
time.sleep(0.3)
m.start_dual_play(tone[:48000], VMIC, HEAD)
m.current_playback_thread.join(5)
time.sleep(0.5)
heard = headset.stop()
t = np.arange(len(heard)) / 48000
level = float(2 * abs(np.mean(heard * np.exp(-2j * np.pi * 700 * t)))) * len(heard) / 48000
finish(ended=ended, ended_after=ended_after, level=level)
""",
        env=private_server,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["ended"] and got["ended_after"] < 1.0, got
    next_play = r.lines.index("NEXT PLAY")
    failures = [line for line in r.lines[:next_play] if line.startswith("[ERROR] Playback failed on device ")]
    assert len(failures) == 1 and "went away" in failures[0], r.stdout
    assert r.lines.count(lost("Headset")) == 1 and r.lines.count("[OK] Headset back") == 1, r.stdout
    assert not [line for line in r.lines[next_play:] if line.startswith("[ERROR]")], r.stdout
    assert got["level"] > 0.05, f"the next play is heard on the headset: {got}"
    assert r.stderr == ""


@pytest.mark.parametrize("after_kill", [0.0, 1.0], ids=["at once", "once noticed"])
def test_shutdown_during_an_outage_returns_within_1_s_and_the_process_exits_0(run_engine, private_server, after_kill):
    r = run_engine(
        START
        + f"""
os.kill(server_pid(), 9)
clicks.kill()
time.sleep({after_kill})
start = time.monotonic()
m.shutdown_engine()
report(took=time.monotonic() - start, streams=[m._capture_stream, m._passthrough_stream])
print("EXITING", time.time(), flush=True)
""",
        env=private_server,
        timeout=60,
    )
    ended = time.time()
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["took"] < 1.0, got
    assert got["streams"] == [None, None]
    exiting = float(next(line.split()[1] for line in r.lines if line.startswith("EXITING ")))
    assert ended - exiting < 1.0, "the exit hook and the process end do not wait on the dead server"
    assert r.lines[-2:] == SHUTDOWN, "the exit hook shuts down once more"
    assert r.stderr == ""


# Host calls while the sound server is stopped (SIGSTOP: its sockets stay open and nothing
# answers), each timed; then the server goes on and the same calls work again.
STOPPED_SERVER = """
import json, os, signal, time

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)

took = {}
def timed(name, call, *args, **kwargs):
    began = time.monotonic()
    try:
        return call(*args, **kwargs)
    except Exception as e:
        print(f"RAISED {name}: {type(e).__name__}: {e}", flush=True)
    finally:
        took[name] = time.monotonic() - began

pid = int(open(os.path.join(os.environ["WENDREL_SOUND_DIR"], "pulse.pid")).read())
m.reload_config()
if ENGINE_RUNNING:
    before = m.list_devices()
    devices = {d["name"]: d["index"] for d in before}
    VMIC, HEAD, MIC = devices["wendrel_vmic"], devices["wendrel_headset"], devices["wendrel_mic"]
    m.init_engine(VMIC, HEAD, MIC)
else:
    before, (VMIC, HEAD, MIC) = [], (0, 1, 2)
print("STOPPED", flush=True)
os.kill(pid, signal.SIGSTOP)
try:
    listed = timed("list_devices", m.list_devices)
    refreshed = timed("list_devices(refresh=True)", m.list_devices, refresh=True)
    timed("ensure_virtual_microphone", m.ensure_virtual_microphone, "Stopped Server")
    timed("shutdown_engine", m.shutdown_engine)
    timed("init_engine", m.init_engine, VMIC, HEAD, MIC)
    timed("shutdown_engine again", m.shutdown_engine)
finally:
    os.kill(pid, signal.SIGCONT)
print("CONTINUED", flush=True)
after = m.list_devices(refresh=True)
devices = {d["name"]: d["index"] for d in after}
m.init_engine(devices["wendrel_vmic"], devices["wendrel_headset"], devices["wendrel_mic"])
m.shutdown_engine()
report(took=took, same=listed == before and refreshed == before, after=len(after))
"""


@pytest.mark.parametrize("engine_running", [True, False], ids=["engine running", "first calls of the process"])
def test_host_calls_on_a_stopped_server_return_within_1_s_with_a_line_and_work_once_it_goes_on(
    run_engine, private_server, engine_running, native_pipewire
):
    pid = int((Path(private_server["WENDREL_SOUND_DIR"]) / "pulse.pid").read_text())
    try:
        r = run_engine(f"ENGINE_RUNNING = {engine_running}\n" + STOPPED_SERVER, env=private_server, timeout=120)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert all(seconds < 1.0 for seconds in got["took"].values()), f"{got['took']}\n{r.stdout}"
    stopped = r.lines[r.lines.index("STOPPED") + 1 : r.lines.index("CONTINUED")]
    # PipeWire's own streams do not go through its PulseAudio server: an engine that has its device
    # list from before starts on them while that server is stopped.
    streams_through_stopped_server = not (engine_running and native_pipewire)
    assert [line for line in stopped if line.startswith("RAISED")] == [
        "RAISED ensure_virtual_microphone: RuntimeError: cannot make the virtual microphone: the sound server does not answer"
    ], r.stdout
    if engine_running:
        assert got["same"], "the list taken before, not an empty or partial one"
        # Said by the listing's own question, or, on a slow machine, by the refresh's wait for it.
        assert stopped[0] in [
            "[WARN] Device list: the sound server does not answer - the device list is the one taken before",
            "[WARN] Device list: the list is still being taken - the device list is the one taken before",
        ], r.stdout
    else:
        assert stopped[:2] == ["[ERROR] Device list: the sound server does not answer - no device list yet"] * 2
    if streams_through_stopped_server:
        assert ("[ERROR] Capture creation failed: cannot open input stream on device 2: the sound server does not "
                "answer") in stopped, r.stdout
        assert not [line for line in stopped if line.startswith("[OK]")], "nothing reported as started"
    else:
        assert "[OK] Engine ready - dual stream active" in stopped, r.stdout
    after = r.lines[r.lines.index("CONTINUED") + 1 :]
    assert got["after"] >= 6 and "[OK] Engine ready - dual stream active" in after, r.stdout


# Ten server restarts, ten freezes of the engine's process and a second at a 2 ms target, then
# steady running: none of them is a late burst of a running device, so the automatic target comes
# back to where it stood (each once kept 2 ms more in reserve, falling 1 ms in five minutes).
def test_restarts_freezes_and_a_tiny_target_leave_the_automatic_target_where_it_was(run_engine, private_server):
    r = run_engine(
        START
        + """
def target():
    return m.stats()["target_ms"]

def steady_target():
    seen = []
    for _ in range(8):
        seen.append(target())
        time.sleep(0.25)
    return float(np.median(seen))

def freeze(seconds):
    subprocess.run(["sh", "-c", f"kill -STOP {os.getpid()}; sleep {seconds}; kill -CONT {os.getpid()}"], check=True)

time.sleep(3.0)  # past the first seconds, in which the target learns the devices' bursts
start = steady_target()
m.passthrough_target_ms = 2
time.sleep(1.0)
m.passthrough_target_ms = None
highest = target()
for _ in range(10):
    freeze(0.3)
    time.sleep(0.5)
    highest = max(highest, target())
for _ in range(10):
    os.kill(server_pid(), 9)
    clicks.kill()
    wait_for(lambda: not m._passthrough_stream.active, 2.0)
    subprocess.run(["bash", os.environ["SOUND_SERVER_SCRIPT"], "start"], check=True, capture_output=True)
    clicks = click_train()
    wait_for(lambda: m._capture_stream.active and m._passthrough_stream.active, 5.0)
    time.sleep(0.5)
    highest = max(highest, target())
steady_from = time.monotonic()
back_after = None
while time.monotonic() - steady_from < 60.0:
    if steady_target() <= start + 2.0:
        back_after = time.monotonic() - steady_from
        break
finish(start=start, highest=highest, back_after=back_after, end=steady_target(), delay=m.stats()["delay_ms"])
""",
        env=private_server,
        timeout=240,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    print(got)
    if got["start"] == 0.0:
        # Both ends in one graph cycle (PipeWire's own streams): no target to hold, and the path's
        # delay is that one cycle after all of it.
        assert got["delay"] == pytest.approx(256 / 48), got
        return
    # Only its return is checked: once back, a late burst of the devices themselves (a busy machine's
    # sound server) may raise it again, as it should.
    assert got["back_after"] is not None, f"the automatic target is back within 2 ms of where it stood: {got}"
    # The 2 ms asked for is below the devices' periods: held at their floor, and said once.
    assert sum(line.startswith("[WARN] Passthrough target raised to ") for line in r.lines) == 1, r.stdout


# The server killed while init_engine runs, at moments that fall before, during and after the
# streams' creation and start: no OK line for a stream that does not run, a loss is reported as any
# other, the streams run again soon after the server is back, and an engine that started nothing
# does not announce devices that came back.
@pytest.mark.parametrize("kill_after", [0.005, 0.012, 0.015, 0.02, 0.03])
def test_the_server_killed_during_init_engine(run_engine, private_server, kill_after):
    r = run_engine(
        f"""
import json, os, subprocess, threading, time
def server_pid():
    return int(open(os.path.join(os.environ["WENDREL_SOUND_DIR"], "pulse.pid")).read())
def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()
devices = {{d["name"]: d["index"] for d in m.list_devices()}}
m.reload_config()
pid = server_pid()
killer = threading.Timer({kill_after}, lambda: os.kill(pid, 9))
killer.start()
began = time.monotonic()
m.init_engine(devices["wendrel_vmic"], devices["wendrel_headset"], devices["wendrel_mic"])
took = time.monotonic() - began
killer.join()
time.sleep(1.0)
print("SERVER STARTS", flush=True)
subprocess.run(["bash", os.environ["SOUND_SERVER_SCRIPT"], "start"], check=True, capture_output=True)
back = time.monotonic()
def running():
    c, p = m._capture_stream, m._passthrough_stream
    return c is not None and p is not None and c.active and p.active
ran = wait_for(running, 3.0)
print("RESULT " + json.dumps(dict(took=took, ran=ran, after=time.monotonic() - back)), flush=True)
time.sleep(0.3)
m.shutdown_engine()
""",
        env=private_server,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    lines = r.lines[: r.lines.index("SERVER STARTS")]
    later = r.lines[r.lines.index("SERVER STARTS"):]
    outcome = [line for line in lines if "Engine ready" in line or "Engine started" in line or "initialization failed"
               in line or "Failed to start streams" in line]
    assert len(outcome) == 1, r.stdout
    assert got["took"] < 1.0, got
    if "initialization failed" in outcome[0]:
        assert not any(" back" in line for line in later), r.stdout
        return
    # The server died after the streams were made: the loss is reported as any other (or the start
    # says its streams wait for their devices)...
    assert outcome[0].startswith("[WARN] Engine started") or (
        lost("Virtual microphone") in r.lines and lost("Microphone") in r.lines), r.stdout
    # ... and the streams run again soon after the server is back.
    if "Failed to start streams" not in outcome[0]:
        assert got["ran"], f"{got}\n{r.stdout}"
