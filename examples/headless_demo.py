"""The engine's main job on a machine without sound hardware or a screen.

It starts a private sound server (virtual microphone, headset and a test microphone) and a virtual
X display, speaks a sentence into the test microphone, runs the engine through examples/host.py,
presses the real hotkeys with xdotool (capture slot 1, play, pitch down, pitch up, reverse, local,
stop), records what reached the virtual microphone and the headset, and writes a report:
reports/main_job.md with the engine's lines and the latency of each action, a plot of the
recordings with the key presses marked, and the recordings as WAV files.

Everything it starts lives in a private temporary folder and is stopped at the end, also after
Ctrl-C or a failure."""

import argparse
import datetime
import os
import platform
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo_audio as da  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
SR = da.SAMPLE_RATE
SENTENCE = "Wendrel replays your voice"
SPEECH_WPM = 190  # about 1.4 s of speech, well inside the capture
SLOT = 1
RECORD_LENGTH_S = 2  # the capture's length, set through the host (--set record_length=2)
CAPTURE_FRAMES = RECORD_LENGTH_S * SR
HOST_ARGS = ("--vmic", "wendrel_vmic", "--headset", "wendrel_headset", "--mic", "wendrel_mic",
             "--set", f"record_length={RECORD_LENGTH_S}")
SILENCE = 0.003  # envelope level below which a recording counts as silent
TOOLS = ("espeak-ng", "xdotool", "Xvfb", "pulseaudio", "pactl", "parec", "paplay")


@dataclass(frozen=True)
class Action:
    name: str
    keys: str  # xdotool key names
    line: str  # the engine's line for it
    semitones: int = 0
    reverse: bool = False
    vmic: bool = True  # whether it plays on the virtual microphone


ACTIONS = {
    "capture": Action("capture", f"KP_Add+KP_{SLOT}", f"Captured slot {SLOT}", vmic=False),
    "play": Action("play", f"KP_Enter+KP_{SLOT}", f"[PLAY] Slot {SLOT} -> Game + Headset"),
    "pitch_down": Action("pitch_down", f"KP_Divide+KP_{SLOT}", f"[PLAY] Slot {SLOT} -> Pitch Down (-4 st)", semitones=-4),
    "pitch_up": Action("pitch_up", f"KP_Multiply+KP_{SLOT}", f"[PLAY] Slot {SLOT} -> Pitch Up (+4 st)", semitones=4),
    "reverse": Action("reverse", f"KP_Subtract+KP_{SLOT}", f"[PLAY] Slot {SLOT} -> Reversed", reverse=True),
    "local": Action("local", f"KP_Decimal+KP_{SLOT}", f"[PLAY] Slot {SLOT} -> Local (Headset Only)", vmic=False),
    "stop": Action("stop", "F10", "[STOP] Playback stopped", vmic=False),
}
REPLAYS = ("play", "pitch_down", "pitch_up", "reverse")
LOCAL_BEFORE_STOP_S = 1.0  # how long the headset preview plays before the stop key: still speaking
CLICKS = 5  # in each series that measures the passthrough
# The passthrough's delay, microphone to virtual microphone, on the private sound server: the delay
# a duplex stream had there (about 30 ms), which the passthrough's own target stays within. Its
# check fails above twice this (median of the clicks after the replays) or when any click takes
# longer than MAX_CLICK_MS.
PASSTHROUGH_TARGET_MS = 30.0
MAX_CLICK_MS = 100.0
# Mid-run the engine's process is frozen (SIGSTOP, SIGCONT) while clicks play, as a loaded machine
# would; the delay must come back.
FREEZE_S = 0.5
FREEZE_CLICKS = 24


class DemoError(RuntimeError):
    pass


def missing_tools() -> list[str]:
    return [t for t in TOOLS if shutil.which(t) is None]


class Progress:
    def __init__(self, out=sys.stdout, quiet=False):
        self.start = time.monotonic()
        self.out = out
        self.quiet = quiet
        self.lock = threading.Lock()

    def __call__(self, text: str):
        if self.quiet:
            return
        with self.lock:
            try:
                print(f"[{time.monotonic() - self.start:5.1f}s] {text}", file=self.out, flush=True)
            except OSError:
                # Nobody reads any more (`run.sh | head`): the demo goes on, and above all cleans up.
                self.quiet = True


class Cleanup:
    """Undo steps, run last-in first-out; each runs once, and a failing one does not stop the rest."""

    def __init__(self):
        self.steps = []

    def push(self, fn, *args):
        self.steps.append((fn, args))

    def run(self):
        while self.steps:
            fn, args = self.steps.pop()
            try:
                fn(*args)
            except Exception as e:  # keep going: everything started must be stopped
                try:
                    print(f"cleanup: {fn.__name__}: {e}", file=sys.stderr)
                except OSError:
                    pass


