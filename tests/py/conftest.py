"""Shared fixtures: every case that depends on process-wide engine state runs in a fresh interpreter."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

SERVER_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "sound_server.sh"
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import demo_audio as da  # noqa: E402

# A run started in the background of a shell without job control inherits SIGINT ignored, and so
# would every interpreter it starts, which then never sees a Ctrl-C. A handler of this process's
# own goes back to the default in a child, where Python installs its own again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Cases marked `timing` measure sound as it reaches the sound server's outputs. When the whole
# machine stands still (a virtual machine stopped by its host: every core, the sound server, the
# engine and the recorders at once; see da.StallWatch), the null sinks play silence for what they
# missed and any such measurement can come out wrong whatever the engine did. A timing case that
# fails after such a stall was seen while it ran is reported as skipped, with the stall and the
# failure; without a stall, or where stalls cannot be timed, a failure stays a failure. A case
# marked `timing(shared=True)` judges a recording made once for its file (a module fixture), so
# a stall since its file began counts.
_watch: da.StallWatch | None = None
_file_started: dict[str, float] = {}
_case_started: dict[str, float] = {}


def pytest_configure(config):
    config.addinivalue_line("markers", "timing(shared=False): measures sound as it happens (see conftest.py)")


def pytest_sessionstart(session):
    global _watch
    _watch = da.StallWatch()


def pytest_sessionfinish(session):
    if _watch is not None:
        _watch.stop()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    now = time.monotonic()
    _file_started.setdefault(str(item.path), now)
    _case_started[item.nodeid] = now


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    timing = item.get_closest_marker("timing")
    if not (report.failed and timing and _watch is not None and _watch.available):
        return
    if timing.kwargs.get("shared", False):
        since = _file_started.get(str(item.path), 0.0)
    else:
        since = _case_started.get(item.nodeid, 0.0)
    stalls = _watch.stalls(since)
    if not stalls:
        return
    crash = getattr(report.longrepr, "reprcrash", None)
    failure = (crash.message if crash else str(report.longrepr)).splitlines()[0][:300]
    seen = ", ".join(f"{(b - a) * 1000:.0f} ms" for a, b in stalls[-5:])
    report.outcome = "skipped"
    report.longrepr = (str(item.path), item.location[1] or 0,
                       f"Skipped: the whole machine stood still while this was measured ({seen}), so it is not "
                       f"judged; it failed with: {failure}")


@pytest.fixture(scope="session")
def stall_watch() -> da.StallWatch:
    """The session's timing of the whole machine's stalls, for a case that excuses what they cost."""
    assert _watch is not None
    return _watch


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str

    @property
    def lines(self) -> list[str]:
        return self.stdout.splitlines()


@pytest.fixture
def appdata(tmp_path: Path) -> Path:
    """A private APPDATA folder; the engine makes APPDATA/Wendrel in it."""
    d = tmp_path / "appdata"
    d.mkdir()
    return d


@pytest.fixture
def run_engine(appdata: Path):
    """Runs `code` in a fresh interpreter that has the module importable as `m`.

    `env` entries are added to (or, when None, removed from) the environment. The audio device
    layer is the in-process double unless the caller asks for another one.
    """

    def run(code: str, env: dict[str, str | None] | None = None, timeout: float = 60, preamble: bool = True) -> Run:
        full_env = dict(os.environ)
        full_env["APPDATA"] = str(appdata)
        full_env.setdefault("WENDREL_AUDIO_BACKEND", "double")
        full_env.setdefault("WENDREL_HOTKEY_BACKEND", "programmatic")
        full_env["PYTHONUNBUFFERED"] = "1"
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        body = textwrap.dedent(code)
        if preamble:
            body = "import wendrel_engine_embeddable as m\n" + body
        p = subprocess.run([sys.executable, "-c", body], env=full_env, capture_output=True, text=True, timeout=timeout)
        return Run(p.returncode, p.stdout, p.stderr)

    return run


def _private_server(folder: Path, **server_env: str):
    env = dict(os.environ, WENDREL_SOUND_DIR=str(folder), **server_env)
    started = subprocess.run(["bash", str(SERVER_SCRIPT), "start"], env=env, capture_output=True, text=True, timeout=60)
    assert started.returncode == 0, f"the private sound server did not start:\n{started.stdout}{started.stderr}"
    printed = subprocess.run(
        ["bash", str(SERVER_SCRIPT), "env"], env=env, check=True, capture_output=True, text=True, timeout=60
    ).stdout
    # The engine's own choice unless the run asks for a backend (WENDREL_TEST_AUDIO_BACKEND).
    child_env = {"WENDREL_AUDIO_BACKEND": os.environ.get("WENDREL_TEST_AUDIO_BACKEND", ""),
                 "SOUND_SERVER_SCRIPT": str(SERVER_SCRIPT)}
    for line in printed.splitlines():
        if line.startswith("export "):
            name, value = line.removeprefix("export ").split("=", 1)
            child_env[name] = value.strip("'\"")
    yield child_env
    subprocess.run(["bash", str(SERVER_SCRIPT), "stop"], env=env, capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def native_pipewire() -> bool:
    """Whether the engine on the private server runs PipeWire's own streams, not PortAudio's."""
    return (os.environ.get("WENDREL_SOUND_SERVER") == "pipewire"
            and os.environ.get("WENDREL_TEST_AUDIO_BACKEND", "") in ("pipewire", "auto", ""))


# Not under tmp_path: the server's socket path must fit a Unix socket address (107 bytes), and
# tmp_path adds the test's name to a TMPDIR that may already be deep.
@pytest.fixture
def private_server(tmp_path_factory):
    """A sound server of this test's own; yields the environment a child needs to use it."""
    yield from _private_server(tmp_path_factory.mktemp("snd"))


@pytest.fixture
def refusing_server(tmp_path_factory):
    """A private sound server that lets no client load or unload modules."""
    if os.environ.get("WENDREL_SOUND_SERVER") == "pipewire":
        pytest.skip("pipewire-pulse has no switch that forbids clients to load modules")
    yield from _private_server(tmp_path_factory.mktemp("snd"), WENDREL_SOUND_MODULE_LOADING="no")
