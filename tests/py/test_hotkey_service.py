"""The hotkey service as the host sees it: the backend chosen at load and the test hook that presses keys."""

import os
import shutil
import subprocess

import pytest


@pytest.fixture(scope="module")
def xvfb_display():
    """A private X server on a display number it picks itself."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "320x240x24"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        pytest.skip("Xvfb did not start")
    yield f":{number}"
    server.terminate()
    server.wait()


def test_press_hotkey_on_the_programmatic_service(run_engine):
    r = run_engine(
        """
        print(m._press_hotkey("num add+num 3"))
        print(m._press_hotkey("F10"))
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[:2] == ["None", "None"]


@pytest.mark.parametrize("text", ["num plus+num 3", "", "num add++num 3", "ctrl+control"])
def test_press_hotkey_rejects_a_text_it_cannot_parse(run_engine, text):
    r = run_engine(
        f"""
        try:
            m._press_hotkey({text!r})
        except ValueError as e:
            print("ValueError:", e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith("ValueError: ") and repr(text)[1:-1] in r.lines[0]


def test_x11_backend_loads_and_refuses_programmatic_presses(run_engine, xvfb_display):
    r = run_engine(
        """
        try:
            m._press_hotkey("F10")
        except RuntimeError as e:
            print("RuntimeError:", e)
        """,
        env={"WENDREL_HOTKEY_BACKEND": "x11", "DISPLAY": xvfb_display},
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0] == "RuntimeError: _press_hotkey needs the programmatic hotkey service"


@pytest.mark.parametrize(
    ("env", "reason"),
    [
        ({"WENDREL_HOTKEY_BACKEND": "x11", "DISPLAY": None}, "no X display: DISPLAY is not set"),
        ({"WENDREL_HOTKEY_BACKEND": None, "DISPLAY": None, "WAYLAND_DISPLAY": None}, "no X display: DISPLAY is not set"),
        ({"WENDREL_HOTKEY_BACKEND": "x11", "DISPLAY": ":987654"}, "no X display: cannot connect to X display ':987654'"),
        ({"WENDREL_HOTKEY_BACKEND": "windows"},
         "WENDREL_HOTKEY_BACKEND: the 'windows' hotkey service is not available on this platform"),
        ({"WENDREL_HOTKEY_BACKEND": "keyboard"},
         "WENDREL_HOTKEY_BACKEND: unknown hotkey service 'keyboard' (expected x11, portal, windows or programmatic)"),
    ],
)
def test_a_backend_that_cannot_start_is_reported_once_per_binding_and_the_engine_runs_on(run_engine, env, reason):
    # The script's own results go to stderr, apart from the engine's lines on stdout.
    r = run_engine(
        """
        import sys
        import numpy as np
        import wendrel_engine_embeddable as m
        def say(*values):
            print(*values, file=sys.stderr)
        say("loaded", isinstance(m.list_devices(), list))
        m.setup_hotkeys()
        say("bound", len(m._hotkey_handlers))
        say("reloaded", m.reload_hotkeys(), len(m._hotkey_handlers))
        say("fade", m.apply_fade(np.ones(8, dtype=np.float32), 0).tolist() == [1.0] * 8)
        """,
        env=env,
        preamble=False,
    )
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == ["loaded True", "bound 0", "reloaded False 0", "fade True"]
    lines = [line for line in r.lines if not line.startswith("[WARN] Failed to load hotkeys")]
    assert lines == ["[ERROR] Hotkeys unavailable: " + reason] * 2 + ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]


def test_unset_backend_means_x11_on_linux(run_engine, xvfb_display):
    r = run_engine(
        """
        try:
            m._press_hotkey("F10")
        except RuntimeError as e:
            print("RuntimeError")
        """,
        env={"WENDREL_HOTKEY_BACKEND": None, "DISPLAY": xvfb_display},
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0] == "RuntimeError"
