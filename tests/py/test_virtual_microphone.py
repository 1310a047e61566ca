"""The Linux virtual microphone that ensure_virtual_microphone makes on a private sound server: a
source listed as a microphone that carries the passthrough and the replays, reused when it exists,
removed at shutdown when the engine made it, and a clear error where the server refuses."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

pytestmark = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR")) or not shutil.which("pulseaudio"),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)

SOURCE = "wendrel_virtual_microphone"
SINK = "wendrel_virtual_microphone_feed"

CHILD = """
import json, subprocess, threading, time
import numpy as np

def report(**values):
    print("RESULT " + json.dumps(values))

def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True).stdout

def names(kind):
    return [line.split("\\t")[1] for line in pactl("list", "short", kind).splitlines()]

devices = {d["name"]: d["index"] for d in m.list_devices()}
HEAD, MIC = devices["wendrel_headset"], devices["wendrel_mic"]
RAW = ["--raw", "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20"]

def speak(player, samples):
    # Into the test microphone: the pipe takes the samples only as fast as they play.
    try:
        player.stdin.write(samples.tobytes())
        player.stdin.close()
    except (BrokenPipeError, ValueError):
        pass  # the test stopped the player first

def sweep(f0, f1, seconds, amplitude):
    # No stretch of a sweep looks like another, so finding one in a recording is finding that very stretch.
    t = np.arange(int(48000 * seconds)) / 48000
    return (amplitude * np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)))).astype(np.float32)
"""


def result(run):
    [line] = [line for line in run.lines if line.startswith("RESULT ")]
    return json.loads(line.removeprefix("RESULT "))


def source_block(pactl_sources: str, name: str) -> str:
    """The `pactl list sources` block of one source."""
    blocks = pactl_sources.split("\n\n")
    return next(b for b in blocks if f"Name: {name}\n" in b)


@pytest.mark.timing
def test_it_makes_a_microphone_that_a_game_records_the_engine_from_and_shutdown_removes_it(
    run_engine, private_server, native_pipewire
):
    r = run_engine(
        CHILD
        + f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import demo_audio as da
VOICE, CLIP = sweep(200, 2000, 3.0, 0.3), sweep(3000, 600, 1.5, 0.4)
vmic = m.ensure_virtual_microphone()
again = m.ensure_virtual_microphone()
listed = next(d for d in m.list_devices() if d["index"] == vmic)
sources = pactl("list", "sources")
modules = pactl("list", "short", "modules")
m.reload_config()
m.init_engine(vmic, HEAD, MIC)
deadline = time.monotonic() + 10
while m.write_pos == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
# The player is quiet, says the same twice, and is quiet again while a clip is replayed twice: each
# alone on the virtual microphone, and the microphone's stream steady throughout. The better of each
# two is judged: a core of the test machine held by its host for a few ms, which the stall watch
# does not see, was seen to put a catch-up cut into one voice (PortAudio) and to cost one clip a
# graph cycle (PipeWire's own streams).
feed = subprocess.Popen(["pacat", "--playback", "--device=wendrel_mic_src", *RAW], stdin=subprocess.PIPE)
pause = np.zeros(48000, np.float32)
speaking = threading.Thread(target=speak, args=(feed, np.concatenate([pause, pause, VOICE, pause, VOICE,
                                                                      np.zeros(240000, np.float32)])), daemon=True)
speaking.start()
game = subprocess.Popen(["pacat", "--record", "--device=wendrel_virtual_microphone", *RAW], stdout=subprocess.PIPE)
heard = []
def read():
    while chunk := game.stdout.read1(65536):
        heard.append(chunk)
reader = threading.Thread(target=read, daemon=True)
reader.start()
deadline = time.monotonic() + 10
while not heard and time.monotonic() < deadline:  # the game's recording has begun
    time.sleep(0.01)
time.sleep(2.0 + 2 * len(VOICE) / 48000 + 1.5)
for _ in range(2):
    m.start_dual_play(CLIP.reshape(-1, 1), vmic, HEAD)
    time.sleep(len(CLIP) / 48000 + 0.5)
time.sleep(1.0)
game.terminate()
reader.join()
game.wait()
recorded = np.frombuffer(b"".join(heard), np.float32)
feed.kill()
feed.wait()
m.shutdown_engine()
# The middle of each, as sent, where it was heard best: what the game heard must be that, whatever
# its level.
_, voice = da.find_clip(recorded, VOICE[48000:96000], 0, len(recorded))
_, clip = da.find_clip(recorded, CLIP[24000:48000], 0, len(recorded))
report(vmic=vmic, again=again, listed=listed, sources=sources, modules=modules,
       voice=voice, clip=clip, seconds=len(recorded) / 48000,
       sinks_after=names("sinks"), sources_after=names("sources"))
""",
        env=private_server,
        timeout=90,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["again"] == got["vmic"], "a second call reuses what the first made"
    if native_pipewire:
        # One node: the device the engine plays into is the microphone the game records.
        assert got["modules"].count(f"media.class=Audio/Source/Virtual sink_name={SOURCE} ") == 1, got["modules"]
        assert "module-remap-source" not in got["modules"] and f"sink_name={SINK}" not in got["modules"]
        assert (got["listed"]["max_input_channels"], got["listed"]["max_output_channels"]) == (1, 1), got["listed"]
    else:
        assert got["modules"].count(f"sink_name={SINK}") == 1
        assert got["listed"]["max_output_channels"] >= 1
    block = source_block(got["sources"], SOURCE)
    assert "Description: Wendrel Virtual Microphone\n" in block
    assert "Monitor of Sink: n/a" in block, "a source of its own, not a monitor that applications hide"
    assert 'device.form_factor = "microphone"' in block
    assert "Channel Map: mono\n" in block, "one channel, as the engine's passthrough and a microphone have"
    assert got["seconds"] > 4.0, got
    # On PipeWire both ends share the graph's clock and nothing lies between them. Between two
    # clocks (PulseAudio) the path's rate correction and its catch-up cuts reshape a second of a
    # sweep a little.
    same = 0.99 if native_pipewire else 0.9
    assert got["voice"] >= same, f"the passthrough reaches the game as it was spoken: {got}"
    assert got["clip"] >= 0.99, f"the replayed clip reaches the game as it was sent: {got}"
    assert SINK not in got["sinks_after"] and SOURCE not in got["sources_after"], "shutdown removes what it made"
    assert r.stderr == ""


