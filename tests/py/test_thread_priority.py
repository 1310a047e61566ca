"""The audio threads' priority on the private sound server: real-time where the engine may make
them so itself, through RealtimeKit on the system bus where it may not, and one line saying why and
what to do where nothing grants it, with the engine running on as before."""

import json
import os
import pwd
import resource
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))
from private_bus import PrivateBus  # noqa: E402

RTKIT = Path("/usr/libexec/rtkit-daemon")
REAL_TIME = (os.SCHED_FIFO, os.SCHED_RR)
WARNING = "[WARN] Audio threads run at normal priority: "

# Starts the engine on the server's devices and prints what each stream's threads got once every
# stream has told (its threads are raised after their first block), and the watch has had time for
# its line.
ENGINE = """
import json, os, time
index = {}
for d in m.list_devices():
    index.setdefault(d["name"], d["index"])
m.reload_config()
m.init_engine(index["wendrel_vmic"], index["wendrel_headset"], index["wendrel_mic"])
for _ in range(100):
    threads = m.stats()["threads"]
    if all(t["priority"] != "unknown" for t in threads.values()):
        break
    time.sleep(0.05)
time.sleep(0.6)
policies = {name: [os.sched_getscheduler(tid) & ~os.SCHED_RESET_ON_FORK for tid in t["thread_ids"]] for name, t in threads.items()}
print("result " + json.dumps({"threads": threads, "policies": policies,
                              "running": [m._capture_stream.active, m._passthrough_stream.active]}), flush=True)
m.shutdown_engine()
"""


def may_use_real_time() -> bool:
    return os.geteuid() == 0 or resource.getrlimit(resource.RLIMIT_RTPRIO)[0] >= 4


def result_of(run) -> dict:
    assert run.returncode == 0, run.stdout + run.stderr
    found = [line for line in run.lines if line.startswith("result ")]
    assert found, run.stdout + run.stderr
    return json.loads(found[-1].removeprefix("result "))


@pytest.mark.skipif(not may_use_real_time(), reason="this user may not use SCHED_FIFO (no rtprio limit, not root)")
def test_the_callback_threads_run_sched_fifo_when_the_engine_may(run_engine, private_server):
    run = run_engine(ENGINE, env=private_server)
    got = result_of(run)
    for name, threads in got["threads"].items():
        assert threads["priority"] == "realtime", (name, threads)
        assert got["policies"][name] and all(p == os.SCHED_FIFO for p in got["policies"][name]), (name, got)
    assert not any(line.startswith(WARNING) for line in run.lines), run.stdout


def unprivileged_uid() -> int:
    # An existing user, so nothing is added to /etc: the bus daemon looks the caller's groups up and
    # refuses a uid that has no passwd entry.
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        pytest.skip("no user 'nobody' to run the engine as")


class RealtimeKit:
    """RealtimeKit as a desktop runs it, on a private system bus with a polkit that grants its
    actions; without `with_rtkit` the bus has neither, as on a machine without rtkit."""

    def __init__(self, with_rtkit: bool):
        self.bus = PrivateBus(any_user=True)
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        if with_rtkit:
            self.bus.start([sys.executable, str(SUPPORT / "test_polkit.py")], env=self.env, ready="ready")
            # In the test's own process tree: no chroot, no privileges dropped to an rtkit user, no
            # canary thread that demotes everything when the machine is busy.
            self.bus.start([str(RTKIT), "--no-canary", "--no-drop-privileges", "--no-chroot", "--no-limit-resources"],
                           env=self.env, stderr=subprocess.DEVNULL)
            self.bus.wait_for_name("org.freedesktop.RealtimeKit1")

    def stop(self):
        self.bus.stop()


@pytest.fixture(params=[True, False], ids=["rtkit", "nothing-grants-it"])
def system_bus(request):
    if request.param and not RTKIT.exists():
        pytest.skip("rtkit is not installed (Debian's rtkit package)")
    if not shutil.which("setpriv") or not shutil.which("dbus-daemon") or os.geteuid() != 0:
        pytest.skip("needs root to run the engine as another user, setpriv and dbus-daemon")
    kit = RealtimeKit(request.param)
    yield request.param, kit
    kit.stop()


def run_unprivileged(code: str, env: dict, work: Path) -> subprocess.CompletedProcess:
    """Runs the module as 'nobody' with no rtprio limit and no CAP_SYS_NICE, as an ordinary desktop
    user is. It keeps only the right to read and write files regardless of their owner, so it
    reaches this machine's Python and the root-owned test folders."""
    uid = unprivileged_uid()
    caps = "-all,+dac_override,+dac_read_search"
    command = ["prlimit", "--rtprio=0:0", "--", "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
               f"--inh-caps={caps}", f"--ambient-caps={caps.replace('-all,', '')}", f"--bounding-set={caps}",
               sys.executable, "-c", "import wendrel_engine_embeddable as m\n" + code]
    # libpulse keeps a runtime folder and a cookie under the user's own folders.
    runtime = work / "runtime"
    runtime.mkdir()
    env = dict(env, HOME=str(work), XDG_RUNTIME_DIR=str(runtime), APPDATA=str(work / "appdata"),
               WENDREL_HOTKEY_BACKEND="programmatic", PYTHONUNBUFFERED="1", PYTHONPATH=os.pathsep.join(sys.path))
    (work / "appdata").mkdir()
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


def test_an_unprivileged_user_gets_real_time_through_realtimekit_or_one_line(system_bus, private_server, tmp_path):
    with_rtkit, kit = system_bus
    run = run_unprivileged(ENGINE, dict(kit.env, **private_server), tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    got = json.loads(next(line for line in run.stdout.splitlines() if line.startswith("result ")).removeprefix("result "))
    warnings = [line for line in run.stdout.splitlines() if line.startswith(WARNING)]
    assert got["running"] == [True, True], run.stdout
    for name, threads in got["threads"].items():
        if with_rtkit:
            assert threads["priority"] == "realtime" and "RealtimeKit" in threads["detail"], (name, threads)
            assert all(p in REAL_TIME for p in got["policies"][name]), (name, got)
        else:
            assert threads["priority"] == "normal", (name, threads)
            assert all(p not in REAL_TIME for p in got["policies"][name]), (name, got)
    if with_rtkit:
        assert warnings == [], run.stdout
    else:
        assert len(warnings) == 1, run.stdout
        assert "RealtimeKit" in warnings[0] and "audio group" in warnings[0], warnings
