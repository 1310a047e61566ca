"""The private PipeWire of scripts/sound_server.sh (WENDREL_SOUND_SERVER=pipewire): what the tests
on PulseAudio find there too, a graph that native clients reach, and nothing left after `stop`,
also after the server was killed and started again."""

import os
import shutil
import signal
import subprocess
import threading
import time
import uuid
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "sound_server.sh"
DAEMONS = ("dbus", "pipewire", "wireplumber", "pulse")
TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-loopback", "pw-link", "pactl", "pacat", "parec")
RAW = ["--raw", "--format=float32le", "--rate=48000", "--channels=1"]

pytestmark = pytest.mark.skipif(not all(shutil.which(t) for t in TOOLS),
                                reason="needs " + ", ".join(TOOLS) + " (scripts/setup.sh installs them)")


def script(env: dict, what: str) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", str(SCRIPT), what], env=env, capture_output=True, text=True, timeout=60)


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/status").read_text().split("State:")[1].split()[0]
    except (FileNotFoundError, IndexError):
        return False
    return state not in ("Z", "X")


class Bed:
    def __init__(self, folder: Path):
        self.folder = folder
        # The caller's own server, if any, must not leak in: only the bed's variables.
        base = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "PIPEWIRE_", "WENDREL_SOUND"))}
        self.env = dict(base, WENDREL_SOUND_DIR=str(folder), WENDREL_SOUND_SERVER="pipewire")
        self.client = dict(self.env)

    def start(self):
        started = script(self.env, "start")
        assert started.returncode == 0, started.stderr
        for line in script(self.env, "env").stdout.splitlines():
            name, value = line.removeprefix("export ").split("=", 1)
            self.client[name] = value.strip("'")

    def pids(self) -> dict[str, int]:
        return {name: int((self.folder / f"{name}.pid").read_text()) for name in DAEMONS}

    def pactl(self, *args: str) -> str:
        return subprocess.run(["pactl", *args], env=self.client, check=True, capture_output=True, text=True,
                              timeout=10).stdout


@pytest.fixture
def bed():
    # Under the clone's build folder, not TMPDIR: the socket's path must stay short.
    b = Bed(REPO / "build" / f"pw-bed-{uuid.uuid4().hex[:8]}")
    b.start()
    yield b
    script(b.env, "stop")


def test_a_pulseaudio_client_finds_the_three_sinks_and_the_defaults(bed):
    info = bed.pactl("info")
    assert "on PipeWire" in info
    assert "Default Sink: wendrel_headset\n" in info and "Default Source: wendrel_mic_src.monitor\n" in info
    sinks = [line.split("\t")[1] for line in bed.pactl("list", "short", "sinks").splitlines()]
    assert sinks == ["wendrel_vmic", "wendrel_headset", "wendrel_mic_src"]
    assert "PIPEWIRE_RUNTIME_DIR" in bed.client and bed.client["WENDREL_SOUND_SERVER"] == "pipewire"


def test_a_native_client_links_the_test_microphone_to_the_virtual_microphone(bed):
    # pw-loopback, the reference the engine's own path is measured against, between the bed's nodes.
    loop = subprocess.Popen(["pw-loopback", "-C", "wendrel_mic_src", "-P", "wendrel_vmic", "-c", "1",
                             "--capture-props=stream.capture.sink=true"], env=bed.client,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # pipewire-pulse hands a recorder that names no latency its audio in 2 s fragments.
    rec = subprocess.Popen(["parec", "--device=wendrel_vmic.monitor", "--latency-msec=20", *RAW], env=bed.client,
                           stdout=subprocess.PIPE)
    chunks: list[bytes] = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(rec.stdout.fileno(), 1 << 16), b"")))
    reader.start()
    links = ""
    try:
        # The session manager links the loopback's two ends: on a busy machine that can take a while.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            links = subprocess.run(["pw-link", "--links"], env=bed.client, capture_output=True, text=True,
                                   timeout=10).stdout
            if "|-> input.pw-loopback" in links and "|-> wendrel_vmic:playback" in links:
                break
            time.sleep(0.05)
        t = np.arange(48000 * 2) / 48000
        tone = (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
        start = sum(map(len, chunks)) // 4
        subprocess.run(["pacat", "--playback", "--device=wendrel_mic_src", *RAW], input=tone.tobytes(),
                       env=bed.client, check=True, timeout=20)
        # The recorder may be handed what the monitor heard some time later: it is stopped only
        # once the tone's length and a little more have arrived.
        deadline = time.monotonic() + 10
        while sum(map(len, chunks)) // 4 < start + len(tone) + 48000 // 5 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        rec.terminate()
        rec.wait(timeout=10)
        reader.join(timeout=10)
        loop.terminate()
        loop.wait(timeout=10)
    raw = b"".join(chunks)
    heard = np.frombuffer(raw[: len(raw) // 4 * 4], np.float32)[start:]
    # The tone's share of each sounding 0.1 s window, whatever level the mixes give it. A cycle the
    # loopback's process missed (the host held its core) breaks a window or two; the tone is what
    # the typical window carries.
    windows = [heard[i : i + 4800] for i in range(0, len(heard) - 4800 + 1, 4800)]
    energy = np.array([float(np.dot(w, w)) for w in windows])
    sounding = [w for w, e in zip(windows, energy) if e > 0.1 * energy.max(initial=0)]
    near_440 = np.abs(np.fft.rfftfreq(4800, 1 / 48000) - 440) < 15
    shares = [float(p[near_440].sum() / p.sum()) for p in (np.abs(np.fft.rfft(w)) ** 2 for w in sounding)]
    assert len(sounding) >= 15 and np.median(shares) > 0.9, \
        f"the tone in {len(sounding)} windows of 0.1 s, its share {sorted(shares)[:5]}...: {len(heard)} frames, " \
        f"peak {np.abs(heard).max(initial=0):.3f}; the links:\n{links}"


def test_stop_ends_every_process_and_leaves_no_file(bed):
    pids = bed.pids()
    assert all(alive(pid) for pid in pids.values()), pids
    assert script(bed.env, "stop").returncode == 0
    assert not any(alive(pid) for pid in pids.values())
    assert not bed.folder.exists()


@pytest.mark.parametrize("killed", ["pulse", "pipewire", "wireplumber"])
def test_start_after_a_crash_brings_the_whole_server_back_and_stop_still_ends_all(bed, killed):
    before = bed.pids()
    os.kill(before[killed], signal.SIGKILL)
    deadline = time.monotonic() + 5
    while alive(before[killed]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert script(bed.env, "status").returncode != 0, "a server without one of its parts does not count as up"
    bed.start()
    assert not any(alive(pid) for pid in before.values()), "what was left of the old one is stopped"
    assert [line.split("\t")[1] for line in bed.pactl("list", "short", "sinks").splitlines()] == [
        "wendrel_vmic", "wendrel_headset", "wendrel_mic_src"]
    after = bed.pids()
    assert script(bed.env, "stop").returncode == 0
    assert not any(alive(pid) for pid in after.values())
    assert not bed.folder.exists()
