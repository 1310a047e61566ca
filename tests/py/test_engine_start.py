"""Engine start on the private sound server: the three outcomes of init_engine, a start before the
configuration, and a whole cycle driven by real keys on a virtual X display."""

import json
import os
import shutil

import numpy as np
import pytest

needs_sound_server = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)
PORTAUDIO = {"WENDREL_AUDIO_BACKEND": "portaudio"}
SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]

DEVICES = """
import json
devices = {d["name"]: d["index"] for d in m.list_devices()}
VMIC, HEAD, MIC, FEED = (devices[n] for n in ("wendrel_vmic", "wendrel_headset", "wendrel_mic", "wendrel_mic_feed"))
def report(**values):
    print("RESULT " + json.dumps(values))
"""


def result(run):
    [line] = [line for line in run.lines if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT "))


def engine_lines(run):
    return [line for line in run.lines if not line.startswith("RESULT ")]


def config(appdata, **settings):
    folder = appdata / "Wendrel"
    folder.mkdir(exist_ok=True)
    (folder / "config.json").write_text(json.dumps(settings))


@needs_sound_server
def test_dual_stream_start(run_engine):
    r = run_engine(
        DEVICES
        + """
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
report(capture=m._capture_stream.active, passthrough=m._passthrough_stream.active,
       vmic=m.vmic_out_idx == VMIC, head=m.head_out_idx == HEAD, bound=len(m._hotkey_handlers))
m.shutdown_engine()
report(streams=[m._capture_stream, m._passthrough_stream])
""",
        env=PORTAUDIO,
    )
    assert r.returncode == 0, r.stderr
    warn = "[WARN] Failed to load hotkeys, using defaults: No module named 'hotkey_config'"
    assert engine_lines(r) == [warn, "[OK] Capture stream created", "[OK] Passthrough enabled", "Loaded 0 slot(s)",
                               warn, "[OK] Engine ready - dual stream active"] + SHUTDOWN * 2
    running, stopped = [json.loads(line.removeprefix("RESULT ")) for line in r.lines if line.startswith("RESULT ")]
    # reload_config and init_engine each bind every hotkey: 61 texts twice.
    assert running == {"capture": True, "passthrough": True, "vmic": True, "head": True, "bound": 122}
    assert stopped == {"streams": [None, None]}


@needs_sound_server
@pytest.mark.parametrize("backend", ["", "auto", "portaudio"])
def test_the_streams_are_pipewires_own_only_where_asked_and_pipewire_serves(run_engine, backend):
    r = run_engine(
        DEVICES
        + """
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
import time
for _ in range(100):
    threads = {name: t for name, t in m.stats()["threads"].items() if name.startswith("passthrough")}
    if threads and all(t["priority"] != "unknown" for t in threads.values()):
        break
    time.sleep(0.05)
report(threads=threads)
m.shutdown_engine()
""",
        env={"WENDREL_AUDIO_BACKEND": backend},
    )
    assert r.returncode == 0, r.stderr
    native = backend != "portaudio" and os.environ.get("WENDREL_SOUND_SERVER") == "pipewire"
    threads = result(r)["threads"]
    assert threads and all(("PipeWire's data thread" in t["detail"]) == native for t in threads.values()), threads


@needs_sound_server
def test_start_with_indices_found_by_another_process(run_engine):
    """The GUI may list the devices in a process of its own: init_engine is then the first call
    that reaches the device layer."""
    listing = run_engine(DEVICES + "report(vmic=VMIC, head=HEAD, mic=MIC)", env=PORTAUDIO)
    assert listing.returncode == 0, listing.stderr
    found = result(listing)
    r = run_engine(
        f"""
m.reload_config()
m.init_engine({found["vmic"]}, {found["head"]}, {found["mic"]})
print("active", m._capture_stream.active, m._passthrough_stream.active)
m.shutdown_engine()
""",
        env=PORTAUDIO,
    )
    assert r.returncode == 0, r.stderr
    assert "[OK] Engine ready - dual stream active" in r.lines, r.stdout
    assert "active True True" in r.lines, r.stdout


@needs_sound_server
def test_capture_only_when_passthrough_is_disabled(run_engine, appdata):
    config(appdata, mic_passthrough=False)
    r = run_engine(
        DEVICES + "m.reload_config(); m.init_engine(VMIC, HEAD, MIC); report(p=m._passthrough_stream, c=m._capture_stream.active)",
        env=PORTAUDIO,
    )
    assert r.returncode == 0, r.stderr
    assert "[INFO] Passthrough disabled" in r.lines
    assert engine_lines(r)[-3] == "[OK] Engine ready - capture only"
    assert result(r) == {"p": None, "c": True}


@needs_sound_server
def test_not_ready_when_the_capture_device_cannot_open(run_engine):
    r = run_engine(
        DEVICES
        + """
m.reload_config()
m.init_engine(VMIC, HEAD, MIC, capture_idx=HEAD)  # an output-only device
clip = m.grab_last(3.0)
report(c=m._capture_stream, p=m._passthrough_stream.active, shape=list(clip.shape), silent=bool((clip == 0).all()),
       bound=len(m._hotkey_handlers))
""",
        env=PORTAUDIO,
    )
    assert r.returncode == 0, r.stderr
    lines = engine_lines(r)
    assert lines[1].startswith("[ERROR] Capture creation failed: ")
    assert lines[2:4] == ["[OK] Passthrough enabled", "Loaded 0 slot(s)"]
    # The failure line says why, after its fixed text.
    assert lines[5] == ("[ERROR] Engine initialization failed: the capture stream could not be created: "
                        + lines[1].removeprefix("[ERROR] Capture creation failed: "))
    # The created passthrough stays created, not started; slots and hotkeys are still set up.
    assert result(r) == {"c": None, "p": False, "shape": [144000, 1], "silent": True, "bound": 122}


@needs_sound_server
def test_start_before_any_configuration_fails_and_binds_nothing(run_engine):
    r = run_engine(
        DEVICES
        + """
try:
    m.init_engine(VMIC, HEAD, MIC)
except RuntimeError as e:
    print("error:", e)
report(bound=len(m._hotkey_handlers), c=m._capture_stream.active, p=m._passthrough_stream.active)
""",
        env=PORTAUDIO,
    )
    assert r.returncode == 0, r.stderr
    assert any(line.startswith("error: the bank directory is not set") for line in r.lines)
    assert result(r) == {"bound": 0, "c": False, "p": False}


needs_display = pytest.mark.skipif(
    not (os.environ.get("DISPLAY") and shutil.which("xdotool")),
    reason="needs a virtual X display (scripts/xdisplay.sh) and xdotool",
)


@needs_sound_server
@needs_display
def test_whole_cycle_with_real_keys(run_engine, appdata, tmp_path):
    """Capture slot 3 with keypad plus and keypad 3 (NumLock off, then on), play it with keypad
    Enter and 3, hear it on the virtual microphone's monitor, stop with F10, shut down, exit 0."""
    recording = tmp_path / "vmic.f32"
    r = run_engine(
        DEVICES
        + f"""
import subprocess, threading, time
import numpy as np
def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], check=True)
    time.sleep(0.4)

t = np.arange(48000 * 4) / 48000
tone = (0.5 * np.sin(2 * np.pi * 880 * t)).astype(np.float32).reshape(-1, 1)
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
feeder = threading.Thread(target=m.play_audio_safe, args=(tone, FEED))
feeder.start()
time.sleep(3.5)
key("KP_Add+KP_3")                       # NumLock off
key("Num_Lock"); key("KP_Add+KP_3"); key("Num_Lock")   # and on: the same physical keys
feeder.join()
time.sleep(0.5)
rec = subprocess.Popen(["parec", "--device=wendrel_vmic.monitor", "--raw", "--format=float32le", "--rate=48000",
                        "--channels=1", "--latency-msec=20", {str(recording)!r}])
time.sleep(0.5)
key("KP_Enter+KP_3")
time.sleep(3.5)
rec.terminate(); rec.wait()
key("F10")
report(slot=list(m.slots[3].shape), captured=m.slot_mtimes[3] > 0)
m.shutdown_engine()
""",
        env={"WENDREL_HOTKEY_BACKEND": None, **PORTAUDIO},
        timeout=90,
    )
    assert r.returncode == 0, r.stderr
    # A machine busy enough to stall the engine has the passthrough report its catch-up in between.
    lines = [line for line in engine_lines(r) if not line.startswith("[WARN] Passthrough fell behind by ")]
    assert lines.count("Captured slot 3") == 2
    i = lines.index("[PLAY] Slot 3 -> Game + Headset")
    assert lines[i + 1 :] == ["[STOP] Playback stopped"] + SHUTDOWN * 2
    assert result(r) == {"slot": [144000, 1], "captured": True}

    audio = np.fromfile(recording, dtype=np.float32)
    assert audio.size > 48000 * 3
    spectrum = np.abs(np.fft.rfft(audio))
    freqs = np.fft.rfftfreq(audio.size, 1 / 48000)
    assert abs(freqs[spectrum.argmax()] - 880) < 5  # the captured tone, replayed into the game
    loud = np.abs(audio) > 0.1
    assert loud.sum() / 48000 > 2.0  # about three seconds of it


@needs_sound_server
def test_without_a_display_the_engine_loads_runs_captures_and_replays_without_hotkeys(run_engine):
    r = run_engine(
        DEVICES
        + """
import threading, time
import numpy as np
t = np.arange(48000 * 2) / 48000
tone = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32).reshape(-1, 1)
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
report(capture=m._capture_stream.active, passthrough=m._passthrough_stream.active, bound=len(m._hotkey_handlers))
feeder = threading.Thread(target=m.play_audio_safe, args=(tone, FEED))
feeder.start()
feeder.join()
m.capture_and_save(2)
report(peak=float(np.abs(m.slots[2]).max()))
m.play_slot(2)
time.sleep(0.2)
m.stop_playback()
m.shutdown_engine()
""",
        env={"WENDREL_HOTKEY_BACKEND": None, "DISPLAY": None, "WAYLAND_DISPLAY": None, **PORTAUDIO},
    )
    assert r.returncode == 0, r.stderr
    running, captured = [json.loads(line.removeprefix("RESULT ")) for line in r.lines if line.startswith("RESULT ")]
    assert running == {"capture": True, "passthrough": True, "bound": 0}
    assert captured["peak"] > 0.1
    lines = engine_lines(r)
    unavailable = "[ERROR] Hotkeys unavailable: no X display: DISPLAY is not set"
    # Once when reload_config binds, once when init_engine binds.
    assert lines.count(unavailable) == 2, lines
    assert lines.index(unavailable) < lines.index("[OK] Capture stream created")
    assert "Captured slot 2" in lines and "[PLAY] Slot 2 -> Game + Headset" in lines
    assert "[OK] Engine ready - dual stream active" in lines
