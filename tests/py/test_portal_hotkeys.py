"""Hotkeys through the desktop's GlobalShortcuts portal, on a private session bus with a test
portal (tests/support/test_portal.py) that records what the engine asks for and fires the
shortcuts: the choice of the portal on Wayland, one bind call per binding pass, activations that
run the rate-limited actions, rebinding on reload, and refusals that leave the engine running."""

import json
import os
import shutil
import signal
import sys
from pathlib import Path

import numpy as np
import pytest

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
import test_portal as tp  # noqa: E402

pytestmark = pytest.mark.skipif(
    shutil.which("dbus-daemon") is None or shutil.which("dbus-send") is None,
    reason="needs dbus-daemon and dbus-send",
)

needs_sound_server = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)

# A Wayland session whose only way to global keys is the portal: no X display to fall back on.
WAYLAND = {"WENDREL_HOTKEY_BACKEND": None, "WAYLAND_DISPLAY": "wayland-wendrel-test", "DISPLAY": None}
FORCED = {"WENDREL_HOTKEY_BACKEND": "portal", "DISPLAY": None}
SHUTDOWN = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]

ROWS = [
    ("capture", "KP_Add", "Capture the last seconds into slot {}"),
    ("play", "KP_Enter", "Play slot {}"),
    ("pitch_down", "KP_Divide", "Play slot {} pitched down"),
    ("pitch_up", "KP_Multiply", "Play slot {} pitched up"),
    ("reverse", "KP_Subtract", "Play slot {} reversed"),
    ("local", "KP_Decimal", "Play slot {} on the headset only"),
]
DEFAULT_SHORTCUTS = [
    [f"{action}_{d}", {"description": text.format(d), "preferred_trigger": f"{key}+KP_{d}"}]
    for d in range(10)
    for action, key, text in ROWS
] + [["stop", {"description": "Stop playback", "preferred_trigger": "F10"}]]

# Engine code preamble: the test portal's client, and the engine's lines as they are printed, so
# that the code can wait for one.
PREAMBLE = f"""
import io, json, sys, threading, time
sys.path.insert(0, {str(SUPPORT)!r})
import test_portal as tp

class Lines(io.TextIOBase):
    def __init__(self, out):
        self.out, self.text, self.cv = out, "", threading.Condition()
    def write(self, s):
        with self.cv:
            self.text += s
            self.cv.notify_all()
        return self.out.write(s)
    def flush(self):
        self.out.flush()
    def wait_for(self, part, count=1, timeout=10):
        with self.cv:
            if not self.cv.wait_for(lambda: self.text.count(part) >= count, timeout):
                raise TimeoutError(part)

sys.stdout = lines = Lines(sys.stdout)
def report(**values):
    print("RESULT " + json.dumps(values))
"""


@pytest.fixture
def bus():
    b = tp.PrivateBus()
    yield b
    b.stop()


@pytest.fixture
def bare_bus():
    """A private session bus with no portal on it."""
    b = tp.PrivateBus(with_portal=False)
    yield b
    b.stop()


