"""Sound helpers of the headless demo: recording a sink's monitor with a known clock, making test
audio, and finding a known clip in a recording. Also the numbered click train with which the
passthrough's test and benchmark follow every click from the microphone to the virtual one."""

import os
import shutil
import subprocess
import sys
import threading
import time
import wave
from pathlib import Path

import numpy as np

SAMPLE_RATE = 48_000
# The players and recorders stand for a microphone's hardware and for a game that listens: a busy
# machine must not starve them, or the measurements blame the engine for their lateness. They run
# real-time where the caller may (root, an rtprio limit), below the engine's audio threads (4) and
# the sound server (5); elsewhere as they are.
TEST_BED_PRIORITY = 3


def may_use_realtime() -> bool:
    import resource

    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= TEST_BED_PRIORITY


def realtime_command(argv: list[str]) -> list[str]:
    """`argv` run real-time where the caller may."""
    return ["chrt", "--fifo", str(TEST_BED_PRIORITY), *argv] if may_use_realtime() else argv


def realtime_thread() -> None:
    """Makes the calling thread real-time where the caller may (on Linux 0 is the calling thread)."""
    if may_use_realtime():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(TEST_BED_PRIORITY))
        except OSError:
            pass
FADE_FRAMES = SAMPLE_RATE * 12 // 1000


