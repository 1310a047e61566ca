"""The example host and scripts/run.sh as a newcomer meets them: what each option leads to, and a
one-line answer with a non-zero exit status for every kind of bad input."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
HOST = REPO / "examples" / "host.py"

# The device double lists: 0 "double microphone" (input), 1 "double virtual microphone" and
# 2 "double headset" (outputs).
DOUBLE = {"WENDREL_AUDIO_BACKEND": "double", "WENDREL_HOTKEY_BACKEND": "programmatic"}
SHUTDOWN_LINES = ["[ENGINE] Shutting down...", "[ENGINE] Shutdown complete"]
HOTKEY_WARNING = "[WARN] Failed to load hotkeys"


def sound_server_env() -> dict[str, str] | None:
    """The environment of the private test sound server, or None when none runs."""
    if not os.environ.get("WENDREL_SOUND_DIR") or not os.environ.get("PULSE_SERVER"):
        return None
    return {"WENDREL_AUDIO_BACKEND": "portaudio", "WENDREL_HOTKEY_BACKEND": "programmatic"}


def missing_sink_env(tmp_path: Path) -> dict[str, str]:
    """The test sound server plus an ALSA device whose sink the server does not have: PortAudio
    lists it, but a stream on it does not open."""
    conf = tmp_path / "missing_sink.conf"
    conf.write_text('pcm.wendrel_missing_sink {\n  type pulse\n  device "wendrel_no_such_sink"\n}\n')
    return {"ALSA_CONFIG_PATH": os.environ["ALSA_CONFIG_PATH"] + ":" + str(conf)}


def run_host(args, appdata: Path, env: dict[str, str], timeout: float = 30) -> subprocess.CompletedProcess:
    full = dict(os.environ, APPDATA=str(appdata), PYTHONUNBUFFERED="1", **env)
    return subprocess.run([sys.executable, str(HOST), *args], env=full, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


BAD_INPUT = [
    # (case, arguments, needs the sound server, what the one line says: a regular expression)
    ("unknown name", ["--headset", "nosuch"], False, r"no output device matches 'nosuch'; see --list-devices$"),
    ("ambiguous name", ["--vmic", "double"], False,
     r"'double' matches several output devices \(1 double virtual microphone, 2 double headset\)"),
    ("index out of range", ["--mic", "7"], False, r"no device with index 7 \(indices: 0 to 2\)"),
    ("input as output", ["--vmic", "0"], False, r"device 0 \(double microphone\) has no output channels"),
    ("profile as text", ["--profile", "two"], False, r"argument --profile: expects the profile's number"),
    ("set without =", ["--set", "record_length"], False, r"argument --set: expects KEY=VALUE"),
    # The engine would ignore the key, or refuse the whole file and run on its defaults.
    ("unknown setting after a good one", ["--set", "record_length=2", "--set", "recordlength=5"], False,
     r"--set recordlength=5: unknown setting 'recordlength'; the settings are record_length, mic_passthrough, "
     r"pitch_down, pitch_up, speed_multiplier, replay_volume, mic_volume$"),
    ("setting of the wrong type", ["--set", "record_length=abc"], False,
     r"--set record_length=abc: record_length takes a number \(seconds\): could not convert string to float: 'abc'$"),
    ("volume out of range", ["--set", "replay_volume=1e40"], False,
     r"replay_volume takes a whole number \(percent\): \d+\.\.\. \(41 characters\) is not a volume"),
    # The engine would take any of these as true.
    ("truth from a word", ["--set", "mic_passthrough=off"], False, r"mic_passthrough takes true or false, not"),
    ("vmic that does not open", ["--vmic", "wendrel_missing_sink", "--headset", "wendrel_headset",
                                 "--mic", "wendrel_mic"], True,
     r"the passthrough from --mic wendrel_mic \(device \d+\) to --vmic wendrel_missing_sink \(device \d+\) "
     r"did not open: \[ERROR\] Passthrough failed: \S"),
]


# What the user's files hold before a run; a run that stops on bad input leaves them so.
USER_CONFIG = '{\n  "pitch_up": 7,\n  "theme": "dark"\n}\n'


@pytest.mark.parametrize("case,args,server,message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_ends_the_host_with_one_line(appdata, tmp_path, case, args, server, message):
    config = appdata / "Wendrel" / "config.json"
    config.parent.mkdir()
    config.write_text(USER_CONFIG)
    env = dict(DOUBLE)
    if server:
        server_env = sound_server_env()
        if server_env is None:
            pytest.skip("needs the test sound server (scripts/sound_server.sh)")
        env = server_env | missing_sink_env(tmp_path)
    ready = "[OK] Engine ready - capture only"
    if server and os.environ.get("WENDREL_SOUND_SERVER") == "pipewire":
        # pipewire-pulse takes a stream for a sink it does not have and leaves it unlinked: the
        # stream opens but never runs, so the engine waits for the sink (playing nowhere else)
        # and has no error of the open to give.
        message = message.split(" did not open")[0] + " did not open$"
        ready = "[WARN] Engine started - dual stream waiting for its devices to come back"
    p = run_host(args, appdata, env)
    assert p.returncode != 0, p
    lines = p.stderr.splitlines()
    assert len(lines) == 1, p.stderr
    assert lines[0].startswith("host.py: ") and re.search(message, lines[0]), lines[0]
    if server:
        # The engine's own line says why, and the host stopped instead of running capture-only.
        assert ready in p.stdout
        assert "engine running" not in p.stdout
        # The exit hook shuts down what started.
        assert p.stdout.splitlines()[-2:] == SHUTDOWN_LINES, p.stdout
    # Once; not at all when the options stopped the host before it loaded the engine.
    assert p.stdout.count(SHUTDOWN_LINES[0]) <= 1, p.stdout
    # Nothing was written for a run that did not start.
    assert config.read_text() == USER_CONFIG
    assert not (appdata / "Wendrel" / "active_profile.txt").exists()


NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "WENDREL_HOTKEY_BACKEND": None}

WITHOUT_A_DISPLAY = [
    # (case, arguments, what the one line says: a regular expression)
    ("device name", ["--headset", "nosuch"], r"no output device matches 'nosuch'; see --list-devices$"),
    ("device index", ["--mic", "1"], r"device 1 \(double virtual microphone\) has no input channels"),
    ("setting", ["--set", "pitch_up=high"], r"--set pitch_up=high: pitch_up takes a whole number"),
    ("hotkey file", ["--hotkeys", "/nonexistent/keys.json"], r"--hotkeys /nonexistent/keys.json: \[Errno 2\]"),
    ("good options", ["--vmic", "double virtual microphone", "--profile", "2", "--set", "record_length=2"],
     r"no display for the global hotkeys"),
]


@pytest.mark.parametrize("case,args,message", WITHOUT_A_DISPLAY, ids=[c[0] for c in WITHOUT_A_DISPLAY])
def test_without_a_display_the_options_are_checked_before_the_host_stops(appdata, case, args, message):
    env = {k: v for k, v in os.environ.items() if k not in NO_DISPLAY}
    env.update(APPDATA=str(appdata), WENDREL_AUDIO_BACKEND="double")
    p = subprocess.run([sys.executable, str(HOST), *args], env=env, capture_output=True, text=True, timeout=30,
                       stdin=subprocess.DEVNULL)
    assert p.returncode == 1, p
    assert len(p.stderr.splitlines()) == 1 and re.search(message, p.stderr.rstrip()), p.stderr
    assert "Engine ready" not in p.stdout
    assert sorted(f.name for f in (appdata / "Wendrel").iterdir()) == ["logs"], "nothing written, no bank made"


def write_slot(path: Path, seconds: float):
    path.parent.mkdir(parents=True, exist_ok=True)
    samples = (np.sin(np.arange(int(48000 * seconds)) * 0.05) * 8000).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(samples.tobytes())


def wait_for_line(proc: subprocess.Popen, lines: list[str], pattern: str, timeout: float = 20) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if re.search(pattern, line):
            return line
    raise AssertionError(f"no line matching {pattern!r}; got {lines}")


def test_sighup_after_a_profile_switch_loads_the_new_profiles_slots(appdata):
    bank = appdata / "Wendrel" / "profiles"
    write_slot(bank / "profile_2_data" / "slot3.wav", 0.5)
    write_slot(bank / "profile_2_data" / "slot4.wav", 0.5)
    env = dict(os.environ, APPDATA=str(appdata), PYTHONUNBUFFERED="1", **DOUBLE)
    proc = subprocess.Popen([sys.executable, str(HOST), "--profile", "1"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    lines: list[str] = []
    try:
        assert wait_for_line(proc, lines, r"^Loaded \d+ slot").startswith("Loaded 0 slot(s)")
        wait_for_line(proc, lines, r"^engine running")
        (appdata / "Wendrel" / "active_profile.txt").write_text("2\n")
        proc.send_signal(signal.SIGHUP)
        assert wait_for_line(proc, lines, r"^Loaded \d+ slot").startswith("Loaded 2 slot(s)"), lines
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        lines += proc.stdout.read().splitlines()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    # The host's own hotkey_config gives the keys; one shutdown, by the exit hook.
    assert not [line for line in lines if line.startswith(HOTKEY_WARNING)], lines
    assert lines[-2:] == SHUTDOWN_LINES and lines.count(SHUTDOWN_LINES[0]) == 1, lines


def pactl_names(kind: str, env: dict[str, str]) -> list[str]:
    listed = subprocess.run(["pactl", "list", "short", kind], env=dict(os.environ, **env), check=True,
                            capture_output=True, text=True).stdout
    return [line.split("\t")[1] for line in listed.splitlines()]


def test_make_virtual_mic_runs_the_engine_into_a_new_microphone_that_goes_at_the_end(appdata, private_server):
    env = dict(os.environ, APPDATA=str(appdata), PYTHONUNBUFFERED="1", WENDREL_HOTKEY_BACKEND="programmatic",
               **private_server)
    proc = subprocess.Popen([sys.executable, str(HOST), "--make-virtual-mic", "Game Mic", "--headset", "wendrel_headset",
                             "--mic", "wendrel_mic"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)
    lines: list[str] = []
    try:
        wait_for_line(proc, lines, r"^engine running")
        sources = pactl_names("sources", private_server)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0, lines
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        lines += proc.stdout.read().splitlines()
        proc.stdout.close()
    assert "virtual microphone 'Game Mic' made: pick it as the microphone in the game" in lines
    assert "[OK] Engine ready - dual stream active" in lines, lines
    assert lines[-2:] == SHUTDOWN_LINES and lines.count(SHUTDOWN_LINES[0]) == 1, lines
    assert "game_mic" in sources, sources
    assert "game_mic" not in pactl_names("sources", private_server), "the end of the host removes it"


def test_make_virtual_mic_where_the_server_refuses_ends_the_host_with_one_line(appdata, refusing_server):
    p = run_host(["--make-virtual-mic"], appdata, dict(refusing_server, WENDREL_HOTKEY_BACKEND="programmatic"))
    assert p.returncode != 0, p
    assert p.stderr.startswith("host.py: cannot make the virtual microphone: ") and len(p.stderr.splitlines()) == 1, p
    assert "does not allow loading modules" in p.stderr
    assert "Engine ready" not in p.stdout and "engine running" not in p.stdout, "the engine did not start"


def readme_gui_example() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("## Using the engine from a GUI", 1)[1]
    return section.split("```python\n", 1)[1].split("```", 1)[0]


README_GUI_LOOPS = [
    # (case, what the GUI does in its loop, the lines it prints)
    ("runs", "print('headset', [d['name'] for d in engine.list_devices() if d['index'] == engine.head_out_idx])",
     ["headset ['wendrel_headset']"]),
    ("fails", "raise RuntimeError('the GUI failed')", []),
    ("Ctrl-C", "raise KeyboardInterrupt", []),
]


@pytest.mark.parametrize("case,gui,printed", README_GUI_LOOPS, ids=[c[0] for c in README_GUI_LOOPS])
def test_readme_gui_example_runs_on_devices_picked_by_name(appdata, private_server, case, gui, printed):
    code = readme_gui_example()
    chosen = 'HEADSET, MIC = "default", "default"'
    assert chosen in code and "    ...  " in code
    code = code.replace(chosen, 'HEADSET, MIC = "wendrel_headset", "wendrel_mic"').replace("    ...  ", f"    {gui}  ", 1)
    env = dict(os.environ, APPDATA=str(appdata), PYTHONPATH=str(REPO / "examples"),
               WENDREL_HOTKEY_BACKEND="programmatic", **private_server)
    # A loop left running would keep the interpreter from exiting: the timeout would fire.
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30)
    assert (p.returncode == 0) == (case == "runs"), p
    lines = p.stdout.splitlines()
    assert not [line for line in lines if line.startswith(HOTKEY_WARNING)], "examples/hotkey_config.py gives the keys"
    ready = lines.index("[OK] Engine ready - dual stream active")
    # The loop's shutdown on every way out of the GUI, then the exit hook's.
    assert lines[ready + 1 :] == [*printed, *SHUTDOWN_LINES, *SHUTDOWN_LINES], lines
    assert "wendrel_virtual_microphone" not in pactl_names("sources", private_server), "the shutdown removes it"


def run_script(args, env: dict[str, str | None], timeout: float = 60) -> subprocess.CompletedProcess:
    full = dict(os.environ, WENDREL_SKIP_SETUP="1")
    for k, v in env.items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    return subprocess.run(["bash", str(REPO / "scripts" / "run.sh"), *args], env=full, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=REPO)


def test_run_help_shows_the_options_without_running_anything():
    p = run_script(["--help"], NO_DISPLAY)
    assert p.returncode == 0, p
    assert "bash scripts/run.sh --demo" in p.stdout and "--list-devices" in p.stdout and "--vmic VMIC" in p.stdout
    assert "make a microphone named NAME (default: 'Wendrel Virtual Microphone')" in " ".join(p.stdout.split())
    assert "demo" not in p.stderr and "engine" not in p.stderr


LISTINGS = [
    # (case, option, devices: the test sound server or the double, exit status, first line, then a line that fits)
    ("list", "--list-devices", "server", 0, "==> listing the audio devices",
     r"^\s+\d+\s+wendrel_vmic\s+in=\d+\s+out=\d+"),
    # The test sound server's devices are not this machine's own.
    ("check on the test server", "--check-devices", "server", 1,
     "==> looking for an input and an output device of this machine's own",
     r"^no input device and no output device of this machine's own$"),
    ("check on the double", "--check-devices", "double", 0,
     "==> looking for an input and an output device of this machine's own",
     r"^1 input device and 2 output devices of this machine's own$"),
]


@pytest.mark.parametrize("case,option,devices,status,banner,line", LISTINGS, ids=[c[0] for c in LISTINGS])
def test_run_lists_devices_on_a_machine_without_a_display(appdata, case, option, devices, status, banner, line):
    env = sound_server_env() if devices == "server" else DOUBLE
    if env is None:
        pytest.skip("needs the test sound server (scripts/sound_server.sh)")
    p = run_script([option], {**NO_DISPLAY, **env, "APPDATA": str(appdata)})
    if case == "check on the test server" and p.returncode == 0:
        pytest.skip("this machine has sound devices of its own")
    assert p.returncode == status, p
    assert p.stdout.splitlines()[0].startswith(banner)
    assert re.search(line, p.stdout, re.M), p.stdout
    # Listing needs no data folder and leaves none.
    assert not (appdata / "Wendrel").exists()


def test_run_lists_no_devices_as_a_failure(tmp_path):
    client = tmp_path / "client.conf"
    client.write_text("autospawn = no\n")
    # No sound server to reach, the stock ALSA configuration, and no JACK.
    env = {**NO_DISPLAY, "PULSE_SERVER": f"unix:{tmp_path}/no-server", "PULSE_CLIENTCONFIG": str(client),
           "ALSA_CONFIG_PATH": None, "JACK_NO_START_SERVER": "1", "WENDREL_SOUND_DIR": None}
    p = run_script(["--list-devices"], env)
    if p.returncode == 0:
        pytest.skip("this machine has sound devices of its own")
    assert p.returncode == 1, p
    assert p.stderr.strip() == "host.py: no audio devices: PortAudio finds no sound card or sound server on this machine"


def test_run_gives_host_options_to_the_host_even_without_a_display(tmp_path):
    p = run_script(["--vmic", "nosuch", "--appdata", str(tmp_path)], NO_DISPLAY)
    assert p.returncode == 1, p
    assert p.stdout.splitlines()[0] == (f"==> running the engine through examples/host.py with the data folder "
                                        f"{tmp_path}/Wendrel; Ctrl-C stops it")
    assert p.stderr.strip() == "host.py: no output device matches 'nosuch'; see --list-devices"
    assert "demo" not in p.stdout


def test_run_banner_names_the_data_folder_of_appdata(tmp_path):
    p = run_script(["--appdata", str(tmp_path), "--vmic", "nosuch"], {**DOUBLE, "DISPLAY": ":0"})
    assert p.returncode == 1, p
    assert f"with the data folder {tmp_path}/Wendrel;" in p.stdout.splitlines()[0]
    assert p.stderr.strip() == "host.py: no output device matches 'nosuch'; see --list-devices"


@pytest.fixture
def short_tmp():
    """A TMPDIR short enough for the sound server's socket below the demo's run folder (a test run's
    own TMPDIR is already too deep for it)."""
    path = Path(tempfile.mkdtemp(prefix="wendrel-d", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_run_demo_with_a_tmpdir_too_long_for_a_socket_says_so(tmp_path):
    deep = tmp_path / ("d" * 100)
    deep.mkdir()
    env = dict(os.environ, WENDREL_SKIP_SETUP="1", TMPDIR=str(deep))
    env.pop("WENDREL_RUN_DIR", None)
    p = subprocess.run(["bash", str(REPO / "scripts" / "run.sh"), "--demo", "--out", str(tmp_path / "report")],
                       env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=REPO, timeout=120)
    assert p.returncode != 0
    assert "is longer than a Unix socket allows" in p.stderr + p.stdout
    assert list(deep.iterdir()) == []


def processes_mentioning(text: str) -> list[str]:
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            args = cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in args:
            found.append(args)
    return found


AUTO_MODE = [
    # (case, environment, why run.sh runs the demo)
    ("no display", {**NO_DISPLAY, **DOUBLE}, "no display (DISPLAY is not set)"),
    ("no own devices", {"DISPLAY": ":99", "WENDREL_AUDIO_BACKEND": "portaudio"},
     "no input device and no output device of this machine's own"),
    ("neither", {**NO_DISPLAY, "WENDREL_AUDIO_BACKEND": "portaudio"},
     "no display (DISPLAY is not set); no input device and no output device of this machine's own"),
]


@pytest.mark.parametrize("case,env,why", AUTO_MODE, ids=[c[0] for c in AUTO_MODE])
def test_run_without_options_says_what_is_missing_for_the_host(short_tmp, tmp_path, case, env, why):
    if case != "no display" and sound_server_env() is None:
        pytest.skip("needs the test sound server (scripts/sound_server.sh), whose devices are not this machine's own")
    full = dict(os.environ, WENDREL_SKIP_SETUP="1", TMPDIR=str(short_tmp))
    full.pop("WENDREL_RUN_DIR", None)
    for k, v in env.items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    proc = subprocess.Popen(["bash", str(REPO / "scripts" / "run.sh")], env=full, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=REPO, text=True)
    try:
        first = proc.stdout.readline().rstrip("\n")
        if "running the headless demo" not in first:
            proc.kill()  # the host on this machine's own devices, which would run until stopped
        # The demo stops when its output goes (see the test below).
        proc.stdout.close()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if case != "no display" and "running the headless demo" not in first:
        pytest.skip(f"this machine has sound devices of its own: {first}")
    assert first == f"==> {why}: running the headless demo, with a private sound server and X display and a", first


@pytest.mark.parametrize("lines_read", [1, 3])
def test_run_demo_stops_everything_when_its_output_goes_away(short_tmp, tmp_path, lines_read):
    """`run.sh | head`: the demo loses its output early and must still stop what it started."""
    tmp = short_tmp
    env = dict(os.environ, WENDREL_SKIP_SETUP="1", TMPDIR=str(tmp))
    env.pop("WENDREL_RUN_DIR", None)
    proc = subprocess.Popen(["bash", str(REPO / "scripts" / "run.sh"), "--demo", "--out", str(tmp_path / "report")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            cwd=REPO)
    for _ in range(lines_read):
        proc.stdout.readline()
    proc.stdout.close()
    try:
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    deadline = time.monotonic() + 10
    while processes_mentioning(str(tmp)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_mentioning(str(tmp)) == []
    assert list(tmp.iterdir()) == []


def test_fuzzing_doc_runs_every_harness_on_its_seed_corpus():
    doc = (REPO / "docs" / "FUZZING.md").read_text(encoding="utf-8")
    harnesses = sorted(p.stem for p in (REPO / "fuzz").glob("*_fuzz.cpp"))
    assert harnesses
    for name in harnesses:
        corpus = f"fuzz/corpus/{name.removesuffix('_fuzz')}"
        assert f"build/fuzz/{name} " in doc and f" {corpus}\n" in doc, f"docs/FUZZING.md does not run {name}"
        assert (REPO / corpus).is_dir(), corpus
