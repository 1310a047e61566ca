"""The host contract of the module: load sequence, state after loading, documentation, exit hook,
shutdown, the run loop and the line printer. Each case runs in a fresh interpreter."""

import json
import os
import shutil
import sys
from pathlib import Path

import pytest

SHUTDOWN_LINES = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]


def test_load_creates_only_the_folders_and_sets_the_state(run_engine, appdata):
    r = run_engine(
        """
        import json, numpy
        def show(v):
            if isinstance(v, numpy.ndarray): return ["array", v.shape, str(v.dtype)]
            if type(v).__name__ == "mappingproxy": return {str(k): show(x) for k, x in v.items()}
            return v
        names = ["SAMPLE_RATE", "CHANNELS", "BUFFER_SECONDS", "DEFAULT_PLAY_SECONDS", "BLOCKSIZE_CAPTURE",
                 "FADE_MS", "RATE_LIMIT_SECONDS", "OVERFLOW_THRESHOLD", "OVERFLOW_WINDOW", "RECOVERY_DELAY",
                 "BANK_DIR", "play_seconds", "mic_passthrough", "pitch_down", "pitch_up", "speed_multiplier",
                 "replay_volume", "mic_volume", "vmic_out_idx", "head_out_idx", "ring_buffer", "write_pos",
                 "slots", "slot_mtimes", "current_hotkeys", "_capture_stream", "_passthrough_stream",
                 "current_playback_thread", "overflow_count", "overflow_timestamp", "playback_queue",
                 "_hotkey_handlers", "_last_action"]
        state = {n: show(getattr(m, n)) for n in names}
        state["types"] = {n: type(getattr(m, n)).__name__ for n in
                          ["play_seconds", "replay_volume", "pitch_down", "mic_passthrough", "BUFFER_SECONDS"]}
        state["flag"] = m.stop_playback_flag.is_set()
        state["locks"] = [m.rb_lock.locked(), m._streams_lock.locked(), m.playback_lock.locked()]
        state["dirs"] = [m.APPDIR, m.LOG_DIR, m.CFG_PATH]
        print(json.dumps(state))
        """
    )
    assert r.returncode == 0, r.stderr
    state = json.loads(r.lines[0])
    appdir = str(appdata / "Wendrel")
    assert state.pop("dirs") == [appdir, os.path.join(appdir, "logs"), os.path.join(appdir, "config.json")]
    assert state.pop("types") == {"play_seconds": "float", "replay_volume": "int", "pitch_down": "int",
                                  "mic_passthrough": "bool", "BUFFER_SECONDS": "float"}
    assert state == {
        "SAMPLE_RATE": 48000, "CHANNELS": 1, "BUFFER_SECONDS": 10.0, "DEFAULT_PLAY_SECONDS": 3.0,
        "BLOCKSIZE_CAPTURE": 512, "FADE_MS": 12, "RATE_LIMIT_SECONDS": 0.3, "OVERFLOW_THRESHOLD": 10,
        "OVERFLOW_WINDOW": 5, "RECOVERY_DELAY": 0.5, "BANK_DIR": None, "play_seconds": 3.0,
        "mic_passthrough": True, "pitch_down": 4, "pitch_up": 4, "speed_multiplier": 1.0, "replay_volume": 100,
        "mic_volume": 1.0, "vmic_out_idx": None, "head_out_idx": None, "ring_buffer": None, "write_pos": 0,
        "slots": {str(s): None for s in range(10)}, "slot_mtimes": {str(s): 0 for s in range(10)},
        "current_hotkeys": {}, "_capture_stream": None, "_passthrough_stream": None,
        "current_playback_thread": None, "overflow_count": 0, "overflow_timestamp": 0, "playback_queue": [],
        "_hotkey_handlers": [], "_last_action": {}, "flag": False, "locks": [False, False, False],
    }
    # Only the application data folder and its empty log folder exist; no profile folder.
    assert sorted(str(p.relative_to(appdata)) for p in appdata.rglob("*")) == ["Wendrel", "Wendrel/logs"]
    assert r.lines[1:] == SHUTDOWN_LINES