def script_env(script: str, env: dict) -> dict:
    """The variables a scripts/*.sh env command exports."""
    out = subprocess.run(["bash", str(REPO / "scripts" / script), "env"], env=env, check=True,
                         capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        if line.startswith("export ") and "=" in line:
            key, _, value = line.removeprefix("export ").partition("=")
            values[key] = value.strip("'\"")
    return values


def private_home_env(home: Path) -> dict:
    """HOME and the XDG folders under home: PulseAudio's clients keep a runtime link and a cookie
    there, so the user's own home stays untouched."""
    runtime = home / "runtime"
    for d in (home / ".config", home / ".cache", home / ".local" / "share", home / ".local" / "state"):
        d.mkdir(parents=True, exist_ok=True)
    runtime.mkdir(mode=0o700, exist_ok=True)
    return {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_STATE_HOME": str(home / ".local" / "state"),
            "XDG_RUNTIME_DIR": str(runtime)}


def start_servers(state: Path, cleanup: Cleanup, progress) -> dict:
    """A private sound server and X display under state; returns the environment that reaches them."""
    env = dict(os.environ)
    env.update(private_home_env(state / "home"))
    env.update(WENDREL_SOUND_DIR=str(state / "sound"), WENDREL_X_DIR=str(state / "x"), WENDREL_XDISPLAY="auto")
    # In sessions of their own, like every long-lived process of the demo: Ctrl-C in the terminal
    # reaches only the demo, which then stops them in order.
    progress("starting a private sound server")
    cleanup.push(_stop_script, "sound_server.sh", env)
    subprocess.run(["bash", str(REPO / "scripts" / "sound_server.sh"), "start"], env=env, check=True,
                   stdout=subprocess.DEVNULL, start_new_session=True)
    env.update(script_env("sound_server.sh", env))
    progress("starting a virtual X display")
    cleanup.push(_stop_script, "xdisplay.sh", env)
    subprocess.run(["bash", str(REPO / "scripts" / "xdisplay.sh"), "start"], env=env, check=True,
                   start_new_session=True)
    env.update(script_env("xdisplay.sh", env))
    progress(f"sound server at {env['PULSE_SERVER']}, display {env['DISPLAY']}")
    return env


def _stop_script(script: str, env: dict):
    subprocess.run(["bash", str(REPO / "scripts" / script), "stop"], env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


class Host:
    """examples/host.py in a subprocess; its lines are kept with their arrival times and echoed."""

    def __init__(self, env: dict, progress):
        self.lines: list[tuple[float, str]] = []
        self.progress = progress
        self._new = threading.Condition()
        self.proc = subprocess.Popen(
            [sys.executable, "-u", str(REPO / "examples" / "host.py"), *HOST_ARGS],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
            start_new_session=True,  # Ctrl-C reaches the demo, which stops the host itself
        )
        self._reader = threading.Thread(target=self._read, name="host-lines", daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.rstrip("\n")
            with self._new:
                self.lines.append((time.monotonic(), line))
                self._new.notify_all()
            self.progress(f"  engine | {line}")

    def wait_for(self, text: str, timeout: float, after: int = 0) -> float:
        """Waits for a line equal to (or starting with) text among lines[after:]; returns its arrival time."""
        deadline = time.monotonic() + timeout
        with self._new:
            while True:
                for t, line in self.lines[after:]:
                    if line == text or line.startswith(text):
                        return t
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise DemoError(f"the host exited ({self.proc.returncode}) before printing {text!r}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DemoError(f"no line {text!r} from the engine within {timeout:.0f} s")
                self._new.wait(min(left, 0.1))

    def count(self) -> int:
        with self._new:
            return len(self.lines)

    def stop(self, timeout: float = 10.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=3)
        return self.proc.returncode


def press(keys: str, env: dict) -> tuple[float, float]:
    """Presses and releases a key combination on the X display.

    Returns the monotonic time of the press and how far off it can be. Starting xdotool takes tens
    of milliseconds, so neither end of its run dates the press; instead xdotool runs `date` just
    before and just after sending the press, and the press lies between the two readings."""
    date = shutil.which("date") or "date"
    stamp = ["exec", "--sync", "--args", "2", date, "+%s.%N"]
    out = subprocess.run(["xdotool", *stamp, "keydown", "--delay", "0", keys, *stamp],
                         env=env, check=True, capture_output=True, text=True, start_new_session=True).stdout.split()
    wall_minus_monotonic = time.time() - time.monotonic()
    subprocess.run(["xdotool", "keyup", "--delay", "0", keys], env=env, check=True, start_new_session=True)
    try:
        before, after = (float(v) - wall_minus_monotonic for v in out)
    except ValueError:
        raise DemoError(f"xdotool did not report the time of its press: {out!r}") from None
    return (before + after) / 2, (after - before) / 2


def play_into_mic(samples: np.ndarray, path: Path, env: dict) -> subprocess.Popen:
    da.write_wav(path, samples)
    return subprocess.Popen(da.realtime_command(["paplay", "--device=wendrel_mic_src", str(path)]), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def numbered_clicks(count: int) -> np.ndarray:
    """`count` clicks of the numbered click train, 0.1 s apart: a click lost on the way is told apart
    from the one after it."""
    return da.click_train((count + 1) * da.CLICK_SPACING / SR)


def wait_for_quiet(rec: da.Recorder, quiet_s: float, timeout: float):
    """Waits until the newest quiet_s seconds of a recording are silent."""
    deadline = time.monotonic() + timeout
    n = int(quiet_s * SR)
    while time.monotonic() < deadline:
        x = rec.samples()
        if len(x) > n and np.abs(x[-n:]).max() < 0.01:
            return
        time.sleep(0.05)
    raise DemoError(f"the {rec.name} recording did not fall silent")


@dataclass
class DemoRun:
    lines: list[tuple[float, str]] = field(default_factory=list)
    presses: dict[str, float] = field(default_factory=dict)
    press_error: dict[str, float] = field(default_factory=dict)  # half the bracket around each press, s
    recordings: dict[str, np.ndarray] = field(default_factory=dict)
    t0: dict[str, float] = field(default_factory=dict)  # monotonic time of each recording's sample 0
    timelines: dict[str, tuple] = field(default_factory=dict)  # chunk arrivals of each recording
    clip: np.ndarray | None = None  # slot 1 as the engine saved it
    speech: np.ndarray | None = None
    clicks_at: tuple[float, float] = (0.0, 0.0)  # when the two series of clicks were started
    freeze_clicks_at: float = 0.0  # when the clicks around the freeze were started
    freeze: tuple[float, float] = (0.0, 0.0)  # when the engine was frozen and let go again
    sink_inputs: str = ""  # the sound server's view of the streams, at the end
    host_exit: int | None = None
    started: float = 0.0
    stalls: list[tuple[float, float]] = field(default_factory=list)  # when the whole machine stood still
    stall_watch: bool = False  # whether stalls could be timed at all (da.StallWatch)


def run_session(workdir: Path, progress, cleanup: Cleanup, audio_backend: str = "") -> DemoRun:
    """Runs the whole sequence against private servers and returns what was heard and printed.

    What it starts is stopped by cleanup, which the caller runs: after a failure at once, after
    a good run while the recordings are analysed."""
    run = DemoRun(started=time.monotonic())
    env = start_servers(workdir / "state", cleanup, progress)
    watch = da.StallWatch()
    cleanup.push(watch.stop)
    appdata = workdir / "appdata"
    appdata.mkdir()
    env.update(APPDATA=str(appdata), PYTHONUNBUFFERED="1")
    for var in ("WENDREL_HOTKEY_BACKEND", "WENDREL_AUDIO_BACKEND"):
        env.pop(var, None)
    if audio_backend:
        env["WENDREL_AUDIO_BACKEND"] = audio_backend

    progress(f'making the test speech with espeak-ng: "{SENTENCE}"')
    run.speech = da.speech(SENTENCE, workdir, SPEECH_WPM)

    recorders = {
        "mic": da.Recorder("mic", "wendrel_mic_src.monitor", env),
        "vmic": da.Recorder("vmic", "wendrel_vmic.monitor", env),
        "headset": da.Recorder("headset", "wendrel_headset.monitor", env),
    }
    for rec in recorders.values():
        cleanup.push(rec.stop)
    progress("recording the microphone, the virtual microphone and the headset")
    # A fresh null sink may render a long first block, so sound can take a while to flow.
    deadline = time.monotonic() + 10
    while any(rec.frames() < SR // 10 for rec in recorders.values()):
        if time.monotonic() > deadline:
            raise DemoError("the recorders received no sound from the sound server")
        time.sleep(0.05)

    progress(f"starting the engine: examples/host.py {' '.join(HOST_ARGS)}")
    host = Host(env, progress)
    cleanup.push(host.stop)
    host.wait_for("engine running", timeout=30)
    host.wait_for("[OK] Engine ready", timeout=1)

    def clicks() -> float:
        progress("clicks into the microphone, to measure the passthrough")
        at = time.monotonic()
        play_into_mic(numbered_clicks(CLICKS), workdir / "clicks.wav", env).wait(timeout=10)
        wait_for_quiet(recorders["mic"], 0.2, timeout=5)
        return at

    first_clicks = clicks()
    time.sleep(0.6)  # keeps the clicks out of what the capture takes
    progress("speaking into the microphone")
    play_into_mic(run.speech, workdir / "speech.wav", env).wait(timeout=15)
    wait_for_quiet(recorders["mic"], 0.1, timeout=5)

    def act(name: str, then_wait: float):
        action = ACTIONS[name]
        mark = host.count()
        progress(f"pressing {action.keys} ({name})")
        run.presses[name], run.press_error[name] = press(action.keys, env)
        host.wait_for(action.line, timeout=5, after=mark)
        time.sleep(then_wait)

    act("capture", 0.3)
    run.clip = da.read_wav(appdata / "Wendrel" / "profiles" / "profile_1_data" / f"slot{SLOT}.wav")
    for name in REPLAYS:
        # Clips queue up on the virtual microphone, so each one is left to play out in full.
        frames = len(expected_clip(run.clip, ACTIONS[name]))
        act(name, frames / SR + 0.4)
    act("local", LOCAL_BEFORE_STOP_S)
    act("stop", 0.5)
    run.clicks_at = (first_clicks, clicks())
    time.sleep(0.6)  # keeps the next series out of the stretch in which these clicks are measured

    progress(f"freezing the engine for {FREEZE_S} s while clicks play into the microphone")
    run.freeze_clicks_at = time.monotonic()
    player = play_into_mic(numbered_clicks(FREEZE_CLICKS), workdir / "freeze_clicks.wav", env)
    time.sleep(0.6)
    frozen = time.monotonic()
    os.kill(host.proc.pid, signal.SIGSTOP)
    time.sleep(FREEZE_S)
    os.kill(host.proc.pid, signal.SIGCONT)
    run.freeze = (frozen, time.monotonic())
    player.wait(timeout=10)
    wait_for_quiet(recorders["mic"], 0.2, timeout=5)
    run.sink_inputs = "".join(
        subprocess.run(["pactl", "list", what], env=env, capture_output=True, text=True).stdout
        for what in ("sink-inputs", "source-outputs"))

    progress("stopping the engine (SIGTERM to the host)")
    run.host_exit = host.stop()
    for name, rec in recorders.items():
        rec.stop()
        run.recordings[name] = rec.samples()
        run.t0[name] = rec.t0
        run.timelines[name] = rec.timeline()
    run.lines = list(host.lines)
    run.stalls, run.stall_watch = watch.stalls(), watch.available
    return run


def expected_clip(slot_clip: np.ndarray, action: Action) -> np.ndarray:
    x = slot_clip[::-1] if action.reverse else slot_clip
    return da.faded(da.pitched(x, action.semitones))


@dataclass
class Found:
    """A known clip located in a recording."""

    action: str
    output: str
    start: float | None  # where the clip's first frame lies on the recording's drawn time axis
    latency_ms: float | None  # from the key press to the arrival of that frame at the recorder
    corr: float  # match of the clip's first HEAD_S seconds of sound at that place
    frames: int
    blocks_found: float = 0.0  # share of the clip's sounding 0.1 s blocks found, in order
    dropouts: int = 0  # steps in the blocks' positions: gaps on the way to the recorder
    drift_ms: float = 0.0  # how much later the clip's last block came than its first one implied
    press_error_ms: float = 0.0  # the key press time is known to within this much either way
    dropouts_at: tuple[float, ...] = ()  # where each dropout lies on the recording's drawn time axis
    at_stalls: int = 0  # how many of the dropouts came as the whole machine stood still

    def heard_as_sent(self) -> bool:
        """The clip matches what was sent, or every gap in it came from a stall of the machine and
        its blocks are all there, in order."""
        return self.corr > 0.95 or (0 < self.dropouts == self.at_stalls and self.blocks_found > 0.9)

    @property
    def lower_bound(self) -> bool:
        """Whether latency_ms is only a lower bound (see HEADSET_NOTE)."""
        return self.output == "headset"

    def latency_text(self) -> str:
        return f"{'≥ ' if self.lower_bound else ''}{ms(self.latency_ms)}"


# What the report calls the private sound server of scripts/sound_server.sh.
SERVER_NAMES = {"pulseaudio": "private PulseAudio",
                "pipewire": "private PipeWire (with WirePlumber and pipewire-pulse)"}

HEAD_S = 0.8  # the clip's opening sound used to place it; later gaps on the way do not move the estimate
# How far from a stall of the whole machine its dropouts and late clicks may be seen, s (before, after).
# A gap in a replay is placed to within a block, and comes through the server a little after the stall.
GAP_AT_STALL_S = (0.25, 0.15)
# A click is on its way through the engine for a few blocks either side of its arrival.
CLICK_AT_STALL_S = (0.15, 0.15)


def locate(run: DemoRun, output: str, action: str, clip: np.ndarray, window_s: float = 1.0) -> Found:
    rec, t0 = run.recordings[output], run.t0[output]
    pressed = run.presses[action]
    first = int((pressed - t0 - 0.05) * SR)
    # The clip is placed by its opening sound: the quiet it may begin with matches anything.
    sounding = da.active_span(clip, SILENCE)
    lead = max(0, sounding[0] - SR // 100) if sounding else 0
    idx, corr = da.find_clip(rec, clip[lead : lead + int(HEAD_S * SR)], first + lead, first + lead + int(window_s * SR))
    if idx is None:
        return Found(action, output, None, None, corr, len(clip))
    idx -= lead
    heard = da.available_at(run.timelines[output], idx)
    blocks = da.block_offsets(rec, clip, idx)
    good = [b for b in blocks if b[2] > 0.9]
    # A step in the offsets: the gap lies after the block before it, where the sound stopped.
    gaps = [t0 + (idx + b[0] + a[1]) / SR for a, b in zip(good, good[1:]) if abs(b[1] - a[1]) > SR // 1000]
    drift = good[-1][1] / SR * 1000.0 if good else 0.0
    before, after = GAP_AT_STALL_S
    at_stalls = sum(da.stall_near(run.stalls, g - before, g + after) is not None for g in gaps)
    return Found(action, output, t0 + idx / SR, (heard - pressed) * 1000.0, corr, len(clip),
                 len(good) / max(len(blocks), 1), len(gaps), drift, run.press_error[action] * 1000.0, tuple(gaps),
                 at_stalls)


def series_delays(run: DemoRun, at: float, span_s: float, listen_s: float) -> list[tuple[float, float | None]]:
    """Each click of the numbered series played into the microphone at `at` (those within span_s of
    it): its time on the microphone, and ms from its arrival on the microphone to its arrival on
    the virtual microphone within listen_s of `at` (None when it never arrived)."""
    mic, vmic = run.recordings["mic"], run.recordings["vmic"]
    lo = max(0, int((at - run.t0["mic"]) * SR))
    j0 = max(0, int((at - run.t0["vmic"]) * SR))

    def mic_time(i: int) -> float:
        return run.t0["mic"] + (lo + i) / SR

    def vmic_time(j: int) -> float:
        return run.t0["vmic"] + (j0 + j) / SR

    pairs = da.click_pairs(mic[lo : lo + int(span_s * SR)], mic_time, vmic[j0 : j0 + int(listen_s * SR)], vmic_time)
    # The delay between arrivals at the two recorders, as for the replays.
    return [(mic_time(i),
             None if j is None else (da.available_at(run.timelines["vmic"], j0 + j)
                                     - da.available_at(run.timelines["mic"], lo + i)) * 1000.0)
            for i, j in pairs]


def at_stall(run: DemoRun, mic_time: float) -> bool:
    """Whether a click that reached the microphone at mic_time was on its way through the engine
    while the whole machine stood still: it may then be late or cut with the backlog."""
    before, after = CLICK_AT_STALL_S
    return da.stall_near(run.stalls, mic_time - before, mic_time + after) is not None


def click_delays(run: DemoRun, at: float, listen_s: float) -> tuple[list[float], int, int]:
    """For each click of a series played into the microphone at `at` that reached the virtual
    microphone: ms from its arrival on the microphone to its arrival there; how many clicks are left
    out because they came during a stall of the machine; and how many reached the microphone."""
    # Only the clicks' own stretch: the speech follows 1.2 s or more after the series began.
    series = series_delays(run, at, 1.2, listen_s)
    return ([d for t, d in series if d is not None and not at_stall(run, t)],
            sum(at_stall(run, t) for t, _ in series), len(series))


def freeze_delays(run: DemoRun) -> list[tuple[float, float | None]]:
    """Each click of the series around the freeze: (seconds from the freeze's end to its arrival on
    the microphone, its delay in ms, None when it was lost). Clicks that reached the microphone
    during the freeze are the engine's backlog, cut when it caught up, and are left out."""
    return [(t - run.freeze[1], d) for t, d in series_delays(run, run.freeze_clicks_at, 4.0, 5.0)
            if not run.freeze[0] - 0.1 <= t <= run.freeze[1] and not at_stall(run, t)]


@dataclass
class Analysis:
    found: list[Found]
    passthrough_start_ms: list[float]  # clicks before the first action
    passthrough_ms: list[float]  # clicks after the last action
    clicks_at_stalls: tuple[int, int]  # clicks of the two series left out: they came during a stall
    # Clicks of the two series that reached the microphone. The test microphone is fed by a client
    # of the sound server like any other, which loses a click now and then when it runs late; a
    # click that never reached the microphone is not the engine's to carry.
    clicks_on_mic: tuple[int, int]
    freeze_ms: list[tuple[float, float | None]]  # (seconds from the freeze's end, delay or None: lost) of each click around it
    spans_ms: dict[str, float]  # sounding length of each replay on the virtual microphone
    centroids: dict[str, float]  # spectral centroid of each replay on the virtual microphone, Hz
    local_vmic_peak: float  # loudest sample on the virtual microphone during the local preview
    headset_peak_after_stop: float  # loudest sample on the headset from 0.25 s after the stop key
    reversed_vs_forward: float  # correlation of the reversed replay with the forward clip
    speech_in_slot: float  # share of the spoken sentence's sounding 0.1 s pieces found in the saved slot, in order
    lines: list[str]

    def get(self, action: str, output: str) -> Found | None:
        return next((f for f in self.found if f.action == action and f.output == output), None)


def analyse(run: DemoRun) -> Analysis:
    found = []
    for name in REPLAYS:
        clip = expected_clip(run.clip, ACTIONS[name])
        for output in ("vmic", "headset"):
            found.append(locate(run, output, name, clip))
    # The preview is cut short by the stop key; only what played before it is looked for.
    played = run.presses["stop"] - run.presses["local"] - 0.2
    preview = expected_clip(run.clip, ACTIONS["local"])[: int(played * SR)]
    found.append(locate(run, "headset", "local", preview))

    vmic = run.recordings["vmic"]
    spans, centroids = {}, {}
    for f in found:
        if f.output == "vmic" and f.start is not None:
            i = int((f.start - run.t0["vmic"]) * SR)
            seg = vmic[i : i + f.frames]
            span = da.active_span(seg, SILENCE * 3)
            # A dropout inside the replay lengthens it on the way; that is not the engine's doing.
            spans[f.action] = (span[1] - span[0]) / SR * 1000.0 - max(f.drift_ms, 0.0) if span else 0.0
            centroids[f.action] = da.spectral_centroid(seg)

    def window(output, t_from, t_to):
        rec, t0 = run.recordings[output], run.t0[output]
        return rec[max(0, int((t_from - t0) * SR)) : max(0, int((t_to - t0) * SR))]

    def peak(x):
        return float(np.abs(x).max()) if len(x) else float("nan")

    rev = next(f for f in found if f.action == "reverse" and f.output == "vmic")
    forward_corr = float("nan")
    if rev.start is not None:
        i = int((rev.start - run.t0["vmic"]) * SR)
        seg = vmic[i : i + rev.frames]
        fwd = expected_clip(run.clip, ACTIONS["play"])[: len(seg)]
        forward_corr = float(np.dot(seg, fwd) / max(np.linalg.norm(seg) * np.linalg.norm(fwd), 1e-12))
    # The sentence's sounding 0.1 s pieces found in the slot, in order: a step of a few ms that a
    # hiccup of the sound server left in what the engine captured still leaves the sentence there.
    speech_at, _ = da.find_clip(run.clip, run.speech, 0, len(run.clip) - len(run.speech))
    speech_blocks = da.block_offsets(run.clip, run.speech, speech_at) if speech_at is not None else []
    speech_found = sum(b[2] > 0.9 for b in speech_blocks) / max(len(speech_blocks), 1)
    before, stalled_before, on_mic_before = click_delays(run, run.clicks_at[0], 1.4)
    # Nothing follows the last clicks, so a passthrough that has fallen far behind still counts.
    after, stalled_after, on_mic_after = click_delays(run, run.clicks_at[1], 2.5)
    return Analysis(
        found=found,
        passthrough_start_ms=before,
        passthrough_ms=after,
        clicks_at_stalls=(stalled_before, stalled_after),
        clicks_on_mic=(on_mic_before, on_mic_after),
        freeze_ms=freeze_delays(run),
        spans_ms=spans,
        centroids=centroids,
        local_vmic_peak=peak(window("vmic", run.presses["local"], run.presses["stop"])),
        headset_peak_after_stop=peak(window("headset", run.presses["stop"] + 0.25, run.presses["stop"] + 0.75)),
        reversed_vs_forward=forward_corr,
        speech_in_slot=speech_found,
        lines=[line for _, line in run.lines],
    )


EXPECTED_LINES = [
    "[OK] Engine ready - dual stream active",
    f"Saved slot {SLOT}",
    f"Captured slot {SLOT}",
    *(ACTIONS[n].line for n in (*REPLAYS, "local", "stop")),
    "[ENGINE] Shutting down...",
    "[ENGINE] Shutdown complete",
]
PITCH_RATIO = {"pitch_down": 181428 / 144000, "pitch_up": 114292 / 144000}


def in_order(lines: list[str], wanted: list[str]) -> bool:
    it = iter(lines)
    return all(any(line == w for line in it) for w in wanted)


@dataclass(frozen=True)
class Check:
    """One thing a person would check by ear and eye, and where the plot shows it."""

    ok: bool
    text: str
    output: str | None = None  # the recording it is about
    spans: tuple[tuple[float, float], ...] = ()  # the stretches of time it is about (monotonic)
    label: str = ""  # a few words for the plot


def report_checks(run: DemoRun, res: Analysis) -> list[Check]:
    def replay_span(name: str) -> tuple[float, float]:
        f = res.get(name, "vmic")
        start = f.start if f is not None and f.start is not None else run.presses[name]
        return start, start + (f.frames / SR if f is not None else 1.0)

    capture = run.presses["capture"]
    checks = [
        Check(in_order(res.lines, EXPECTED_LINES), "the engine printed the expected lines, in order"),
        Check(not any(line.startswith("[ERROR]") for line in res.lines), "no [ERROR] line"),
        Check(res.speech_in_slot > 0.9, f"slot 1 holds the spoken sentence ({res.speech_in_slot:.0%} of it found)",
              "mic", ((capture - CAPTURE_FRAMES / SR, capture),), "slot 1 lacks the sentence"),
    ]
    for f in res.found:
        # The headset's figure can come out a little below zero: see HEADSET_NOTE.
        low = -f.press_error_ms - (20 if f.output == "headset" else 3)
        ok = f.heard_as_sent() and f.latency_ms is not None and low < f.latency_ms < 500 and f.blocks_found > 0.75
        start = f.start if f.start is not None else run.presses[f.action]
        checks.append(Check(ok, f"{f.action} heard on the {OUTPUT_NAMES[f.output]}: match {f.corr:.3f}, "
                                f"{f.blocks_found:.0%} of it found, {f.latency_text()} ms after the key",
                            f.output, ((start, start + f.frames / SR),),
                            f"{LABELS[f.action]} not heard as sent" if f.start is not None
                            else f"{LABELS[f.action]} not found"))
    normal = res.spans_ms.get("play") or float("nan")
    for name, ratio in PITCH_RATIO.items():
        got = res.spans_ms.get(name, float("nan")) / normal
        checks.append(Check(abs(got / ratio - 1) < 0.03,
                            f"{name} lasts {got:.3f} times the plain replay (expected {ratio:.3f})",
                            "vmic", (replay_span(name),), f"{LABELS[name]}: length {got:.3f}, not {ratio:.3f}"))
    stop = run.presses["stop"]
    first, last = run.clicks_at
    click_spans = tuple(span for span, heard, stalled, on_mic in (
                            ((first, first + 1.4), res.passthrough_start_ms, res.clicks_at_stalls[0], res.clicks_on_mic[0]),
                            ((last, last + 2.5), res.passthrough_ms, res.clicks_at_stalls[1], res.clicks_on_mic[1]))
                        if len(heard) + stalled != on_mic or on_mic < CLICKS - 1)
    checks += [
        Check(res.reversed_vs_forward < 0.5,
              f"the reversed replay does not match the forward clip (match {res.reversed_vs_forward:.3f})",
              "vmic", (replay_span("reverse"),), "reverse plays forward"),
        Check(res.local_vmic_peak < SILENCE * 3,
              f"the local preview stays off the virtual microphone (peak {res.local_vmic_peak:.4f})",
              "vmic", ((run.presses["local"], stop),), "local preview heard here"),
        Check(res.headset_peak_after_stop < SILENCE * 3,
              f"the stop key silences the headset preview (peak {res.headset_peak_after_stop:.4f})",
              "headset", ((stop + 0.25, stop + 0.75),), "still sounding after stop"),
        Check(not click_spans,
              f"every click reached the virtual microphone through the passthrough "
              f"({len(res.passthrough_start_ms)} + {len(res.passthrough_ms)} of {sum(res.clicks_on_mic)}"
              + (f" that reached the microphone, of {2 * CLICKS} sent" if sum(res.clicks_on_mic) != 2 * CLICKS else "")
              + (f", {sum(res.clicks_at_stalls)} left out: they came as the machine stood still"
                 if sum(res.clicks_at_stalls) else "") + ")",
              "vmic", click_spans, "clicks missing"),
        Check(bool(res.passthrough_ms) and np.median(res.passthrough_ms) <= 2 * PASSTHROUGH_TARGET_MS
              and max(res.passthrough_start_ms + res.passthrough_ms) <= MAX_CLICK_MS,
              f"the passthrough holds its delay: median "
              f"{ms(np.median(res.passthrough_ms) if res.passthrough_ms else None)} ms after the replays "
              f"(at most {2 * PASSTHROUGH_TARGET_MS:.0f}), no click above {MAX_CLICK_MS:.0f} ms",
              "vmic", ((first, first + 1.4), (last, last + 2.5)), "passthrough late"),
        Check(any(t >= 0.5 for t, _ in res.freeze_ms)
              and all(d is not None and d <= MAX_CLICK_MS for t, d in res.freeze_ms if t >= 0.5),
              f"after a {FREEZE_S} s freeze of the engine the delay comes back within 0.5 s: "
              + ", ".join("lost" if d is None else f"{d:.0f}" for _, d in res.freeze_ms) + " ms",
              "vmic", (run.freeze,), "delay not recovered after the freeze"),
    ]
    return checks


# --- the report ------------------------------------------------------------------------------------

LABELS = {"play": "play", "pitch_down": "pitch -4", "pitch_up": "pitch +4", "reverse": "reverse",
          "local": "local", "capture": "capture", "stop": "stop"}
OUTPUT_NAMES = {"vmic": "virtual microphone", "headset": "headset", "mic": "microphone"}
COLORS = {"play": "tab:blue", "pitch_down": "tab:purple", "pitch_up": "tab:orange", "reverse": "tab:green",
          "local": "tab:cyan"}


def import_pyplot(cache: Path):
    """matplotlib's pyplot; a first import keeps its font cache (and that of fc-list, which it runs)
    in cache instead of the user's home."""
    if "matplotlib.pyplot" in sys.modules:
        return sys.modules["matplotlib.pyplot"]
    saved = {k: os.environ.get(k) for k in ("MPLCONFIGDIR", "XDG_CACHE_HOME")}
    os.environ.setdefault("MPLCONFIGDIR", str(cache / "matplotlib"))
    os.environ["XDG_CACHE_HOME"] = str(cache)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return plt


def plot(run: DemoRun, res: Analysis, checks: list[Check], path: Path, cache: Path) -> bool:
    """The three recordings on one time line, with the key presses, each replay found in them,
    and in red what went wrong: failed checks, dropouts."""
    try:
        plt = import_pyplot(cache)
    except ImportError:
        return False
    ref = run.clicks_at[0] - 0.3
    end = run.clicks_at[1] + 1.2
    panels = [("mic", "microphone: what the engine hears (test clicks, the spoken sentence, test clicks)"),
              ("vmic", "virtual microphone: what the game hears (the microphone passed through, and the replays)"),
              ("headset", "headset: what the user hears (the replays and the local preview)")]
    failed = [c for c in checks if not c.ok]
    fig, axes = plt.subplots(len(panels), 1, figsize=(15, 9), sharex=True)
    for ax, (name, title) in zip(axes, panels):
        x = run.recordings[name]
        t = run.t0[name] + np.arange(len(x)) / SR - ref
        keep = (t >= 0) & (t <= end - ref)
        x, t = x[keep], t[keep]
        step = SR // 200  # min and max per 5 ms: every click and peak stays visible
        n = len(x) // step * step
        blocks = x[:n].reshape(-1, step)
        ax.fill_between(t[:n:step], blocks.min(axis=1), blocks.max(axis=1), color="0.2", linewidth=0)
        ax.set_ylim(-1.05, 1.05)
        ax.set_ylabel("amplitude")
        ax.set_title(title, loc="left", fontsize=10)
        for f in res.found:
            if f.output == name and f.start is not None:
                s = f.start - ref
                e = (run.presses["stop"] - ref) if f.action == "local" else s + f.frames / SR
                ax.axvspan(s, e, color=COLORS[f.action], alpha=0.15)
                # The headset's onsets are lower bounds, not delays (HEADSET_NOTE).
                ax.text(s + 0.05, 0.93, f"{LABELS[f.action]}\n{'≥ ' if f.lower_bound else ''}{f.latency_ms:+.0f} ms",
                        fontsize=8, color=COLORS[f.action], va="top")
            if f.output == name:
                for k, at in enumerate(f.dropouts_at):
                    ax.axvline(at - ref, color="red", linewidth=1.5)
                    if k == 0:
                        ax.text(at - ref + 0.03, -0.95, f"{f.dropouts} dropout{'s' if f.dropouts > 1 else ''}, "
                                f"+{f.drift_ms:.0f} ms", fontsize=8, color="red", va="bottom")
        for c in failed:
            if c.output != name:
                continue
            for s, e in c.spans:
                ax.axvspan(s - ref, e - ref, color="red", alpha=0.25)
                ax.text(s - ref + 0.03, -0.55, f"FAILED: {c.label}", fontsize=8, color="red", va="bottom",
                        fontweight="bold")
        for k, (action, tp) in enumerate(run.presses.items()):
            ax.axvline(tp - ref, color="tab:red" if action == "stop" else "k", linestyle="--", linewidth=0.8)
            if name == "mic":
                ax.text(tp - ref + 0.05, 0.93 - 0.2 * (k % 2), f"key: {LABELS[action]}", fontsize=8, va="top")
    axes[-1].set_xlabel("seconds.  Dashed lines: key presses.  Shaded: the replayed clip, found in the recording "
                        "by correlation, with its delay after the key press (headset: ≥, a lower bound).  "
                        "Red: failed checks and dropouts.")
    verdict = f"{len(checks) - len(failed)} of {len(checks)} checks passed"
    fig.suptitle("Wendrel headless demo: capture into slot 1, then play, pitch -4, pitch +4, reverse, "
                 f"local preview, stop.  {verdict}", fontsize=12, color="red" if failed else "black")
    unplaced = [c.text for c in failed if c.output is None or not c.spans]
    if unplaced:
        fig.text(0.01, 0.005, "FAILED: " + "; ".join(unplaced), fontsize=9, color="red", va="bottom")
    fig.tight_layout(rect=(0, 0.02 if unplaced else 0, 1, 1))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


HEADSET_NOTE = """The headset figures are lower bounds. A recording of a sink's monitor misses
the first few milliseconds of every stream newly started on that sink (the sound server mixes a
new stream into sound it has already passed to the monitor); this happens with `paplay` as well.
The headset's device plays start a new stream each time, so its first frames never reach the
recording and the clip's start is placed from what follows. The virtual microphone gets the
replays mixed into the passthrough stream, which runs all the time, so its figures are exact."""


def ms(v) -> str:
    return "-" if v is None or v != v else f"{v:.1f}"


def stats(values: list[float]) -> str:
    return f"median {np.median(values):.1f} ms, worst {max(values):.1f} ms" if values else "none measured"


def stall_text(run: DemoRun) -> str:
    if not run.stall_watch:
        return ("Stalls of the machine: not timed (the watchers need real-time scheduling), so every "
                "dropout counts against the engine.")
    seen = ", ".join(f"{(b - a) * 1000:.0f} ms at {a - run.started:.2f} s" for a, b in run.stalls) or "none"
    return (f"Stalls of the whole machine, seen on two cores at once by real-time watchers: {seen}. A dropout "
            f"within a block of one, and a click on its way through the engine during one, are the machine's "
            f"and not held against the engine: the replay must still be found whole and in order.")


def stream_summary(sink_inputs: str) -> str:
    keep = ("Sink Input #", "Source Output #", "Sink:", "Source:", "Buffer Latency", "Sink Latency",
            "Source Latency", "application.name")
    return "\n".join(line.strip() for line in sink_inputs.splitlines() if line.strip().startswith(keep))


def write_report(run: DemoRun, res: Analysis, out: Path, progress, cache: Path) -> Path:
    out.mkdir(parents=True, exist_ok=True)
    for name in ("vmic", "headset", "mic"):
        da.write_wav(out / f"main_job_{OUTPUT_NAMES[name].replace(' ', '_')}.wav", run.recordings[name])
    da.write_wav(out / "main_job_slot1.wav", run.clip)
    checks = report_checks(run, res)
    has_plot = plot(run, res, checks, out / "main_job.png", cache)

    rows = []
    for name in (*REPLAYS, "local"):
        a = ACTIONS[name]
        cells = []
        for output in ("vmic", "headset"):
            f = res.get(name, output)
            cells.append("silent, as it should be" if f is None else
                         f"{f.latency_text()} | {f.corr:.3f}, {f.blocks_found:.0%}, {f.dropouts} ({f.drift_ms:.0f} ms)"
                         + (f", {f.at_stalls} at a stall" if f.at_stalls else ""))
        err = run.press_error.get(name, float("nan")) * 1000
        rows.append(f"| {name} | `{a.keys}` | `{a.line}` | {' | '.join(cells)} | ±{err:.1f} |")
    normal = res.spans_ms.get("play") or float("nan")
    lines = "\n".join(res.lines)
    md = f"""# Wendrel main job: headless demo

Run {datetime.datetime.now().isoformat(timespec="seconds")} on {platform.node()} ({platform.platform()}), with a
{SERVER_NAMES.get(os.environ.get("WENDREL_SOUND_SERVER", "pulseaudio"), "sound server")} (null sinks as virtual microphone, headset and test microphone) and a private Xvfb
display. The engine ran in `examples/host.py {" ".join(HOST_ARGS)}`;
the keys were pressed with xdotool on the X display, so they reached the engine through its X11
hotkey service. Result: {sum(c.ok for c in checks)} of {len(checks)} checks passed.

The test microphone said "{SENTENCE}" (espeak-ng); the capture key then saved the last {RECORD_LENGTH_S} s into
slot 1, and each replay key was pressed once the replay before it had played out.

{"![recordings](main_job.png)" if has_plot else "(no plot: matplotlib is not installed)"}

## Key press to sound

Each replay was found in the recordings by correlating them with the clip the engine should send:
slot 1 as saved, pitched with the same linear resampling or reversed, with 12 ms fades. The figure
is the time from the key press to the moment the clip's first frame reached a program recording
that output. Match: correlation of the clip's first {HEAD_S} s of sound at that place; the share of the
clip's sounding 0.1 s blocks found, in order; and the dropouts on the way, each a gap that delays
the rest of the clip (their number, and the total delay they added by the clip's end).

| action | keys | engine line | virtual mic (ms) | match | headset (ms) | match | press ± (ms) |
|---|---|---|---|---|---|---|---|
{chr(10).join(rows)}

{HEADSET_NOTE}

Passthrough, microphone to virtual microphone ({CLICKS} clicks each): before the first action
{stats(res.passthrough_start_ms)}; after the last action {stats(res.passthrough_ms)}.

Freeze and recover: the engine's process was frozen for {FREEZE_S} s (SIGSTOP, SIGCONT) while clicks
played into the microphone. Delay of each click by the time it reached the microphone, from the
freeze's end (clicks during the freeze are the backlog the engine drops when it catches up):

| from the freeze's end (s) | delay (ms) |
|---|---|
{chr(10).join(f"| {t:+.2f} | {'lost' if d is None else f'{d:.1f}'} |" for t, d in res.freeze_ms)}

Pitch: sounding length on the virtual microphone relative to the plain replay: pitch down
{res.spans_ms.get("pitch_down", float("nan")) / normal:.3f} (expected {PITCH_RATIO["pitch_down"]:.3f}), pitch up
{res.spans_ms.get("pitch_up", float("nan")) / normal:.3f} (expected {PITCH_RATIO["pitch_up"]:.3f}). Spectral centroid:
{res.centroids.get("pitch_down", float("nan")):.0f} Hz (down), {res.centroids.get("play", float("nan")):.0f} Hz (plain),
{res.centroids.get("pitch_up", float("nan")):.0f} Hz (up).

{stall_text(run)}

Clocks: key presses and recordings share the monotonic clock. xdotool reads the time just before
and just after sending each press (the ± column is half that interval; the press time is its
middle), and each recorder stamps every chunk it receives (about 3.5 ms of sound per chunk), so
a sample's arrival is known to within one chunk.

## Checks

{chr(10).join(f"- [{'x' if c.ok else ' '}] {c.text}" for c in checks)}

## The engine's lines

```
{lines}
```

## The engine's streams on the sound server, at the end

```
{stream_summary(run.sink_inputs)}
```

## Files

- `main_job.png`: the plot above
- `main_job_virtual_microphone.wav`, `main_job_headset.wav`, `main_job_microphone.wav`: the recordings (48 kHz, 16-bit)
- `main_job_slot1.wav`: the clip the engine saved into slot 1
"""
    path = out / "main_job.md"
    path.write_text(md, encoding="utf-8")
    progress(f"report written: {path}")
    return path


def run_demo(out: Path, progress=None, audio_backend: str = "") -> tuple[DemoRun, Analysis, Path]:
    """The whole demo: session, analysis and report into out. Returns what it measured.
    `audio_backend` is the engine's WENDREL_AUDIO_BACKEND; empty: the engine's own choice."""
    progress = progress or Progress()
    missing = missing_tools()
    if missing:
        raise DemoError("missing tools: " + ", ".join(missing))
    workdir = Path(tempfile.mkdtemp(prefix="wendrel-demo-"))
    cleanup = Cleanup()
    stopping = None
    try:
        run = run_session(workdir, progress, cleanup, audio_backend)
        # The servers stop while the recordings are analysed.
        stopping = threading.Thread(target=cleanup.run, name="demo-cleanup")
        stopping.start()
        progress("stopping the sound server and the display; analysing the recordings")
        res = analyse(run)
        report = write_report(run, res, out, progress, workdir / "cache")
    finally:
        try:
            if stopping is None:
                progress("cleaning up")
        finally:
            if stopping is not None:
                stopping.join()
            cleanup.run()  # what is left after a failure or Ctrl-C
            shutil.rmtree(workdir, ignore_errors=True)
    return run, res, report


def _interrupt(*_):
    raise KeyboardInterrupt


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=str(REPO / "reports"), help="folder for the report (default: reports/)")
    ap.add_argument("--audio-backend", choices=["pipewire", "auto", "portaudio"], default="",
                    help="the engine's audio backend (default: the engine's own choice)")
    args = ap.parse_args(argv)

    # SIGTERM ends the demo the way Ctrl-C does, through the cleanup of everything it started.
    signal.signal(signal.SIGTERM, _interrupt)
    progress = Progress()
    try:
        run, res, report = run_demo(Path(args.out), progress, args.audio_backend)
    except KeyboardInterrupt:
        progress("interrupted; everything it started has been stopped")
        return 130
    except (DemoError, subprocess.SubprocessError, OSError) as e:
        progress(f"demo failed: {e}")
        return 1
    print()
    for name in REPLAYS:
        f = res.get(name, "vmic")
        print(f"  {name:<10} key press -> virtual microphone {ms(f.latency_ms):>6} ms")
    print(f"  passthrough microphone -> virtual microphone: {stats(res.passthrough_start_ms)} (before), "
          f"{stats(res.passthrough_ms)} (after)")
    if run.stalls:
        print(f"  {stall_text(run)}")
    checks = report_checks(run, res)
    failed = [c.text for c in checks if not c.ok]
    print(f"  checks: {len(checks) - len(failed)} of {len(checks)} passed")
    for text in failed:
        print(f"  FAILED: {text}")
    print(f"\nreport: {report}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