def result(run):
    [line] = [line for line in run.lines if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT "))


def engine_lines(run):
    return [line for line in run.lines if not line.startswith("RESULT ")]


def run_with_portal(run_engine, bus, code, env, **kw):
    return run_engine(PREAMBLE + code, env={**env, "DBUS_SESSION_BUS_ADDRESS": bus.address}, **kw)


CHOICES = {
    "wayland with the portal": (WAYLAND, True, True, "portal"),
    "wayland, the portal lacks global shortcuts": (WAYLAND, True, False, "x11"),
    "wayland, no portal on the bus": (WAYLAND, False, True, "x11"),
    "no wayland": ({**WAYLAND, "WAYLAND_DISPLAY": None}, True, True, "x11"),
    "forced without wayland": ({**FORCED, "WAYLAND_DISPLAY": None}, True, True, "portal"),
}


@pytest.mark.parametrize(("env", "portal", "global_shortcuts", "chosen"), list(CHOICES.values()), ids=list(CHOICES))
def test_the_portal_is_chosen_on_wayland_when_the_bus_offers_global_shortcuts(
    run_engine, env, portal, global_shortcuts, chosen
):
    b = tp.PrivateBus(with_portal=portal)
    try:
        if portal and not global_shortcuts:
            tp.control("Configure", json.dumps({"global_shortcuts": False}), address=b.address)
        r = run_with_portal(
            run_engine,
            b,
            """
import wendrel_engine_embeddable as m
m.setup_hotkeys()
if "[ERROR] Hotkeys unavailable: no X display: DISPLAY is not set" in lines.text:
    report(chosen="x11")
else:
    tp.wait_for(lambda: tp.calls("BindShortcuts"))
    report(chosen="portal")
""",
            env,
            preamble=False,
        )
    finally:
        b.stop()
    assert r.returncode == 0, r.stderr
    assert result(r) == {"chosen": chosen}


def test_a_binding_pass_is_one_bind_call_with_ids_descriptions_and_triggers(run_engine, bus):
    """Two passes, as reload_config and init_engine make them: the second adds the same
    shortcuts again, which the desktop never sees; shutdown closes the session."""
    r = run_with_portal(
        run_engine,
        bus,
        """
m.setup_hotkeys()
lines.wait_for("[OK] Hotkeys bound by the desktop portal")
m.setup_hotkeys()
time.sleep(0.5)
before = tp.log()
m.shutdown_engine()
report(before=before, after=tp.log(), handlers=len(m._hotkey_handlers))
""",
        WAYLAND,
    )
    assert r.returncode == 0, r.stderr
    res = result(r)
    create, bind = res["before"]
    assert create["call"] == "CreateSession" and bind["call"] == "BindShortcuts"
    assert bind["session"] == create["session"]
    assert bind["shortcuts"] == DEFAULT_SHORTCUTS
    assert res["after"][2:] == [{"call": "Close", "session": create["session"]}]
    assert res["handlers"] == 122
    lines = engine_lines(r)
    assert lines.count("[OK] Hotkeys bound by the desktop portal: 61 of 61") == 1
    assert not [line for line in lines if line.startswith(("[ERROR]", "[INFO] Hotkey"))]


def test_the_rate_limiter_applies_to_activations(run_engine, bus):
    """Three activations at once (each runs both registrations of the key) stop playback once;
    one more after the 0.3 s window stops it again."""
    r = run_with_portal(
        run_engine,
        bus,
        """
m.setup_hotkeys(); m.setup_hotkeys()
lines.wait_for("[OK] Hotkeys bound by the desktop portal")
tp.control("Activate", "stop", 3)
lines.wait_for("[STOP] Playback stopped")
time.sleep(0.4)
tp.control("Activate", "stop", 1)
lines.wait_for("[STOP] Playback stopped", count=2)
tp.control("Activate", "not_ours", 1)
m.shutdown_engine()
""",
        WAYLAND,
    )
    assert r.returncode == 0, r.stderr
    assert engine_lines(r).count("[STOP] Playback stopped") == 2
    assert engine_lines(r)[-4:] == SHUTDOWN * 2


def test_reload_rebinds_in_a_new_session_and_the_desktops_choices_are_reported(run_engine, bus, tmp_path):
    (tmp_path / "hotkey_config.py").write_text("MAP = {}\ndef load_hotkeys():\n    return dict(MAP)\n")
    tp.control("Configure", json.dumps({"assign": {"play_3": "Shift+F3", "local_9": None}}), address=bus.address)
    r = run_with_portal(
        run_engine,
        bus,
        f"""
sys.path.insert(0, {str(tmp_path)!r})
import hotkey_config
m.setup_hotkeys()
lines.wait_for("[OK] Hotkeys bound by the desktop portal")
hotkey_config.MAP = {{"capture": "ctrl+alt", "stop": "ctrl"}}
ok = m.reload_hotkeys()
lines.wait_for("[OK] Hotkeys bound by the desktop portal", count=2)
tp.control("ChangeShortcuts", json.dumps({{"capture_3": "Ctrl+Alt+Num+3", "play_0": "KP_Enter+KP_0"}}))
lines.wait_for("[INFO] Hotkey capture_3: desktop assigned 'Ctrl+Alt+Num+3'")
report(ok=ok, log=tp.log(), handlers=len(m._hotkey_handlers), stop_bound="ctrl" in m._hotkey_handlers)
""",
        WAYLAND,
    )
    assert r.returncode == 0, r.stderr
    res = result(r)
    assert res["ok"] is True
    assert [c["call"] for c in res["log"]] == ["CreateSession", "BindShortcuts", "Close", "CreateSession", "BindShortcuts"]
    first, second = res["log"][0]["session"], res["log"][3]["session"]
    assert first != second and res["log"][2]["session"] == first and res["log"][4]["session"] == second
    rebound = dict((sid, values) for sid, values in res["log"][4]["shortcuts"])
    assert len(rebound) == 60 and "stop" not in rebound
    assert rebound["capture_3"] == {"description": "Capture the last seconds into slot 3",
                                    "preferred_trigger": "CTRL+ALT+KP_3"}
    assert (res["handlers"], res["stop_bound"]) == (60, False)
    lines = engine_lines(r)
    assert lines.count("[WARN] Hotkey 'ctrl' cannot be offered to the desktop portal - skipped") == 1
    # Each bind reports what differs from the proposal; the change reports only what changed.
    assert lines.count("[INFO] Hotkey play_3: desktop assigned 'Shift+F3'") == 2
    assert lines.count("[WARN] Hotkey local_9: the desktop bound no key to it") == 2
    assert lines.count("[OK] Hotkeys bound by the desktop portal: 60 of 61") == 1
    assert lines.count("[OK] Hotkeys bound by the desktop portal: 59 of 60") == 1
    assert [line for line in lines if "Hotkey capture_3" in line or "Hotkey play_0" in line] == [
        "[INFO] Hotkey capture_3: desktop assigned 'Ctrl+Alt+Num+3'"
    ]
    assert not [line for line in lines if line.startswith("[ERROR]")]


REFUSALS = {
    "the user declines the shortcuts": (
        WAYLAND, True, {"bind_response": 1}, "the user declined the shortcuts"),
    "the desktop ends the session request": (
        WAYLAND, True, {"create_response": 2}, "the desktop ended the shortcuts session (response 2)"),
    "no portal on the bus": (
        FORCED, False, None,
        "the session bus has no desktop portal with global shortcuts (org.freedesktop.DBus.Error.ServiceUnknown"),
    "a portal without global shortcuts": (
        FORCED, True, {"global_shortcuts": False},
        "the session bus has no desktop portal with global shortcuts (org.freedesktop.DBus.Error.UnknownMethod"),
    "no session bus at all": (
        {**FORCED, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/wendrel-bus"}, False, None,
        "cannot connect to the session bus: No such file or directory"),
}


@pytest.mark.parametrize(("env", "portal", "options", "reason"), list(REFUSALS.values()), ids=list(REFUSALS))
def test_a_refusal_is_reported_by_each_pass_and_the_engine_runs_on_without_hotkeys(
    run_engine, env, portal, options, reason
):
    """Loading never fails because of the portal; the second pass of a start, with the same
    shortcuts, does not ask the desktop again but says again that they are not bound; shutdown is
    quick; the process exits 0."""
    b = tp.PrivateBus(with_portal=portal)
    try:
        if options:
            tp.control("Configure", json.dumps(options), address=b.address)
        r = run_engine(
            PREAMBLE
            + """
import wendrel_engine_embeddable as m
m.setup_hotkeys()
lines.wait_for("[ERROR] Hotkeys unavailable: ")
m.setup_hotkeys()
time.sleep(0.3)
t = time.monotonic()
m.shutdown_engine()
report(shutdown_seconds=time.monotonic() - t, handlers=len(m._hotkey_handlers))
""",
            env={"DBUS_SESSION_BUS_ADDRESS": b.address, **env},
            preamble=False,
        )
        log = tp.log(b.address) if portal else []
    finally:
        b.stop()
    assert r.returncode == 0, r.stderr
    errors = [line for line in engine_lines(r) if line.startswith("[ERROR]")]
    assert len(errors) == 2 and errors[0] == errors[1], errors
    assert errors[0].startswith("[ERROR] Hotkeys unavailable: " + reason), errors
    assert engine_lines(r)[-2:] == SHUTDOWN
    res = result(r)
    assert res["handlers"] == 122
    assert res["shutdown_seconds"] < 1.0
    # A refused session or binding leaves nothing open behind it.
    opened = {c["session"] for c in log if c["call"] == "CreateSession"}
    bound = {c["session"] for c in log if c["call"] == "BindShortcuts"}
    assert len(bound) <= 1 and bound <= {c["session"] for c in log if c["call"] == "Close"}
    assert len(opened) <= 1


def test_a_vanished_bus_is_reported_and_does_not_hang_reload_or_shutdown(run_engine, bus):
    r = run_with_portal(
        run_engine,
        bus,
        f"""
import os, signal
m.setup_hotkeys()
lines.wait_for("[OK] Hotkeys bound by the desktop portal")
os.kill({bus.daemon.pid}, signal.SIGKILL)
lines.wait_for("[ERROR] Hotkeys unavailable: lost the session bus")
t = time.monotonic()
ok = m.reload_hotkeys()
lines.wait_for("[ERROR] Hotkeys unavailable: cannot connect to the session bus")
reload_seconds = time.monotonic() - t
t = time.monotonic()
m.shutdown_engine()
report(ok=ok, reload_seconds=reload_seconds, shutdown_seconds=time.monotonic() - t)
""",
        WAYLAND,
    )
    assert r.returncode == 0, r.stderr
    errors = [line for line in engine_lines(r) if line.startswith("[ERROR]")]
    assert [e.split(":")[1] for e in errors] == [" lost the session bus (Connection reset by peer)",
                                                 " cannot connect to the session bus"], errors
    res = result(r)
    assert res["ok"] is False, "a pass that cannot bind says so and returns False"
    # The reload's own pause is 0.2 s; the rest is the failed connection, at once.
    assert res["reload_seconds"] < 1.2 and res["shutdown_seconds"] < 1.0, res


UNANSWERED = {
    # The bus daemon stopped (SIGSTOP): it accepts connections and answers nothing.
    "bus stopped before the first pass": (True, False, "the session bus or its desktop portal did not answer within 0.4 s"),
    "bus stopped once bound": (True, True, "the session bus or its desktop portal did not answer within 0.4 s"),
    "no session bus at all": (False, False, "cannot connect to the session bus: No such file or directory"),
}


@pytest.mark.parametrize(("stop", "bound_first", "reason"), list(UNANSWERED.values()), ids=list(UNANSWERED))
def test_a_pass_that_cannot_bind_says_so_before_it_returns_false_and_no_call_waits_1_s(
    run_engine, bus, stop, bound_first, reason
):
    env = dict(FORCED) if stop else {**FORCED, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/wendrel-bus"}
    code = f"""
import os, signal
import wendrel_engine_embeddable as m
took = {{}}
def timed(name, call):
    began = time.monotonic()
    value = call()
    took[name] = time.monotonic() - began
    print(f"RETURNED {{name}} {{value}}", flush=True)
if {bound_first}:
    m.setup_hotkeys()
    lines.wait_for("[OK] Hotkeys bound by the desktop portal")
if {stop}:
    os.kill({bus.daemon.pid}, signal.SIGSTOP)
try:
    timed("reload_hotkeys", m.reload_hotkeys)
    timed("shutdown_engine", m.shutdown_engine)
finally:
    os.kill({bus.daemon.pid}, signal.SIGCONT)
report(took=took)
"""
    try:
        r = run_engine(PREAMBLE + code, env={"DBUS_SESSION_BUS_ADDRESS": bus.address, **env}, preamble=False,
                       timeout=60)
    finally:
        os.kill(bus.daemon.pid, signal.SIGCONT)
    assert r.returncode == 0, r.stderr
    took = result(r)["took"]
    assert all(seconds < 1.0 for seconds in took.values()), f"{took}\n{r.stdout}"
    returned = r.lines.index("RETURNED reload_hotkeys False")
    errors = [line for line in r.lines[:returned] if line.startswith("[ERROR] Hotkeys unavailable: ")]
    assert errors and errors[-1].startswith("[ERROR] Hotkeys unavailable: " + reason), r.stdout


DEVICES = """
devices = {d["name"]: d["index"] for d in m.list_devices()}
VMIC, HEAD, MIC, FEED = (devices[n] for n in ("wendrel_vmic", "wendrel_headset", "wendrel_mic", "wendrel_mic_feed"))
"""


@needs_sound_server
def test_activated_capture_then_play_is_heard_on_the_virtual_microphone(run_engine, bus, tmp_path):
    """A tone on the test microphone; capture_3 fired by the desktop keeps it in slot 3, play_3
    plays it into the game, stop ends playback, shutdown closes the session, exit 0."""
    recording = tmp_path / "vmic.f32"
    r = run_with_portal(
        run_engine,
        bus,
        DEVICES
        + f"""
import subprocess
import numpy as np
t = np.arange(48000 * 4) / 48000
tone = (0.5 * np.sin(2 * np.pi * 880 * t)).astype(np.float32).reshape(-1, 1)
m.reload_config()
m.init_engine(VMIC, HEAD, MIC)
lines.wait_for("[OK] Hotkeys bound by the desktop portal")
feeder = threading.Thread(target=m.play_audio_safe, args=(tone, FEED))
feeder.start()
time.sleep(3.5)
tp.control("Activate", "capture_3", 1)
lines.wait_for("Captured slot 3")
feeder.join()
rec = subprocess.Popen(["parec", "--device=wendrel_vmic.monitor", "--raw", "--format=float32le", "--rate=48000",
                        "--channels=1", "--latency-msec=20", {str(recording)!r}])
time.sleep(0.5)
tp.control("Activate", "play_3", 1)
lines.wait_for("[PLAY] Slot 3 -> Game + Headset")
time.sleep(3.5)
rec.terminate(); rec.wait()
tp.control("Activate", "stop", 1)
lines.wait_for("[STOP] Playback stopped")
report(slot=list(m.slots[3].shape))
m.shutdown_engine()
report_log = tp.log()
print("LOG " + json.dumps(report_log))
""",
        {**WAYLAND, "WENDREL_AUDIO_BACKEND": "portaudio"},
        timeout=90,
    )
    assert r.returncode == 0, r.stderr
    # A machine busy enough to stall the engine has the passthrough report its catch-up in between.
    lines = [line for line in engine_lines(r)
             if not line.startswith(("LOG ", "[WARN] Passthrough fell behind by "))]
    assert lines.count("Captured slot 3") == 1
    i = lines.index("[PLAY] Slot 3 -> Game + Headset")
    assert lines[i + 1 :] == ["[STOP] Playback stopped"] + SHUTDOWN * 2
    assert result(r) == {"slot": [144000, 1]}
    [log] = [json.loads(line.removeprefix("LOG ")) for line in r.lines if line.startswith("LOG ")]
    # reload_config and init_engine bind the same shortcuts: one session, one bind, closed at shutdown.
    assert [c["call"] for c in log] == ["CreateSession", "BindShortcuts", "Close"]

    audio = np.fromfile(recording, dtype=np.float32)
    assert audio.size > 48000 * 3
    spectrum = np.abs(np.fft.rfft(audio))
    freqs = np.fft.rfftfreq(audio.size, 1 / 48000)
    assert abs(freqs[spectrum.argmax()] - 880) < 5  # the captured tone, replayed into the game
    assert (np.abs(audio) > 0.1).sum() / 48000 > 2.0  # about three seconds of it