class Recorder:
    """Records one PulseAudio source (mono float32, 48 kHz) through parec.

    Clock: each read from the pipe is stamped with time.monotonic(), the clock of the key presses
    too. From timeline(), available_at() tells when a sample reached this reader, which is when a
    program listening to the source could first have heard it (parec asks for 5 ms chunks). For
    drawing, t0
    places sample 0 at the earliest (arrival time - samples so far / rate) over the recording."""

    def __init__(self, name: str, source: str, env: dict, channels: int = 1, channel_map: str | None = None):
        self.name = name
        self.source = source
        self.channels = channels
        self._chunks: list[bytes] = []
        self._nbytes = 0
        self._t0 = float("inf")
        self._arrivals: list[float] = []
        self._ends: list[int] = []  # samples received up to and including each chunk
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(
            realtime_command(["parec", f"--device={source}", "--raw", "--format=float32le", f"--channels={channels}",
                              f"--rate={SAMPLE_RATE}", "--latency-msec=5"]
                             + ([f"--channel-map={channel_map}"] if channel_map else [])),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env,
            start_new_session=True,  # stopped by the demo, not by Ctrl-C in its terminal
        )
        self._reader = threading.Thread(target=self._read, name=f"rec-{name}", daemon=True)
        self._reader.start()

    def _read(self):
        realtime_thread()  # it stamps each chunk's arrival
        fd = self._proc.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 16)
            now = time.monotonic()
            if not data:
                return
            with self._lock:
                self._chunks.append(data)
                self._nbytes += len(data)
                frames = self._nbytes // (4 * self.channels)
                self._arrivals.append(now)
                self._ends.append(frames)
                self._t0 = min(self._t0, now - frames / SAMPLE_RATE)

    @property
    def t0(self) -> float:
        """Monotonic time of sample 0."""
        with self._lock:
            return self._t0

    def timeline(self) -> tuple[np.ndarray, np.ndarray]:
        """Arrival time of each chunk, and the samples received up to and including it."""
        with self._lock:
            return np.array(self._arrivals), np.array(self._ends)

    def samples(self) -> np.ndarray:
        """Mono: one sample a frame; more channels: frames x channels."""
        frame = 4 * self.channels
        with self._lock:
            raw = b"".join(self._chunks)
        x = np.frombuffer(raw[: len(raw) // frame * frame], dtype="<f4").astype(np.float32)
        return x if self.channels == 1 else x.reshape(-1, self.channels)

    def frames(self) -> int:
        with self._lock:
            return self._nbytes // (4 * self.channels)

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._reader.join(timeout=3)


class _Channel:
    """One channel of a recorder of several, on that recorder's clock."""

    def __init__(self, name: str, recorder: Recorder, channel: int):
        self.name = name
        self._recorder = recorder
        self._channel = channel

    @property
    def t0(self) -> float:
        return self._recorder.t0

    def timeline(self) -> tuple[np.ndarray, np.ndarray]:
        return self._recorder.timeline()

    def samples(self) -> np.ndarray:
        return np.ascontiguousarray(self._recorder.samples()[:, self._channel])

    def frames(self) -> int:
        return self._recorder.frames()

    def stop(self):
        self._recorder.stop()


class Monitors:
    """What some sinks play, recorded: one recording per sink (`parts`, in the order given).

    On PipeWire (PIPEWIRE_REMOTE set, as the PipeWire bed exports it) they are recorded by one
    stream: a null sink of one channel per sink, whose inputs the graph feeds from each sink's
    monitor in the same cycle, and one recorder of its monitor. A recording client that misses a
    cycle of the graph (as any client does while the machine holds its thread) then misses it on
    every channel alike, so the timing between the recordings holds; with a recorder per sink each
    loses cycles of its own, and every such loss looked like a change of the delay between them.
    Elsewhere one recorder per sink. `names` names the recordings (default: the sinks' names)."""

    def __init__(self, sinks: list[str], env: dict, names: list[str] | None = None):
        self._env = env
        self._module = None
        self._recorder = None
        names = names or sinks
        if env.get("PIPEWIRE_REMOTE") and shutil.which("pw-link"):
            self._record_together(sinks, names)
        else:
            self.parts = [Recorder(name, f"{sink}.monitor", env) for sink, name in zip(sinks, names)]

    def _run(self, *args: str) -> str:
        return subprocess.run(args, env=self._env, check=True, capture_output=True, text=True, timeout=5).stdout

    def _record_together(self, sinks: list[str], names: list[str]):
        probe = f"wendrel_monitors_{os.getpid()}"
        channels = ",".join(f"aux{i}" for i in range(len(sinks)))
        self._module = self._run("pactl", "load-module", "module-null-sink", f"sink_name={probe}",
                                 f"channels={len(sinks)}", f"channel_map={channels}",
                                 f"sink_properties=device.description={probe}").strip()
        try:
            inputs = [f"{probe}:playback_AUX{i}" for i in range(len(sinks))]
            deadline = time.monotonic() + 3.0
            while True:
                outputs = self._run("pw-link", "-o").split()
                known = set(self._run("pw-link", "-i").split())
                # A sink's monitor ports, or a source's own (a virtual source is recorded as it is).
                monitors = [next((p for p in outputs if p.startswith((f"{sink}:monitor_", f"{sink}:capture_"))), None)
                            for sink in sinks]
                if all(monitors) and all(i in known for i in inputs):
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"PipeWire shows no ports for {probe} or one of {sinks}")
                time.sleep(0.05)
            for monitor, to in zip(monitors, inputs):
                self._run("pw-link", monitor, to)
            # The same positions as the sink's, or the server would mix its channels into others.
            self._recorder = Recorder(probe, f"{probe}.monitor", self._env, channels=len(sinks), channel_map=channels)
            self.parts = [_Channel(name, self._recorder, i) for i, name in enumerate(names)]
        except BaseException:
            self._unload()
            raise

    def _unload(self):
        if self._module is not None:
            subprocess.run(["pactl", "unload-module", self._module], env=self._env, capture_output=True, timeout=5)
            self._module = None

    def stop(self):
        if self._recorder is not None:
            self._recorder.stop()
        else:
            for part in self.parts:
                part.stop()
        self._unload()


# Above every other real-time thread here: the test bed's (3), the engine's (4), PulseAudio's (5)
# and PipeWire's data threads (88). A watcher below one of them would time that thread's work.
STALL_WATCH_PRIORITY = 90
# A stall shorter than this fits in what the engine's output streams hold ahead.
STALL_MS = 8.0
_STALL_WATCHER = """
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[1])})
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(int(sys.argv[2])))
except OSError as e:
    print("unavailable", e, flush=True)
    sys.exit(0)
print("ready", flush=True)
while True:
    before = time.monotonic()
    time.sleep(0.002)
    late = time.monotonic() - before - 0.002
    if late * 1000 >= float(sys.argv[3]):
        print(before, late, flush=True)
"""


class StallWatch:
    """Times the moments at which the whole machine stood still.

    Virtual machines stop now and then for tens of milliseconds, every core at once: a real-time
    thread then wakes as late as any other. Meanwhile the sound server, the engine and the recorders
    stand still alike, and on waking the null sinks play silence for what their clients had not yet
    handed over: a dropout on every output at once, which says nothing of the engine. Two watchers,
    real-time processes above all the others and bound to two different cores, wake every 2 ms; a
    wake-up both of them missed by STALL_MS or more at the same time is such a stall.

    Without the right to real-time scheduling the watchers would time the load rather than the
    machine: `available` is then False and no stall is ever reported."""

    def __init__(self):
        cores = sorted(os.sched_getaffinity(0))
        self._lock = threading.Lock()
        self._late: list[list[tuple[float, float]]] = [[], []]
        self._procs, self._readers = [], []
        self.available = len(cores) >= 2
        ready = []
        for k, core in enumerate((cores[0], cores[-1]) if self.available else ()):
            proc = subprocess.Popen([sys.executable, "-c", _STALL_WATCHER, str(core), str(STALL_WATCH_PRIORITY),
                                     str(STALL_MS)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, text=True)
            self._procs.append(proc)
            ready.append(proc.stdout.readline().startswith("ready"))
            reader = threading.Thread(target=self._read, args=(proc, self._late[k]), daemon=True)
            reader.start()
            self._readers.append(reader)
        self.available = self.available and all(ready)

    def _read(self, proc: subprocess.Popen, late: list[tuple[float, float]]):
        for line in proc.stdout:
            before, seconds = map(float, line.split())
            with self._lock:
                late.append((before, before + 0.002 + seconds))

    def stalls(self, since: float = 0.0) -> list[tuple[float, float]]:
        """Each stall seen so far that ended after `since`: (from, to) on time.monotonic()'s clock."""
        if not self.available:
            return []
        with self._lock:
            a = [(a0, a1) for a0, a1 in self._late[0] if a1 > since]
            b = [(b0, b1) for b0, b1 in self._late[1] if b1 > since]
        return [(min(a0, b0), max(a1, b1)) for a0, a1 in a for b0, b1 in b if a0 < b1 and b0 < a1]

    def stop(self):
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for reader in self._readers:
            reader.join(timeout=3)


def stall_near(stalls: list[tuple[float, float]], t_from: float, t_to: float) -> tuple[float, float] | None:
    """The first of the stalls that overlaps t_from..t_to, or None."""
    return next(((a, b) for a, b in stalls if a < t_to and t_from < b), None)


def available_at(timeline: tuple[np.ndarray, np.ndarray], i: int) -> float:
    """When sample i of a recording reached the recorder."""
    arrivals, ends = timeline
    k = int(np.searchsorted(ends, i, side="right"))
    return float(arrivals[k]) if k < len(arrivals) else float("nan")


def read_wav(path: Path) -> np.ndarray:
    """A 16-bit mono WAV as float32 in -1 ... 1."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise ValueError(f"{path}: expected 16-bit mono")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        rate = w.getframerate()
    x = data.astype(np.float32) / 32768.0
    return x if rate == SAMPLE_RATE else resample(x, int(len(x) * SAMPLE_RATE / rate))


def write_wav(path: Path, x: np.ndarray):
    pcm = np.clip(np.round(np.asarray(x, dtype=np.float64) * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(pcm.tobytes())


def resample(x: np.ndarray, new_len: int) -> np.ndarray:
    """Linear resampling onto new_len evenly spaced positions, both ends kept."""
    new_len = max(int(new_len), 1)
    if new_len == 1:
        return x[:1].astype(np.float32)
    pos = np.linspace(0.0, len(x) - 1, new_len)
    return np.interp(pos, np.arange(len(x)), x.astype(np.float64)).astype(np.float32)


def pitched(x: np.ndarray, semitones: int) -> np.ndarray:
    """The clip a pitch play sends: the sample sequence made shorter (higher) or longer (lower)."""
    if semitones == 0:
        return x
    return resample(x, int(len(x) / 2.0 ** (semitones / 12.0)))


def faded(x: np.ndarray) -> np.ndarray:
    """The 12 ms linear ramps every replay gets on both ends."""
    k = FADE_FRAMES
    if 2 * k >= len(x):
        return x
    ramp = (np.arange(k, dtype=np.float64) / (k - 1)).astype(np.float32)
    y = x.astype(np.float32).copy()
    y[:k] *= ramp
    y[-k:] *= ramp[::-1]
    return y


def speech(text: str, workdir: Path, words_per_minute: int = 150) -> np.ndarray:
    """espeak-ng's voice saying text, at 48 kHz, with its trailing silence cut to 50 ms."""
    raw = workdir / "speech_espeak.wav"
    subprocess.run(["espeak-ng", "-s", str(words_per_minute), "-w", str(raw), text], check=True, capture_output=True)
    x = read_wav(raw)
    loud = np.flatnonzero(np.abs(x) > 0.02)
    end = min(len(x), (loud[-1] if len(loud) else len(x)) + SAMPLE_RATE // 20)
    return (0.8 * x[:end] / max(np.abs(x).max(), 1e-6)).astype(np.float32)


def clicks(count: int, spacing_s: float) -> np.ndarray:
    """Short rectangular clicks (1 ms, amplitude 0.8) after 50 ms of silence, spacing_s apart."""
    x = np.zeros(int(SAMPLE_RATE * (0.1 + count * spacing_s)), dtype=np.float32)
    for i in range(count):
        start = int(SAMPLE_RATE * (0.05 + i * spacing_s))
        x[start : start + SAMPLE_RATE // 1000] = 0.8
    return x


def find_clip(recording: np.ndarray, clip: np.ndarray, first: int, last: int):
    """Where clip starts in recording, searched over start indices first ... last.

    Returns (start index, normalized correlation at that start, in -1 ... 1)."""
    first = max(0, first)
    last = min(last, len(recording) - len(clip))
    if last < first or len(clip) == 0:
        return None, 0.0
    seg = recording[first : last + len(clip)].astype(np.float64)
    c = clip.astype(np.float64)
    n = 1 << int(np.ceil(np.log2(len(seg) + len(c))))
    num = np.fft.irfft(np.fft.rfft(seg, n) * np.conj(np.fft.rfft(c, n)), n)[: last - first + 1]
    energy = np.concatenate(([0.0], np.cumsum(seg * seg)))
    window = energy[len(c) : len(c) + last - first + 1] - energy[: last - first + 1]
    den = np.sqrt(np.maximum(window, 1e-20)) * np.linalg.norm(c)
    corr = num / den
    # A window of near silence gives a meaningless ratio; only windows with real signal count.
    corr[window < 1e-6 * max(float(np.dot(c, c)), 1e-12)] = 0.0
    best = int(np.argmax(corr))
    return first + best, float(corr[best])


def envelope(x: np.ndarray, window_s: float = 0.01) -> np.ndarray:
    n = max(1, int(SAMPLE_RATE * window_s))
    return np.sqrt(np.convolve(x.astype(np.float64) ** 2, np.ones(n) / n, mode="same"))


def active_span(x: np.ndarray, threshold: float):
    """First and last index where the envelope exceeds threshold, or None."""
    idx = np.flatnonzero(envelope(x) > threshold)
    return (int(idx[0]), int(idx[-1])) if len(idx) else None


def onsets(x: np.ndarray, threshold: float, min_gap_s: float = 0.05) -> list[int]:
    """Indices where |x| first rises above threshold, at least min_gap_s after the previous one."""
    above = np.flatnonzero(np.abs(x) > threshold)
    out: list[int] = []
    for i in above:
        if not out or i - out[-1] > min_gap_s * SAMPLE_RATE:
            out.append(int(i))
    return out


# The numbered click train: a click every 0.1 s, click k CLICK_WIDTH0 + CLICK_WIDTH_STEP * (k % CLICK_CODES)
# frames long (1 ... 2.75 ms), so that a click heard again is told from its neighbours even when
# some are lost on the way. The number is in the click's length, not its level: sound servers mix
# channels differently (a mono recording of a stereo sink is 3 dB hotter on PipeWire than on
# PulseAudio), and a level would read as another number on the other server.
CLICK_SPACING = SAMPLE_RATE // 10
CLICK_CODES = 8
CLICK_LEVEL = 0.5
CLICK_WIDTH0, CLICK_WIDTH_STEP = SAMPLE_RATE // 1000, SAMPLE_RATE // 4000
# The longest click: what a caller blanks out to take a click away.
CLICK_FRAMES = CLICK_WIDTH0 + CLICK_WIDTH_STEP * (CLICK_CODES - 1)
# A rise over two samples that only a click's edge makes: well under the click at the lowest level
# a server gives it, far over what any tone of the tests moves in two samples.
CLICK_EDGE = 0.15


def click_train(seconds: float) -> np.ndarray:
    x = np.zeros(int(seconds * SAMPLE_RATE), np.float32)
    for k in range(len(x) // CLICK_SPACING - 1):
        start = k * CLICK_SPACING + SAMPLE_RATE // 100
        x[start : start + CLICK_WIDTH0 + CLICK_WIDTH_STEP * (k % CLICK_CODES)] = CLICK_LEVEL
    return x


def feed_mic(x: np.ndarray, env: dict) -> tuple[subprocess.Popen, threading.Thread]:
    """Plays mono float32 audio into the test microphone's sink at a player's usual 30 ms, from a
    thread of its own: the player, and the thread that feeds it (done when all is written)."""
    player = subprocess.Popen(realtime_command(["pacat", "--playback", "--raw", "--format=float32le", "--channels=1",
                                                f"--rate={SAMPLE_RATE}", "--latency-msec=30",
                                                "--device=wendrel_mic_src"]),
                              stdin=subprocess.PIPE, env=env)
    stdin = player.stdin
    assert stdin is not None

    def feed():
        realtime_thread()  # the pipe holds a third of a second; the player must not run dry
        stdin.write(x.tobytes())
        stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    return player, feeder


def clicks_in(x: np.ndarray) -> list[tuple[int, int]]:
    """(sample index, code) of each click of a click train in a recording, found by its edges: a
    click rises and falls within a sample or two, which neither a tone mixed in (a replayed clip,
    say) nor the level the server gives the click changes. The code is the click's length from its
    steepest rise to its steepest fall."""
    x = np.asarray(x, np.float64)
    out: list[tuple[int, int]] = []
    last = None
    for r in np.flatnonzero(x[2:] - x[:-2] > CLICK_EDGE):
        if last is not None and r - last <= 0.03 * SAMPLE_RATE:
            continue
        last = r
        if r < 4 or r + CLICK_FRAMES + 16 > len(x):
            continue
        d = np.diff(x[r - 4 : r + CLICK_FRAMES + 16])
        rise = int(np.argmax(d[:12]))
        high = rise + CLICK_WIDTH0 // 2  # every click is high at least this long
        fall = high + int(np.argmin(d[high:]))
        out.append((int(r) - 3 + rise, round((fall - rise - CLICK_WIDTH0) / CLICK_WIDTH_STEP) % CLICK_CODES))
    return out


def click_pairs(sent: np.ndarray, sent_time, heard: np.ndarray, heard_time) -> list[tuple[int, int | None]]:
    """Each click of a click train in `sent` (its sample index) and the same click in `heard` (its
    sample index, None when it never arrived). A click counts as heard when one of the same code
    arrives between 5 ms before and 0.6 s after it, each heard click matched once; a lost click
    therefore never passes its neighbour off as its own. sent_time and heard_time give a sample
    index's time, both on one clock."""
    found = clicks_in(heard)
    used: set[int] = set()
    out: list[tuple[int, int | None]] = []
    for i, code in clicks_in(sent):
        t = sent_time(i)
        match = next((k for k, (j, c) in enumerate(found)
                      if k not in used and c == code and t - 0.005 < heard_time(j) < t + 0.6), None)
        if match is not None:
            used.add(match)
        out.append((i, None if match is None else found[match][0]))
    return out


def click_delays(sent: Recorder, heard: Recorder) -> list[tuple[float, float | None]]:
    """Each click of a click train recorded on `sent`: its monotonic time, and how much later in ms
    it reached `heard` (None when it never did), matched as click_pairs does."""
    def sent_time(i: int) -> float:
        return sent.t0 + i / SAMPLE_RATE

    def heard_time(j: int) -> float:
        return heard.t0 + j / SAMPLE_RATE

    return [(sent_time(i), None if j is None else (heard_time(j) - sent_time(i)) * 1000.0)
            for i, j in click_pairs(sent.samples(), sent_time, heard.samples(), heard_time)]


def spectral_centroid(x: np.ndarray) -> float:
    spec = np.abs(np.fft.rfft(x.astype(np.float64)))
    freqs = np.fft.rfftfreq(len(x), 1.0 / SAMPLE_RATE)
    return float((spec * freqs).sum() / max(spec.sum(), 1e-12))


def block_offsets(recording: np.ndarray, clip: np.ndarray, start: int, block_s: float = 0.1, search_s: float = 0.03):
    """Follows clip through recording from start, block by block (only blocks with sound in them).

    Returns (block position in clip, offset from start + position in samples, match) per block.
    Each block is looked for near where the one before it was found, so gaps on the way (a
    dropout delays everything after it) show as steps in the offsets instead of losing the clip."""
    block, search = int(block_s * SAMPLE_RATE), int(search_s * SAMPLE_RATE)
    loud = 0.05 * float(np.abs(clip).max()) if len(clip) else 0.0
    out, offset = [], 0
    for b in range(0, len(clip) - block + 1, block):
        c = clip[b : b + block]
        if np.abs(c).max() < loud:
            continue
        at = start + b + offset
        j, corr = find_clip(recording, c, at - search, at + search)
        if j is not None and corr < 0.9:
            # A longer gap: look further on, since a gap only ever delays what follows it.
            j_far, corr_far = find_clip(recording, c, at - search, at + 20 * search)
            if j_far is not None and corr_far > corr:
                j, corr = j_far, corr_far
        if j is None:
            continue
        if corr > 0.9:
            offset = j - (start + b)
        out.append((b, j - (start + b), corr))
    return out
