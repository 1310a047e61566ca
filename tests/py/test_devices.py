"""The module's device listing over PortAudio, and the quiet of its device probing."""

import json
import os
import re

import pytest

PORTAUDIO = {"WENDREL_AUDIO_BACKEND": "portaudio"}
TEST_DEVICES = ("wendrel_vmic", "wendrel_headset", "wendrel_mic")

needs_sound_server = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)

# Child-side helpers. alsa_plugins() lists the ALSA plugin modules mapped into the process: they
# are loaded only once PortAudio has probed the devices.
CHILD_HELPERS = """
import json

def report(value):
    print("RESULT " + json.dumps(value))


def alsa_plugins():
    with open("/proc/self/maps") as f:
        return sorted({line.split()[-1] for line in f if "libasound_module_" in line})
"""


def result(run):
    """The value the child passed to report(); the engine prints its own lines around it."""
    [line] = [line for line in run.lines if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT "))


@needs_sound_server
def test_list_devices_names_the_test_devices(run_engine):
    r = run_engine(CHILD_HELPERS + "report(m.list_devices())", env=PORTAUDIO)
    assert r.returncode == 0, r.stderr
    devices = result(r)
    by_name = {d["name"]: d for d in devices}
    for name in TEST_DEVICES:
        assert name in by_name, f"{name} not in {sorted(by_name)}"
    assert by_name["wendrel_vmic"]["max_output_channels"] >= 1
    assert by_name["wendrel_headset"]["max_output_channels"] >= 1
    assert by_name["wendrel_mic"]["max_input_channels"] >= 1
    assert [d["index"] for d in devices] == list(range(len(devices)))
    assert sum(d["default_input"] for d in devices) == 1
    assert set(by_name["wendrel_mic"]) == {
        "index", "name", "host_api", "max_input_channels", "max_output_channels",
        "default_sample_rate", "default_input", "default_output",
    }


@needs_sound_server
def test_import_and_listing_print_nothing_on_stderr(run_engine):
    r = run_engine("m.list_devices(); m.list_devices()", env=PORTAUDIO)
    assert r.returncode == 0
    assert r.stderr == ""


@needs_sound_server
def test_the_hosts_own_stderr_lines_all_arrive_while_portaudio_probes(run_engine):
    """The drivers' messages are kept off stderr without taking stderr from the host's threads."""
    code = """
import sys, threading
stop = threading.Event()
written = 0
def chatter():
    global written
    while not stop.is_set() or written < 50:
        written += 1
        sys.stderr.write(f"host line {written}\\n")
        sys.stderr.flush()
thread = threading.Thread(target=chatter)
thread.start()
m.list_devices()
stop.set()
thread.join()
print("written", written)
"""
    r = run_engine(code, env=PORTAUDIO)
    assert r.returncode == 0, r.stderr
    [written] = [int(line.split()[1]) for line in r.lines if line.startswith("written ")]
    assert r.stderr.splitlines() == [f"host line {i}" for i in range(1, written + 1)]


@needs_sound_server
def test_the_drivers_messages_go_to_the_driver_log(run_engine, appdata):
    r = run_engine("m.list_devices(); print('log', m.LOG_DIR)", env=PORTAUDIO)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    log = appdata / "Wendrel" / "logs" / "audio_drivers.log"
    lines = log.read_text().splitlines()
    assert lines, "PortAudio's probe of the ALSA devices leaves its messages in the log"
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(ALSA|JACK|PortAudio)\] .+", line) for line in lines), lines