def test_import_prints_nothing_of_its_own(run_engine):
    r = run_engine("import os; os._exit(0)")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_without_appdata_loading_fails_and_leaves_nothing(run_engine, appdata):
    r = run_engine(
        """
        import sys
        try:
            import wendrel_engine_embeddable
        except Exception as e:
            print(type(e).__name__, e)
        print("in sys.modules:", "wendrel_engine_embeddable" in sys.modules)
        """,
        env={"APPDATA": None},
        preamble=False,
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith("ImportError") and "APPDATA is not set" in r.lines[0]
    # No exit hook ran: the shutdown lines never appear.
    assert r.lines[1:] == ["in sys.modules: False"]
    assert list(appdata.iterdir()) == []


def test_existing_folders_are_left_untouched(run_engine, appdata):
    logs = appdata / "Wendrel" / "logs"
    logs.mkdir(parents=True)
    (logs / "old.log").write_text("kept")
    (appdata / "Wendrel" / "config.json").write_text('{"record_length": 7}')
    r = run_engine("print(m.play_seconds, m.BANK_DIR)")
    assert r.returncode == 0, r.stderr
    assert r.lines[0] == "3.0 None"  # the configuration is read only when the host asks
    assert (logs / "old.log").read_text() == "kept"
    assert not (appdata / "Wendrel" / "profiles").exists()


def test_documentation_texts_and_all(run_engine):
    r = run_engine(
        """
        import json
        names = ["init_engine", "shutdown_engine", "reload_config", "reload_hotkeys", "main_with_stop_flag",
                 "load_record_length", "apply_fade", "resample_pitch", "apply_speed", "slot_path", "grab_last",
                 "audio_callback", "_trigger_recovery", "start_capture", "start_passthrough", "load_slots",
                 "save_slot_to_disk", "play_audio_safe", "start_dual_play", "capture_and_save", "play_slot",
                 "pitch_play", "reverse_play", "local_play", "setup_hotkeys", "stop_playback"]
        print(json.dumps({"doc": m.__doc__, "all": m.__all__, "docs": {n: getattr(m, n).__doc__ for n in names}}))
        """
    )
    assert r.returncode == 0, r.stderr
    got = json.loads(r.lines[0])
    assert got["doc"] == "Wendrel - Embeddable Engine (Clean Version)\n"
    assert got["all"] == ["init_engine", "shutdown_engine", "reload_config", "reload_hotkeys"]
    assert got["docs"] == {
        "init_engine": "Initialize the engine",
        "shutdown_engine": "Clean shutdown",
        "reload_config": "Reload config and update bank directory for active profile",
        "reload_hotkeys": "Reload hotkeys without restarting engine",
        "main_with_stop_flag": "Main loop that can be stopped externally",
        "load_record_length": "Load configuration from GUI config file",
        "_trigger_recovery": "Trigger audio stream recovery from overflow",
        "start_capture": "Create capture stream (don't start yet)",
        "start_passthrough": "Create passthrough stream (don't start yet)",
        "load_slots": "Reload all slots from disk, clearing any that don't exist",
        "play_audio_safe": "Play audio to device",
        "start_dual_play": "Play to both outputs with instant interrupt support",
        "setup_hotkeys": "Setup all hotkeys from config file",
        "stop_playback": "Stop all current playback",
        "apply_fade": None, "resample_pitch": None, "apply_speed": None, "slot_path": None, "grab_last": None,
        "audio_callback": None, "save_slot_to_disk": None, "capture_and_save": None, "play_slot": None,
        "pitch_play": None, "reverse_play": None, "local_play": None,
    }


# The parameters and defaults of the interface, as inspect.signature shows them to IDEs and hosts.
SIGNATURES = {
    "init_engine": "(vmic_idx, head_idx, mic_idx, capture_idx=None)",
    "shutdown_engine": "()",
    "reload_config": "()",
    "reload_hotkeys": "()",
    "main_with_stop_flag": "(stop_flag)",
    "load_record_length": "()",
    "apply_fade": "(data, ms=12, sr=48000)",
    "resample_pitch": "(data, semitones)",
    "apply_speed": "(data, multiplier=1.0)",
    "slot_path": "(s)",
    "grab_last": "(seconds)",
    "audio_callback": "(indata, frames, cb_time, status)",
    "_trigger_recovery": "()",
    "start_capture": "(mic_idx)",
    "start_passthrough": "(mic_idx, vmic_idx)",
    "load_slots": "()",
    "save_slot_to_disk": "(s)",
    "play_audio_safe": "(data, device_idx)",
    "start_dual_play": "(clip, out_virtual_idx, out_headset_idx, gain=1.0)",
    "capture_and_save": "(s)",
    "play_slot": "(s)",
    "pitch_play": "(s, semitones)",
    "reverse_play": "(s)",
    "local_play": "(s)",
    "setup_hotkeys": "()",
    "stop_playback": "()",
}


def test_every_function_shows_its_signature(run_engine):
    r = run_engine(
        """
        import inspect, json
        shown = {}
        for name, f in vars(m).items():
            if inspect.isbuiltin(f):
                try:
                    shown[name] = str(inspect.signature(f))
                except ValueError as e:
                    shown[name] = "no signature: " + str(e)
        print(json.dumps(shown))
        """
    )
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.lines[0])
    assert {n: shown.get(n) for n in SIGNATURES} == SIGNATURES
    assert not [n for n, sig in shown.items() if sig.startswith("no signature")], shown