def test_one_made_before_is_used_and_left_in_place(run_engine, private_server):
    """Made by hand (or by an earlier run that did not shut down): found, and not the engine's to remove."""
    env = dict(os.environ, **private_server)
    sink = subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={SINK}"], env=env, check=True,
                          capture_output=True, text=True).stdout.strip()
    subprocess.run(["pactl", "load-module", "module-remap-source", f"source_name={SOURCE}", f"master={SINK}.monitor"],
                   env=env, check=True, capture_output=True)
    r = run_engine(
        CHILD
        + """
vmic = m.ensure_virtual_microphone()
m.shutdown_engine()
report(sinks=names("sinks"), sources=names("sources"), modules=pactl("list", "short", "modules"))
""",
        env=private_server,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert SINK in got["sinks"] and SOURCE in got["sources"]
    assert got["modules"].count(f"sink_name={SINK}") == 1, "nothing made twice"
    subprocess.run(["pactl", "unload-module", sink], env=env, capture_output=True)


def test_one_kept_outlives_its_engine_and_the_next_run_that_does_not_keep_it_removes_it(run_engine, private_server):
    """A game binds its microphone when it starts: the host may keep it across engine restarts."""
    keeping = run_engine(
        CHILD
        + """
vmic = m.ensure_virtual_microphone("Kept Mic", keep=True)
m.ensure_virtual_microphone("Kept Mic")  # a call without keep does not undo it
m.shutdown_engine()
report(vmic=vmic, sources=names("sources"))
""",
        env=private_server,
    )
    assert keeping.returncode == 0, keeping.stderr
    assert "kept_mic" in result(keeping)["sources"], "shutdown leaves it"
    after = run_engine(CHILD + "report(sources=names('sources'))", env=private_server)
    assert "kept_mic" in result(after)["sources"], "and so does the end of the process"
    next_run = run_engine(
        CHILD
        + """
vmic = m.ensure_virtual_microphone("Kept Mic")
m.shutdown_engine()
report(vmic=vmic, left=[n for n in names("sinks") + names("sources") if n.startswith("kept_mic")])
""",
        env=private_server,
    )
    assert next_run.returncode == 0, next_run.stderr
    assert result(next_run)["vmic"] == result(keeping)["vmic"], "found, not made again"
    assert result(next_run)["left"] == [], "a run that does not keep it removes it"


def test_a_server_that_refuses_to_load_modules_gives_a_clear_error(run_engine, refusing_server):
    r = run_engine(
        CHILD
        + """
try:
    m.ensure_virtual_microphone()
except RuntimeError as e:
    report(error=str(e), sinks=names("sinks"))
""",
        env=refusing_server,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["error"].startswith("cannot make the virtual microphone: the sound server did not load module-null-sink")
    assert "does not allow loading modules" in got["error"]
    assert SINK not in got["sinks"]


def test_concurrent_calls_make_one_microphone_and_all_get_its_index(run_engine, private_server, native_pipewire):
    r = run_engine(
        CHILD
        + """
ROUNDS, THREADS = 20, 4
rounds = []
for k in range(ROUNDS):
    start = threading.Barrier(THREADS)
    got = []
    def ensure():
        start.wait()
        try:
            got.append(m.ensure_virtual_microphone(f"Twice {k}"))
        except Exception as e:
            got.append(f"{type(e).__name__}: {e}")
    threads = [threading.Thread(target=ensure) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rounds.append(dict(got=got, sinks=[n for n in names("sinks") if n.startswith(f"twice_{k}_feed")],
                       sources=[n for n in names("sources") if n.startswith(f"twice_{k}") and "feed" not in n]))
m.shutdown_engine()
report(rounds=rounds, left=[n for n in names("sinks") + names("sources") if n.startswith("twice_")])
""",
        env=private_server,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    for k, round_ in enumerate(got["rounds"]):
        assert round_["sinks"] == ([] if native_pipewire else [f"twice_{k}_feed"]), round_
        assert round_["sources"] == [f"twice_{k}"], round_
        assert len(set(round_["got"])) == 1 and isinstance(round_["got"][0], int), round_
    assert got["left"] == [], "shutdown removes everything it made"


NAME_CASES = {
    "64 characters": ("Game Mic " * 8)[:64],
    "65 characters": ("Game Mic " * 8)[:64] + "X",
    "300 characters": "M" * 300,
}


@pytest.mark.parametrize("name", list(NAME_CASES.values()), ids=list(NAME_CASES))
def test_a_name_longer_than_64_characters_is_refused_before_anything_is_made(
    run_engine, private_server, native_pipewire, name
):
    r = run_engine(
        CHILD
        + f"""
try:
    vmic = m.ensure_virtual_microphone({name!r})
    made = dict(sinks=len(names("sinks")), sources=len(names("sources")))
    m.shutdown_engine()
    report(made=made, sinks=len(names("sinks")), sources=len(names("sources")))
except Exception as e:
    report(error=f"{{type(e).__name__}}: {{e}}", sinks=len(names("sinks")), sources=len(names("sources")))
""",
        env=private_server,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    if len(name) <= 64:
        assert "error" not in got, got
        # A virtual source, or a sink with its monitor and the source remapped from that.
        made = (0, 1) if native_pipewire else (1, 2)
        assert (got["made"]["sinks"] - got["sinks"], got["made"]["sources"] - got["sources"]) == made, got
    else:
        assert got["error"] == (f"ValueError: cannot make a virtual microphone named that: the name is {len(name)} "
                                "characters long, at most 64 are allowed"), got


FIRST_RUN = """
import os, signal, sys
import wendrel_engine_embeddable as m
m.ensure_virtual_microphone("Crash Test")
print("made", flush=True)
{end}
"""
ENDS = {
    "killed": "os.kill(os.getpid(), signal.SIGKILL)",
    "exited without shutdown": "os._exit(0)",
    "still running": "sys.stdin.read()",
}


@pytest.mark.parametrize("end", list(ENDS.values()), ids=list(ENDS))
def test_what_a_run_left_behind_is_removed_by_the_next_runs_shutdown_unless_its_maker_still_runs(
    run_engine, private_server, native_pipewire, end
):
    r = run_engine(
        CHILD
        + f"""
import sys
first = subprocess.Popen([sys.executable, "-c", {FIRST_RUN.format(end=end)!r}], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
assert first.stdout.readline() == "made\\n"
if {end!r} != "sys.stdin.read()":
    first.wait()
modules = pactl("list", "short", "modules")
vmic = m.ensure_virtual_microphone("Crash Test")
reused = pactl("list", "short", "modules") == modules
m.shutdown_engine()
left = [n for n in names("sinks") + names("sources") if n.startswith("crash_test")]
first.stdin.close()
first.wait()
report(marked=modules.count("wendrel.maker.process="), reused=reused, left=left,
       after_first=[n for n in names("sinks") + names("sources") if n.startswith("crash_test")])
""",
        env=private_server,
    )
    assert r.returncode == 0, r.stderr
    got = result(r)
    assert got["marked"] == (1 if native_pipewire else 2), "every module made for it names its maker"
    assert got["reused"], "found and used, nothing made twice"
    if end == ENDS["still running"]:
        stays = {"crash_test"} if native_pipewire else {"crash_test_feed", "crash_test_feed.monitor", "crash_test"}
        assert set(got["left"]) == stays, "another running engine's microphone stays"
        assert got["after_first"] == [], "its maker removes it at its own exit"
    else:
        assert got["left"] == [], "the next run removes what the ended one left"


def test_a_virtual_source_is_never_played_into_through_portaudio(run_engine, private_server, native_pipewire):
    """A virtual source kept from a run on PipeWire's own streams, then an engine forced onto PortAudio:
    its PCM would play into a sink of that name, which pipewire-pulse replaces with the default sink,
    so the game's feed would play on the headset. The engine refuses it with a line instead."""
    if not native_pipewire:
        pytest.skip("a virtual source is made only on PipeWire's own streams")
    kept = run_engine(CHILD + """
vmic = m.ensure_virtual_microphone("Kept Source", keep=True)
m.shutdown_engine()
report(vmic=vmic)
""", env=private_server)
    assert kept.returncode == 0, kept.stderr
    try:
        r = run_engine(CHILD + """
vmic = next(d["index"] for d in m.list_devices() if d["name"] == "Kept Source")
headset = subprocess.Popen(["pacat", "--record", "--device=wendrel_headset.monitor", *RAW], stdout=subprocess.PIPE)
feed = subprocess.Popen(["pacat", "--playback", "--device=wendrel_mic_src", *RAW], stdin=subprocess.PIPE)
threading.Thread(target=speak, args=(feed, np.full(48000 * 3, 0.5, np.float32)), daemon=True).start()
m.reload_config()
m.init_engine(vmic, HEAD, MIC)
time.sleep(1.5)
try:
    m.ensure_virtual_microphone("Kept Source")
    refused = None
except RuntimeError as e:
    refused = str(e)
m.shutdown_engine()
feed.kill()
headset.terminate()
heard = np.frombuffer(headset.communicate()[0], np.float32)
report(refused=refused, headset_peak=float(np.abs(heard).max(initial=0.0)))
""", env=dict(private_server, WENDREL_AUDIO_BACKEND="portaudio"))
    finally:
        run_engine(CHILD + 'm.ensure_virtual_microphone("Kept Source")\nm.shutdown_engine()', env=private_server)
    assert r.returncode == 0, r.stderr
    got = result(r)
    reason = "it is a virtual source, which only PipeWire's own streams play into"
    assert [line for line in r.lines if line.startswith("[ERROR] Passthrough failed: ") and reason in line], r.stdout
    assert got["refused"] == f"cannot use the virtual microphone kept_source: {reason}", got
    assert got["headset_peak"] < 0.01, "the microphone reaches no other device"
