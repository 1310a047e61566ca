"""The host's hotkey map provider, `hotkey_config.load_hotkeys()`, as the binding pass sees it,
and hotkeys pressed through the programmatic service running the engine's actions."""

import json
import shutil
import textwrap

import pytest

PROVIDERS = {
    "custom_map": (
        'return {"capture": "ctrl+alt", "stop": "F9", "unused": "x"}',
        [],
        61,
        {"18": "ctrl+alt+num 3", "60": "F9"},
        {"capture": "ctrl+alt", "stop": "F9", "unused": "x"},
    ),
    "empty_map": ("return {}", [], 61, {"0": "num add+num 0", "60": "F10"}, {}),
    "failing": (
        'raise KeyError("profile missing")',
        ["[WARN] Failed to load hotkeys, using defaults: 'profile missing'"],
        61,
        {"18": "num add+num 3", "60": "F10"},
        {"capture": "num add", "play": "num enter", "pitch_down": "num divide", "pitch_up": "num multiply",
         "reverse": "num subtract", "local": "num decimal"},
    ),
    # Texts that name no keys: reported once each per pass, not once per slot, and left unbound.
    "texts_not_understood": (
        'return {"capture": "hyper+banana", "play": "", "stop": "hyper+banana"}',
        ["[WARN] Hotkey 'hyper+banana' not understood - skipped", "[WARN] Hotkey '' not understood - skipped"],
        40,
        {"0": "num divide+num 0", "39": "num decimal+num 9"},
        {"capture": "hyper+banana", "play": "", "stop": "hyper+banana"},
    ),
}