# Every function takes its arguments by the names of the interface, with the defaults it fixes:
# a call that leaves the defaulted arguments out must not be refused as a bad call.
CALLS = [
    ("init_engine", "vmic_idx=None, head_idx=None, mic_idx=None"),
    ("load_record_length", ""),
    ("apply_fade", "data=None"),
    ("resample_pitch", "data=None, semitones=0"),
    ("apply_speed", "data=None"),
    ("slot_path", "s=0"),
    ("grab_last", "seconds=1.0"),
    ("audio_callback", "indata=numpy.zeros((4, 1), numpy.float32), frames=4, cb_time=None, status=0"),
    ("start_capture", "mic_idx=None"),
    ("start_passthrough", "mic_idx=None, vmic_idx=None"),
    ("save_slot_to_disk", "s=0"),
    ("play_audio_safe", "data=None, device_idx=None"),
    ("start_dual_play", "clip=None, out_virtual_idx=None, out_headset_idx=None"),
    ("capture_and_save", "s=0"),
    ("play_slot", "s=0"),
    ("pitch_play", "s=0, semitones=1"),
    ("reverse_play", "s=0"),
    ("local_play", "s=0"),
    ("stop_playback", ""),
]


@pytest.mark.parametrize(("name", "args"), CALLS, ids=[c[0] for c in CALLS])
def test_functions_take_their_arguments_by_name(run_engine, name, args):
    r = run_engine(
        f"""
        import numpy
        try:
            m.{name}({args})
        except TypeError as e:
            print("refused:", e)
        except Exception:
            pass
        """
    )
    assert "refused:" not in r.stdout


def test_exit_hook_runs_shutdown_at_interpreter_exit(run_engine):
    r = run_engine("print('host done')")
    assert r.returncode == 0, r.stderr
    assert r.lines == ["host done"] + SHUTDOWN_LINES