@needs_sound_server
def test_a_refreshed_list_shows_a_sink_that_came_while_the_engine_runs_and_drops_it_when_gone(
    run_engine, private_server
):
    code = CHILD_HELPERS + """
import subprocess, time

def listed(devices):
    return {d["name"]: d for d in devices}

def recording():
    before = m.write_pos
    time.sleep(0.3)
    return m.write_pos != before and m._capture_stream.active

first = listed(m.list_devices())
m.reload_config()
m.init_engine(first["wendrel_vmic"]["index"], first["wendrel_headset"]["index"], first["wendrel_mic"]["index"])
deadline = time.monotonic() + 10  # a fresh server can take a while to deliver the first block
while m.write_pos == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=wendrel_late",
                         "sink_properties=device.description=wendrel_late"],
                        check=True, capture_output=True, text=True).stdout.strip()
stale = listed(m.list_devices())
fresh = m.list_devices(refresh=True)
kept_recording = recording()
subprocess.run(["pactl", "unload-module", module], check=True)
gone = listed(m.list_devices(refresh=True))
m.shutdown_engine()
stopped = listed(m.list_devices(refresh=True))
report({"first": first, "stale": stale, "fresh": fresh, "recording": kept_recording, "gone": gone,
        "stopped": stopped})
"""
    r = run_engine(code, env=private_server)
    assert r.returncode == 0, r.stderr
    got = result(r)
    fresh = {d["name"]: d for d in got["fresh"]}
    assert "wendrel_late" not in got["stale"], "the list without refresh is the one taken at the start"
    assert fresh["wendrel_late"]["max_output_channels"] >= 1
    assert fresh["Monitor of wendrel_late"]["max_input_channels"] >= 1
    assert len({d["index"] for d in got["fresh"]}) == len(got["fresh"])
    for name in TEST_DEVICES:
        assert fresh[name]["index"] == got["first"][name]["index"], "devices that stayed keep their index"
    assert got["recording"], "the refresh leaves the running capture stream alone"
    assert "wendrel_late" not in got["gone"] and "Monitor of wendrel_late" not in got["gone"]
    assert set(TEST_DEVICES) <= set(got["stopped"]), "with no stream open PortAudio itself lists anew"
    assert r.stderr == ""


def test_import_and_shutdown_do_not_probe_devices(run_engine):
    code = CHILD_HELPERS + """
after_import = alsa_plugins()
m.shutdown_engine()
after_shutdown = alsa_plugins()
m.list_devices()
report([after_import, after_shutdown, alsa_plugins()])
"""
    r = run_engine(code, env=PORTAUDIO)
    assert r.returncode == 0, r.stderr
    after_import, after_shutdown, after_listing = result(r)
    if not after_listing:
        pytest.skip("no ALSA plugin module is installed, so probing leaves no trace to look for")
    assert after_import == []
    assert after_shutdown == []
    assert r.stderr == ""


@needs_sound_server
def test_refreshes_that_overlap_share_one_taking_of_the_list(run_engine, private_server):
    """Six threads refreshing at once: PortAudio's calls run one at a time, so six takings in a row
    would keep the last caller six times as long as one; one shared taking keeps each near one."""
    code = CHILD_HELPERS + """
import statistics, threading, time

def refresh(took, lists, start=None):
    if start:
        start.wait()
    began = time.monotonic()
    lists.append(m.list_devices(refresh=True))
    took.append(time.monotonic() - began)

m.list_devices()
alone, together, lists = [], [], []
for _ in range(5):
    refresh(alone, [])
start = threading.Barrier(6)
threads = [threading.Thread(target=refresh, args=(together, lists, start)) for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
report({"alone": statistics.median(alone), "slowest": max(together), "same": all(l == lists[0] for l in lists)})
"""
    r = run_engine(code, env=private_server)
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["same"], got
    assert got["slowest"] < 3 * got["alone"] + 0.05, f"the refreshes queued behind each other: {got}"
    assert r.stderr == ""


@needs_sound_server
def test_a_refresh_while_the_server_is_gone_says_the_list_may_be_incomplete(run_engine, private_server):
    code = CHILD_HELPERS + """
import os, subprocess
def server(action):
    subprocess.run(["bash", os.environ["SOUND_SERVER_SCRIPT"], action], check=True, capture_output=True)
before = m.list_devices()
server("stop")
print("GONE", flush=True)
during = m.list_devices(refresh=True)
server("start")
print("BACK", flush=True)
after = m.list_devices(refresh=True)
report({"before": len(before), "during": len(during), "after": len(after)})
"""
    r = run_engine(code, env=private_server)
    assert r.returncode == 0, r.stderr
    got = result(r)
    gone = r.lines[r.lines.index("GONE") + 1 : r.lines.index("BACK")]
    assert got["during"] < got["before"] == got["after"], got
    level = "[WARN]" if got["during"] else "[ERROR]"  # with no device left the list is an error
    assert len(gone) == 1 and gone[0].startswith(f"{level} Device list: the device list may be incomplete: "), r.stdout
    assert r.lines[r.lines.index("BACK") + 1].startswith("RESULT "), "a whole list comes without a line"