@pytest.fixture
def run_with_provider(run_engine, tmp_path):
    """Runs engine code as run_engine does, for a host whose `hotkey_config.load_hotkeys()` has
    the body `provider` ("return {}": the engine's defaults)."""

    def run(code, provider="return {}", **kw):
        (tmp_path / "hotkey_config.py").write_text("def load_hotkeys():\n" + textwrap.indent(provider, "    ") + "\n")
        return run_engine(f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\n" + textwrap.dedent(code), **kw)

    return run


@pytest.mark.parametrize(("body", "lines", "n", "texts", "current"), list(PROVIDERS.values()), ids=list(PROVIDERS))
def test_binding_pass_asks_the_hosts_provider(run_with_provider, body, lines, n, texts, current):
    r = run_with_provider(
        f"""
        import json
        m.setup_hotkeys()
        h = m._hotkey_handlers
        print(json.dumps({{"n": len(h), "texts": {{k: h[int(k)] for k in {list(texts)!r}}},
                          "current": dict(m.current_hotkeys)}}))
        """,
        body,
    )
    assert r.returncode == 0, r.stderr
    *printed, result, _, _ = r.lines
    assert printed == lines
    assert result == __import__("json").dumps({"n": n, "texts": texts, "current": current})


def test_provider_with_no_map_fails_the_reload(run_with_provider):
    r = run_with_provider("print(m.reload_hotkeys(), m._hotkey_handlers)", "return None")
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith("[ERROR] Hotkey reload failed: ")
    assert r.lines[1] == "False []"


def test_pressed_hotkeys_run_the_actions_and_errors_are_reported(run_engine):
    r = run_engine(
        """
        m.load_record_length()
        m.setup_hotkeys()
        m._press_hotkey("num add+num 3")     # no ring yet: the slot stays empty
        m.start_capture(None)
        import numpy as np
        m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 0)  # recorded silence
        m._press_hotkey("num add+num 4")
        m.vmic_out_idx, m.head_out_idx = 1, 2
        m.speed_multiplier = 0.0             # playing fails inside the hotkey service's thread
        m._press_hotkey("num enter+num 4")
        m._press_hotkey("F10")
        print("slots", m.slots[3], m.slots[4].shape)
        """
    )
    assert r.returncode == 0, r.stderr
    lines = r.lines[1:]
    assert lines[:4] == ["Capture skipped slot 3: nothing recorded yet", "[OK] Capture stream created",
                         "Saved slot 4", "Captured slot 4"]
    assert lines[4].startswith("[ERROR] Hotkey callback failed: ")
    assert lines[5:7] == ["[STOP] Playback stopped", "slots None (144000, 1)"]


def test_two_threads_rebinding_leave_each_hotkey_bound_once(run_with_provider):
    r = run_with_provider(
        """
        import json, threading, time
        m.setup_hotkeys()
        texts = list(m._hotkey_handlers)
        done = threading.Event()

        def rebind():
            for _ in range(3):
                m.reload_hotkeys()
                m.reload_config()

        def read_state():
            while not done.is_set():
                m._hotkey_handlers, m.current_hotkeys, m._last_action
                m._press_hotkey("F10")

        reader = threading.Thread(target=read_state)
        reader.start()
        rebinders = [threading.Thread(target=rebind) for _ in range(2)]
        for t in rebinders: t.start()
        for t in rebinders: t.join()
        done.set()
        reader.join()
        print("---")
        print(json.dumps(m._hotkey_handlers == texts))
        m.shutdown_engine()         # removes every listed text: nothing may stay bound
        time.sleep(0.35)            # past the limiter's window of the last F10
        for text in texts:
            m._press_hotkey(text)
        print("pressed")
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    after = r.lines[r.lines.index("---") + 1 :]
    assert after == ["true", "[ENGINE] Shutting down...", "[ENGINE] Shutdown complete", "pressed",
                     "[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]


@pytest.mark.parametrize(
    "call", ["m.init_engine(0, 1, 2)", "m.shutdown_engine()", "m.setup_hotkeys()"], ids=["init", "shutdown", "setup"]
)
def test_a_call_during_a_reloads_pause_does_not_wait_for_it_and_each_hotkey_ends_bound_once(run_with_provider, call):
    r = run_with_provider(
        f"""
        import json, threading, time
        m.reload_config()
        texts = sorted(m._hotkey_handlers)
        ended = []
        reload = threading.Thread(target=lambda: (m.reload_hotkeys(), ended.append("reload")))
        reload.start()
        time.sleep(0.05)  # into the reload's 0.2 s pause
        {call}
        ended.append("call")
        reload.join()
        print("RESULT", json.dumps(dict(ended=ended, once=sorted(m._hotkey_handlers) == texts)))
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    [line] = [line for line in r.lines if line.startswith("RESULT ")]
    got = json.loads(line.removeprefix("RESULT "))
    assert got["ended"] == ["call", "reload"], "the call did not queue behind the pause"
    assert got["once"], "the reload's binding step replaced what the call bound, not added to it"


def test_reload_fails_once_the_x_display_is_gone(run_engine):
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    r = run_engine(
        """
        import os, subprocess, sys, threading
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "320x240x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            os.environ["DISPLAY"] = display = ":" + f.readline().strip()
        import wendrel_engine_embeddable as m
        print("display", display)
        print("before", m.reload_hotkeys())

        stopped = threading.Event()
        real = sys.stdout

        class Pane:
            def write(self, text):
                if text.startswith("[ERROR] Hotkey service stopped"):
                    stopped.set()
                return real.write(text)

            def flush(self):
                real.flush()

        sys.stdout = Pane()
        server.terminate()
        server.wait()
        print("noticed", stopped.wait(10))
        print("after", m.reload_hotkeys(), len(m._hotkey_handlers))
        """,
        env={"WENDREL_HOTKEY_BACKEND": "x11"},
        preamble=False,
    )
    assert r.returncode == 0, r.stderr
    display = r.lines[0].removeprefix("display ")
    lost = f"lost the X display '{display}'"
    assert [line for line in r.lines if not line.startswith("[WARN] Failed to load hotkeys")] == [
        f"display {display}",
        "before True",
        f"[ERROR] Hotkey service stopped: {lost}",
        "noticed True",
        f"[ERROR] Hotkey reload failed: the hotkey service has stopped: {lost}",
        "after False 61",
        "[ENGINE] Shutting down...",
        "[ENGINE] Shutdown complete",
    ]


# The X server stopped (SIGSTOP: its socket still accepts, nothing answers), before the first
# binding pass or after it; every call is timed, and the server always goes on again.
STOPPED_X = """
import json, os, signal, subprocess, threading, time
read_end, write_end = os.pipe()
server = subprocess.Popen(
    ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "320x240x24"],
    pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_end)
with os.fdopen(read_end) as f:
    os.environ["DISPLAY"] = ":" + f.readline().strip()
import wendrel_engine_embeddable as m
took, results = {}, {}
def timed(name, call):
    began = time.monotonic()
    results[name] = call()
    took[name] = time.monotonic() - began
if BOUND_FIRST:
    m.reload_hotkeys()
print("STOPPED", flush=True)
os.kill(server.pid, signal.SIGSTOP)
try:
    timed("reload_hotkeys", m.reload_hotkeys)
    timed("reload_config", m.reload_config)
    timed("again", m.reload_hotkeys)
    timed("shutdown_engine", m.shutdown_engine)
finally:
    os.kill(server.pid, signal.SIGCONT)
time.sleep(1.0)  # the X server answers what it was asked meanwhile
print("CONTINUED", flush=True)
results["after"] = m.reload_hotkeys()
print("RESULT", json.dumps(dict(took=took, results=results, bound=len(m._hotkey_handlers))), flush=True)
m.shutdown_engine()
server.terminate()
server.wait()
"""


@pytest.mark.parametrize("bound_first", [False, True], ids=["before the first binding", "once bound"])
def test_a_stopped_x_server_holds_no_call_past_1_s_and_binding_works_once_it_goes_on(run_engine, bound_first):
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    r = run_engine(f"BOUND_FIRST = {bound_first}\n" + STOPPED_X, env={"WENDREL_HOTKEY_BACKEND": "x11"},
                   preamble=False, timeout=60)
    assert r.returncode == 0, r.stderr
    [line] = [line for line in r.lines if line.startswith("RESULT ")]
    got = json.loads(line.removeprefix("RESULT "))
    assert all(seconds < 1.0 for seconds in got["took"].values()), f"{got['took']}\n{r.stdout}"
    stopped = r.lines[r.lines.index("STOPPED") + 1 : r.lines.index("CONTINUED")]
    if bound_first:
        assert got["results"]["reload_hotkeys"] is True, "a running service binds in memory"
    else:
        assert got["results"]["reload_hotkeys"] is False and got["results"]["again"] is False, r.stdout
        unavailable = [line for line in stopped if line.startswith("[ERROR] Hotkeys unavailable: ")]
        assert unavailable and "does not answer" in unavailable[0], r.stdout
        assert "[OK] Hotkey service started late - the next reload_config binds the hotkeys" in r.lines, r.stdout
    assert got["results"]["after"] is True and got["bound"] == 61, r.stdout