def test_shutdown_twice_then_exit_hook(run_engine):
    r = run_engine(
        """
        m.shutdown_engine()
        m.shutdown_engine()
        print("flag", m.stop_playback_flag.is_set(), m._capture_stream, m._passthrough_stream)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines == SHUTDOWN_LINES * 2 + ["flag True None None"] + SHUTDOWN_LINES


def test_lines_go_to_the_hosts_current_stdout(run_engine):
    r = run_engine(
        """
        import io, sys
        pane = io.StringIO()
        real, sys.stdout = sys.stdout, pane
        m.shutdown_engine()
        sys.stdout = real
        print("pane:", pane.getvalue().splitlines())
        """
    )
    assert r.lines[0] == f"pane: {SHUTDOWN_LINES}"


def test_main_loop_with_flag_already_set_returns_at_once(run_engine):
    r = run_engine(
        """
        import threading, time
        flag = threading.Event(); flag.set()
        t = time.monotonic()
        m.main_with_stop_flag(flag)
        print("returned after", "less" if time.monotonic() - t < 0.09 else "more", "than one sleep")
        """
    )
    assert r.lines == SHUTDOWN_LINES + ["returned after less than one sleep"] + SHUTDOWN_LINES


def test_main_loop_ends_soon_after_another_thread_sets_the_flag(run_engine):
    r = run_engine(
        """
        import threading, time
        flag = threading.Event()
        set_at = []
        def stopper():
            time.sleep(0.35)
            set_at.append(time.monotonic())
            flag.set()
        threading.Thread(target=stopper).start()
        m.main_with_stop_flag(flag)
        print("late" if time.monotonic() - set_at[0] > 0.5 else "prompt")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines == SHUTDOWN_LINES + ["prompt"] + SHUTDOWN_LINES


def test_keyboard_interrupt_ends_the_loop_quietly(run_engine):
    r = run_engine(
        """
        import os, signal, threading, time, _thread
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        m.main_with_stop_flag(threading.Event())
        print("returned normally")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines == SHUTDOWN_LINES + ["returned normally"] + SHUTDOWN_LINES
    assert "KeyboardInterrupt" not in r.stderr


def test_other_errors_run_shutdown_then_propagate(run_engine):
    r = run_engine(
        """
        class BrokenFlag:
            def is_set(self):
                raise OSError("flag broke")
        try:
            m.main_with_stop_flag(BrokenFlag())
        except OSError as e:
            print("propagated:", e)
        """
    )
    assert r.lines == SHUTDOWN_LINES + ["propagated: flag broke"] + SHUTDOWN_LINES


def test_state_reads_are_live_and_writes_take_effect_or_raise(run_engine):
    r = run_engine(
        """
        m.play_seconds = 4.5
        m.replay_volume = 10**30
        m.vmic_out_idx = 3
        print(m.play_seconds, m.replay_volume, m.vmic_out_idx, "play_seconds" in m.__dict__)
        for name in ["SAMPLE_RATE", "slots", "BANK_DIR", "ring_buffer", "_hotkey_handlers", "stop_playback_flag"]:
            try:
                setattr(m, name, None)
                print(name, "accepted")
            except AttributeError:
                print(name, "refused")
        try:
            m.slots[3] = None
        except TypeError:
            print("slots read-only")
        m.host_extra = 1
        print(m.host_extra)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[:9] == [
        f"4.5 {10**30} 3 False",
        "SAMPLE_RATE refused", "slots refused", "BANK_DIR refused", "ring_buffer refused",
        "_hotkey_handlers refused", "stop_playback_flag refused", "slots read-only", "1",
    ]


def test_standalone_command_prints_the_two_lines(appdata, tmp_path):
    script = Path(sys.executable).with_name("wendrel-engine-standalone")
    if not script.exists():
        pytest.skip("the module is not installed with its command in this environment")
    env = dict(os.environ, APPDATA=str(appdata), WENDREL_AUDIO_BACKEND="double", WENDREL_HOTKEY_BACKEND="programmatic")
    import subprocess

    p = subprocess.run([str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "Wendrel Engine - Standalone mode",
        "This module should be imported by wendrel_gui_single_exe",
    ] + SHUTDOWN_LINES


def test_the_library_exports_only_its_init_function():
    import importlib.util

    library = importlib.util.find_spec("wendrel_engine_embeddable").origin
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    import subprocess

    out = subprocess.run([nm, "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_wendrel_engine_embeddable"]


# A host's sys.stdout (a GUI log pane) that calls into the engine from write(), whichever thread
# writes: here while it writes the last line of a shutdown. The nested call must not wait for the
# write in progress, and its own lines follow that line, in their order.
NESTED_CALLS = {
    "reads state": ("m.play_seconds; m.slot_path(0); m._hotkey_handlers; m.current_playback_thread", []),
    "prints lines of its own": (
        "m.stop_playback(); m.reload_hotkeys()",
        ["[STOP] Playback stopped", "[WARN] Failed to load hotkeys, using defaults: No module named 'hotkey_config'"],
    ),
}


@pytest.mark.parametrize(("nested", "nested_lines"), NESTED_CALLS.values(), ids=list(NESTED_CALLS))
def test_a_hosts_stdout_that_calls_into_the_engine(run_engine, nested, nested_lines):
    r = run_engine(
        f"""
        import sys
        m.reload_config()
        print("---")
        real = sys.stdout

        class Pane:
            first = True

            def write(self, text):
                real.write(text)
                if text == "[ENGINE] Shutdown complete\\n" and Pane.first:
                    Pane.first = False
                    {nested}
                return len(text)

            def flush(self):
                real.flush()

        sys.stdout = Pane()
        m.shutdown_engine()
        """,
        timeout=20,
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[r.lines.index("---") + 1 :] == SHUTDOWN_LINES + nested_lines + SHUTDOWN_LINES


def test_a_calls_lines_come_out_before_it_returns_while_the_printer_writes(run_engine):
    """The printer thread writes the lines of the engine's own threads through the host's write(),
    which lets the GIL go while the text goes out (a pipe that is full, a slow pane): a call made
    meanwhile still has its lines out before it returns, ahead of what the host prints next."""
    r = run_engine(
        """
        import sys, threading, time
        import numpy as np
        assert m.start_capture(None) is True
        real = sys.stdout
        writing = threading.Event()

        class SlowPipe:
            def write(self, text):
                if threading.current_thread() is not threading.main_thread():
                    writing.set()
                    time.sleep(0.05)
                return real.write(text)

            def flush(self):
                real.flush()

        for _ in range(10):
            m.audio_callback(np.zeros((512, 1), np.float32), 512, None, "input overflow")
        sys.stdout = SlowPipe()
        assert writing.wait(10)  # the restart's line, from the recovery's own thread
        m.stop_playback()
        print("returned")
        sys.stdout = real
        """,
        timeout=30,
    )
    assert r.returncode == 0, r.stderr
    assert r.lines.index("[STOP] Playback stopped") < r.lines.index("returned"), r.stdout


# Arguments and attributes the engine cannot use: the error says what is wrong and names the
# argument, and nothing is started or stored.
BAD_ARGUMENTS = [
    ("init_engine(2**40, 1, 0)", "OverflowError", "vmic_idx"),
    ("init_engine(1, 'x', 0)", "TypeError", "head_idx"),
    ("init_engine(1, 2, 0, capture_idx=-(2**63))", "OverflowError", "capture_idx"),
    ("start_capture('x')", "TypeError", "mic_idx"),
    ("start_capture(2**40)", "OverflowError", "mic_idx"),
    ("start_passthrough(0, 1.5)", "TypeError", "vmic_idx"),
    ("play_audio_safe(None, 2**31)", "OverflowError", "device_idx"),
    ("start_dual_play(None, 2**64, 1)", "OverflowError", "out_virtual_idx"),
    ("vmic_out_idx = 2**40", "OverflowError", "vmic_out_idx"),
    ("head_out_idx = '2'", "TypeError", "head_out_idx"),
]


@pytest.mark.parametrize(("statement", "error", "name"), BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_unusable_arguments_raise_errors_that_name_them(run_engine, statement, error, name):
    r = run_engine(
        f"""
        try:
            exec("m." + {statement!r}, {{"m": m}})
        except Exception as e:
            print(type(e).__name__, "|", e)
        print(m._capture_stream, m._passthrough_stream, m.vmic_out_idx, m.head_out_idx)
        """
    )
    assert r.returncode == 0, r.stderr
    kind, message = r.lines[0].split(" | ", 1)
    assert (kind, message.startswith(name + ": ")) == (error, True), r.lines[0]
    assert "Unable to cast" not in message
    assert r.lines[1] == "None None None None"


# The volumes scale samples in 32-bit float: a value that is not finite, or so large that the
# scaled samples would overflow, is refused and the setting keeps its value.
VOLUMES = [
    ("replay_volume", "10**400", "ValueError"),
    ("replay_volume", "-(10**37)", "ValueError"),
    ("replay_volume", "10**36", str(10**36)),
    ("replay_volume", "-50", "-50"),
    ("mic_volume", "float('inf')", "ValueError"),
    ("mic_volume", "float('-inf')", "ValueError"),
    ("mic_volume", "float('nan')", "ValueError"),
    ("mic_volume", "10**400", "ValueError"),
    ("mic_volume", "-1e37", "ValueError"),
    ("mic_volume", "1e36", "1e+36"),
    ("mic_volume", "0", "0.0"),
]


@pytest.mark.parametrize(("name", "value", "outcome"), VOLUMES, ids=[f"{c[0]}={c[1]}" for c in VOLUMES])
def test_volumes_refuse_values_that_cannot_scale_samples(run_engine, name, value, outcome):
    r = run_engine(
        f"""
        try:
            m.{name} = {value}
            print(m.{name})
        except Exception as e:
            print(type(e).__name__, "|", e)
            print(m.{name})
        """
    )
    assert r.returncode == 0, r.stderr
    if outcome == "ValueError":
        kind, message = r.lines[0].split(" | ", 1)
        assert (kind, message.startswith(f"{name} must be")) == ("ValueError", True), r.lines[0]
        assert len(message) < 200  # no 400-digit number in it
        assert r.lines[1] == {"replay_volume": "100", "mic_volume": "1.0"}[name]
    else:
        assert r.lines[0] == outcome


# The passthrough's target: None (automatic) or milliseconds from 1 to 500. A bool is no number of
# milliseconds (True once read as 1.0); values no device could hold are refused, and the target
# keeps its value.
TARGETS = [
    ("True", "TypeError"),
    ("False", "TypeError"),
    ("1e-300", "ValueError"),
    ("0.001", "ValueError"),
    ("0", "ValueError"),
    ("float('nan')", "ValueError"),
    ("501", "ValueError"),
    ("'10'", "TypeError"),
    ("1", "1.0"),
    ("25", "25.0"),
    ("None", "None"),
]


@pytest.mark.parametrize(("value", "outcome"), TARGETS, ids=[c[0] for c in TARGETS])
def test_passthrough_target_refuses_what_no_device_could_hold(run_engine, value, outcome):
    r = run_engine(
        f"""
        m.passthrough_target_ms = 30
        try:
            m.passthrough_target_ms = {value}
            print(m.passthrough_target_ms)
        except Exception as e:
            print(type(e).__name__, "|", e)
            print(m.passthrough_target_ms)
        """
    )
    assert r.returncode == 0, r.stderr
    if outcome in ("TypeError", "ValueError"):
        kind, _ = r.lines[0].split(" | ", 1)
        assert kind == outcome, r.lines[0]
        assert r.lines[1] == "30.0"
    else:
        assert r.lines[0] == outcome


# A long call runs with the GIL released: another Python thread runs meanwhile, and a Ctrl-C that
# arrives during the call is raised as soon as it returns.
@pytest.mark.parametrize("call", ["m.play_audio_safe(np.zeros((48000, 1), np.float32), None)"])
def test_a_long_call_lets_python_run_and_ctrl_c_is_seen_when_it_returns(run_engine, call):
    r = run_engine(
        f"""
        import os, signal, threading, time
        import numpy as np
        ticks = []
        def ticker():
            while len(ticks) < 5:
                ticks.append(time.monotonic())
                time.sleep(0.05)
        threading.Thread(target=ticker, daemon=True).start()
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            {call}
            after = "returned"
        except KeyboardInterrupt:
            after = "KeyboardInterrupt"
        print(after, len(ticks) == 5, time.monotonic() - t0 >= 0.95)
        """
    )
    assert r.returncode == 0, r.stderr
    # The one-second play ran to its end, and the interrupt was not lost.
    assert r.lines[0] == "KeyboardInterrupt True True"


# Calls of every kind that can run long. The Ctrl-C comes from another Python thread as soon as the
# call has begun, so it reaches the process during the call only if the call gave up the GIL; it
# must then be raised by the call itself, after the call has done its work.
LONG_CALLS = {
    "apply_speed": ("c = np.zeros((480000, 1), np.float32)", "m.apply_speed(c, 0.01)", None),
    "resample_pitch": ("c = np.zeros((480000, 1), np.float32)", "m.resample_pitch(c, -79)", None),
    "apply_fade": ("c = np.ones((48_000_000, 1), np.float32)", "m.apply_fade(c)", None),
    # The interrupt must not land in the host's hotkey configuration, which the call reads.
    "reload_config": ("", "m.reload_config()",
                      "[WARN] Failed to load hotkeys, using defaults: No module named 'hotkey_config'"),
    # Nor in the host's own stdout, written to when the call's lines are printed.
    "reload_config_python_stdout": (
        "sys.stdout = PythonStdout()",
        "m.reload_config()",
        "[WARN] Failed to load hotkeys, using defaults: No module named 'hotkey_config'",
    ),
}


@pytest.mark.parametrize(("setup", "call", "effect_line"), LONG_CALLS.values(), ids=list(LONG_CALLS))
def test_ctrl_c_during_a_long_call_is_raised_by_the_call_when_it_returns(run_engine, setup, call, effect_line):
    r = run_engine(
        f"""
        import os, signal, sys, threading, time
        import numpy as np
        class PythonStdout:
            def write(self, s):
                return sys.__stdout__.write(s)
            def flush(self):
                sys.__stdout__.flush()
        {setup}
        begun = threading.Event()
        sent = []
        def interrupt():
            begun.wait()
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        begun.set()
        try:
            {call}
            print("returned")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", len(sent) == 1)
        """
    )
    assert r.returncode == 0, r.stderr
    assert "KeyboardInterrupt True" in r.lines, r.lines
    if effect_line:
        # The call's own lines come out before it returns, so before the interrupt is raised.
        assert effect_line in r.lines[: r.lines.index("KeyboardInterrupt True")], r.lines
