"""The slots' loudness and peaks as the host sees them: the engine's measure against an independent
implementation (pyloudnorm) on a table of clips, the waveform columns of slot_peaks, and the
arguments both take."""

import io
import json
import os
import shutil
import subprocess
import sys
import wave

import numpy as np
import pytest

pyln = pytest.importorskip("pyloudnorm")
signal = pytest.importorskip("scipy.signal")

RATE = 48000


def seconds(s):
    return np.arange(int(s * RATE)) / RATE


def speech():
    """A sentence from espeak-ng (22 050 Hz), brought to 48 kHz."""
    if not shutil.which("espeak-ng"):
        pytest.skip("espeak-ng is not installed")
    raw = subprocess.run(
        ["espeak-ng", "--stdout", "Wendrel replays your voice at one loudness, whatever you said it at."],
        check=True,
        capture_output=True,
    ).stdout
    with wave.open(io.BytesIO(raw)) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), np.int16) / 32768.0
    assert rate == 22050, rate
    return signal.resample_poly(x, 320, 147)


def clips():
    rng = np.random.default_rng(29)
    tone = 0.1 * np.sin(2 * np.pi * 440 * seconds(1))
    return {
        "sine 1 kHz -6 dBFS": 0.5 * np.sin(2 * np.pi * 1000 * seconds(3)),
        "sine 100 Hz -20 dBFS": 0.1 * np.sin(2 * np.pi * 100 * seconds(3)),
        "sine 5 kHz -30 dBFS": 0.03 * np.sin(2 * np.pi * 5000 * seconds(3)),
        "white noise": np.clip(rng.normal(0, 0.05, 5 * RATE), -1, 1),
        "speech": speech(),
        # Eight seconds of a -60 dB floor between two tones: only the gates leave the floor out.
        "long silence": np.concatenate([tone, rng.normal(0, 0.001, 8 * RATE), tone]),
        "0.3 s": 0.25 * np.sin(2 * np.pi * 440 * seconds(0.3)),
        # A quarter of the rate at 45 degrees: every sample at full scale, the wave between them 3 dB above.
        "full scale": np.tile([1.0, 1.0, -1.0, -1.0], RATE // 2),
    }


CLIP_NAMES = list(clips())


def pyloudnorm_lufs(x):
    meter = pyln.Meter(RATE)
    if len(x) >= 0.4 * RATE:
        return meter.integrated_loudness(x)
    # Shorter than a gating block, which pyloudnorm refuses: its K-weighting over the whole clip.
    y = x
    for f in meter._filters.values():
        y = f.apply_filter(y)
    return -0.691 + 10 * np.log10(np.mean(y**2))


def oversampled_peak_db(x):
    return 20 * np.log10(np.max(np.abs(signal.resample_poly(x, 4, 1))))


MEASURE = """
import json, sys, numpy as np
m.load_record_length()
m.load_slots()
out = {}
for s in range(10):
    clip = m.slots[s]
    out[s] = None if clip is None else dict(m.slot_loudness(s), samples=clip.reshape(-1).tolist())
print("RESULT " + json.dumps(out))
"""


def write_slot(bank, slot, x):
    with wave.open(os.path.join(bank, f"slot{slot}.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(x, -1, 1) * 32767).astype(np.int16).tobytes())


def result(run):
    assert run.returncode == 0, run.stderr
    return json.loads(next(line for line in run.lines if line.startswith("RESULT ")).removeprefix("RESULT "))


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    """Every clip of the table loaded into a slot and measured by the engine, in one interpreter."""
    appdata = tmp_path_factory.mktemp("appdata")
    bank = appdata / "Wendrel" / "profiles" / "profile_1_data"
    bank.mkdir(parents=True)
    table = clips()
    for slot, x in enumerate(table.values()):
        write_slot(bank, slot, x)
    env = dict(os.environ, APPDATA=str(appdata), WENDREL_AUDIO_BACKEND="double", WENDREL_HOTKEY_BACKEND="programmatic")
    p = subprocess.run(
        [sys.executable, "-c", "import wendrel_engine_embeddable as m\n" + MEASURE],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert p.returncode == 0, p.stderr
    out = json.loads(next(line for line in p.stdout.splitlines() if line.startswith("RESULT ")).removeprefix("RESULT "))
    return {name: out[str(slot)] for slot, name in enumerate(table)}


@pytest.mark.parametrize("name", CLIP_NAMES)
def test_integrated_loudness_matches_pyloudnorm(measured, name):
    m = measured[name]
    # The engine's own clip: the 16-bit file as it loaded it.
    x = np.asarray(m["samples"], np.float64)
    assert m["integrated_lufs"] == pytest.approx(pyloudnorm_lufs(x), abs=0.1)
    assert m["gain_db"] == 0.0  # the target is off by default


@pytest.mark.parametrize("name", ["sine 1 kHz -6 dBFS", "speech", "full scale"])
def test_true_peak_matches_four_times_oversampling(measured, name):
    m = measured[name]
    x = np.asarray(m["samples"], np.float64)
    assert m["true_peak_dbtp"] == pytest.approx(oversampled_peak_db(x), abs=0.2)
    if name == "full scale":
        assert m["true_peak_dbtp"] > 2.5  # above every sample: between them


def test_silence_has_no_loudness_and_a_target_gives_it_no_gain(run_engine, appdata):
    r = run_engine(
        """
import json, os, wave
m.load_record_length()
with wave.open(os.path.join(m.BANK_DIR, "slot3.wav"), "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000); w.writeframes(bytes(2 * 48000))
with open(m.CFG_PATH, "w") as f:
    json.dump({"loudness_target_lufs": -18}, f)
m.reload_config()
m.load_slots()
print("RESULT " + json.dumps([repr(m.slot_loudness(3)), m.slot_loudness(4)]))
"""
    )
    silent, empty = result(r)
    assert silent == "{'integrated_lufs': -inf, 'true_peak_dbtp': -inf, 'gain_db': 0.0}"
    assert empty is None


def test_slot_peaks_give_each_columns_least_and_greatest_sample(run_engine):
    r = run_engine(
        """
import json, os, wave
import numpy as np
m.load_record_length()
rng = np.random.default_rng(7)
x = (rng.uniform(-1, 1, 3000) * 32767).astype(np.int16)
for slot, data in ((2, x), (5, np.array([], np.int16))):
    with wave.open(os.path.join(m.BANK_DIR, f"slot{slot}.wav"), "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000); w.writeframes(data.tobytes())
m.load_slots()
clip = m.slots[2].reshape(-1)
out = {}
for width in (1, 7, 3000, 4000):
    p = m.slot_peaks(2, width)
    edges = [i * len(clip) // width for i in range(width + 1)]
    want = np.array([[clip[a:max(b, a + 1)].min(), clip[a:max(b, a + 1)].max()] for a, b in zip(edges, edges[1:])])
    out[width] = [p.shape, str(p.dtype), bool(p.flags.writeable), bool(np.array_equal(p, want))]
out["empty clip"] = m.slot_peaks(5, 3).tolist()
out["empty slot"] = m.slot_peaks(6, 3)
print("RESULT " + json.dumps(out))
"""
    )
    out = result(r)
    for width in (1, 7, 3000, 4000):
        assert out[str(width)] == [[width, 2], "float32", True, True], width
    assert out["empty clip"] == [[0, 0]] * 3
    assert out["empty slot"] is None


@pytest.mark.parametrize(
    "call, error",
    [
        ("m.slot_peaks(0, 0)", "ValueError: width must be 1 to 65536, not 0"),
        ("m.slot_peaks(0, 65537)", "ValueError: width must be 1 to 65536, not 65537"),
        ("m.slot_peaks(0, 2**80)", "ValueError: width must be 1 to 65536, not 1208925819614629174706176"),
        ("m.slot_peaks(0, 10.0)", "TypeError: width must be an int, not float"),
        ("m.slot_peaks(0, True)", "TypeError: width must be an int, not bool"),
        ("m.slot_peaks('0', 10)", "TypeError: a slot number must be an int, not str"),
        ("m.slot_loudness(None)", "TypeError: a slot number must be an int, not NoneType"),
    ],
)
def test_arguments_are_checked(run_engine, call, error):
    r = run_engine(
        f"""
try:
    {call}
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0] == error


def test_a_capture_is_measured_and_drawn(run_engine):
    r = run_engine(
        """
import json
import numpy as np
m.load_record_length()
m.play_seconds = 1.0
m.start_capture(None)
tone = (0.1 * np.sin(2 * np.pi * 997 * np.arange(512 * 188) / 48000)).astype(np.float32)
for block in tone.reshape(-1, 512, 1):
    m.audio_callback(block, 512, None, 0)
m.capture_and_save(1)
print("RESULT " + json.dumps([m.slot_loudness(1)["integrated_lufs"], m.slot_peaks(1, 4).tolist()]))
"""
    )
    lufs, peaks = result(r)
    assert lufs == pytest.approx(-23.01, abs=0.1)
    assert [round(hi, 2) for _, hi in peaks] == [0.1] * 4


needs_sound_server = pytest.mark.skipif(
    not (os.environ.get("PULSE_SERVER") and os.environ.get("WENDREL_SOUND_DIR") and shutil.which("parec")),
    reason="no test sound server; run scripts/sound_server.sh start and export its env",
)

TARGET = -18.0
# Fresh-clone runs lost a few 10 ms pieces of one play on the virtual microphone (0.96 and 0.87 of
# the clip heard as prepared) with no stall of the whole machine timed: a core of such a virtual
# machine is now and then held by its host for 5-10 ms, which the stall watch (it times stalls of
# every core at once) does not see. A gain where there should be none, or a changed sample, is in
# every take.
OFF_TAKES = 2

# Three slots on the private sound server, each played with the target off (OFF_TAKES times) and
# then at -18 LUFS, recorded on the virtual microphone (the microphone silent) and on the headset.
ON_THE_SERVER = """
import json, os, subprocess, time
import numpy as np
devices = {d["name"]: d["index"] for d in m.list_devices()}
VMIC, HEAD, MIC = (devices[n] for n in ("wendrel_vmic", "wendrel_headset", "wendrel_mic"))
out = os.environ["LOUDNESS_OUT"]

def configure(**settings):
    with open(m.CFG_PATH, "w") as f:
        json.dump(settings, f)
    m.reload_config()

def record(slot, phase):
    recorders = [subprocess.Popen(["parec", f"--device={sink}.monitor", "--raw", "--format=float32le",
                                   "--rate=48000", "--channels=2", "--latency-msec=20",
                                   os.path.join(out, f"{phase}_{slot}_{name}.f32")])
                 for name, sink in (("vmic", "wendrel_vmic"), ("headset", "wendrel_headset"))]
    time.sleep(0.5)
    m.play_slot(slot)
    # Gaps the server inserts on the way (a stall of the whole machine) move the clip's end later:
    # up to 0.4 s was seen.
    time.sleep(len(m.slots[slot]) / 48000 + 1.5)
    for r in recorders:
        r.terminate()
        r.wait()

configure()
m.init_engine(VMIC, HEAD, MIC)
# A clip queued before the passthrough runs plays late, and its end fell after the recording.
deadline = time.monotonic() + 5
while not (m._passthrough_stream and m._passthrough_stream.active) and time.monotonic() < deadline:
    time.sleep(0.01)
for slot in (1, 2, 3):
    np.save(os.path.join(out, f"prepared_{slot}.npy"), m.apply_fade(m.slots[slot]).reshape(-1))
    for take in range(%(takes)s):
        record(slot, f"off{take}")
configure(loudness_target_lufs=%(target)s)
loudness = {slot: m.slot_loudness(slot) for slot in (1, 2, 3)}
for slot in (1, 2, 3):
    record(slot, "on")
m.shutdown_engine()
print("RESULT " + json.dumps(loudness))
"""


def scaled_to(x, lufs):
    return x * 10 ** ((lufs - pyln.Meter(RATE).integrated_loudness(x)) / 20)


def server_clips():
    rng = np.random.default_rng(18)
    pulses = np.zeros(3 * RATE)
    for start in range(0, len(pulses), RATE // 10):
        pulses[start : start + 48] = 0.5 * np.sin(2 * np.pi * np.arange(48) / 48)
    return {
        1: scaled_to(np.sin(2 * np.pi * 220 * seconds(3)), -8.0),  # loud
        2: scaled_to(rng.normal(0, 1, 3 * RATE), -35.0),  # quiet
        # Forty times its loudness in peak: raised to -18 LUFS it would pass 0 dBTP.
        3: pulses,
    }


def recorded(path):
    """One channel of a recording of the stereo sink the engine's mono stream plays into. Each
    channel carries the stream as sent on both servers; a mono reading mixes them, and PipeWire
    mixes them 3 dB hotter than PulseAudio."""
    return np.fromfile(path, np.float32).astype(np.float64)[0::2]


def heard(path):
    """The recording from its first to its last sound."""
    x = recorded(path)
    loud = np.flatnonzero(np.abs(x) > 1e-5)
    assert loud.size, f"nothing was heard in {path.name}"
    return x[loud[0] : loud[-1] + 1]


@pytest.fixture(scope="module")
def server_run(tmp_path_factory):
    appdata = tmp_path_factory.mktemp("appdata")
    out = tmp_path_factory.mktemp("recordings")
    bank = appdata / "Wendrel" / "profiles" / "profile_1_data"
    bank.mkdir(parents=True)
    clips = server_clips()
    for slot, x in clips.items():
        write_slot(bank, slot, x)
    env = dict(os.environ, APPDATA=str(appdata), LOUDNESS_OUT=str(out), WENDREL_AUDIO_BACKEND="portaudio",
               WENDREL_HOTKEY_BACKEND="programmatic")
    p = subprocess.run(
        [sys.executable, "-c", "import wendrel_engine_embeddable as m\n" + ON_THE_SERVER % {"target": TARGET, "takes": OFF_TAKES}],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert p.returncode == 0, p.stderr
    loudness = json.loads(next(line for line in p.stdout.splitlines() if line.startswith("RESULT "))[7:])
    # The engine's warnings and errors, for a failure's message.
    out_lines = [line for line in p.stdout.splitlines() + p.stderr.splitlines() if line.startswith(("[WARN]", "[ERROR]"))]
    return out, {int(k): v for k, v in loudness.items()}, out_lines


@pytest.mark.timing(shared=True)
@needs_sound_server
@pytest.mark.parametrize("output", ["vmic", "headset"])
@pytest.mark.parametrize("slot", [1, 2], ids=["loud", "quiet"])
def test_a_loud_and_a_quiet_slot_are_heard_at_the_target(server_run, slot, output):
    out, _, _ = server_run
    assert pyln.Meter(RATE).integrated_loudness(heard(out / f"on_{slot}_{output}.f32")) == pytest.approx(TARGET, abs=1.0)


@pytest.mark.timing(shared=True)
@needs_sound_server
@pytest.mark.parametrize("output", ["vmic", "headset"])
def test_the_ceiling_holds_a_slot_whose_gain_would_pass_it(server_run, output):
    out, loudness, _ = server_run
    slot = loudness[3]
    assert slot["gain_db"] < TARGET - slot["integrated_lufs"] - 3  # the ceiling, not the target, decided
    x = heard(out / f"on_3_{output}.f32")
    assert oversampled_peak_db(x) == pytest.approx(-1.0, abs=0.3)
    assert pyln.Meter(RATE).integrated_loudness(x) == pytest.approx(slot["integrated_lufs"] + slot["gain_db"], abs=0.5)


@pytest.mark.timing(shared=True)
@needs_sound_server
@pytest.mark.parametrize("output", ["vmic", "headset"])
@pytest.mark.parametrize("slot", [1, 2, 3])
def test_with_the_target_off_each_slot_plays_exactly_as_before(server_run, slot, output):
    out, _, warnings = server_run
    prepared = np.load(out / f"prepared_{slot}.npy").astype(np.float64)
    takes = [heard_as_prepared(prepared, recorded(out / f"off{take}_{slot}_{output}.f32")) for take in range(OFF_TAKES)]
    assert max(share for share, _ in takes) > 0.98, (takes, warnings)


def heard_as_prepared(prepared, x):
    """The share of the clip's samples heard as prepared, and (piece, share) of each 10 ms piece
    heard otherwise."""
    # Aligned on the first sound heard that is found in the clip: a correlation would slip by a
    # period of the tone, the headset's device play was seen to lose the clip's first 7 ms and last
    # 30 ms, and once its first samples were not the clip's (counted against it below).
    sound = np.flatnonzero(x)
    if not sound.size:
        return 0.0, "nothing was heard"
    first = sound[0]
    windows = np.lib.stride_tricks.sliding_window_view(prepared, 64)
    for heard_at in range(first, min(first + RATE // 20, len(x) - 64), 64):
        found = np.flatnonzero(np.all(np.abs(windows - x[heard_at : heard_at + 64]) <= 1e-6, axis=1))
        if found.size:
            break
    if not found.size:
        return 0.0, "what was heard is not the prepared clip"
    start = heard_at - found[0]
    # Sample for sample, 10 ms at a time, each piece where it was heard: a sound server that falls
    # behind, or a machine that stands still as a whole, inserts silence on every output at once,
    # which moves what follows (by up to a fifth of a second here) without changing a sample of the
    # clip; the piece that holds the gap is lost to the comparison. But for that and the headset's
    # lost first milliseconds, every sample is the prepared one.
    piece = RATE // 100
    same = 0
    at = start
    short = []  # (piece, share of its samples as prepared) of each piece heard otherwise
    for p0 in range(0, len(prepared) - piece + 1, piece):
        want = prepared[p0 : p0 + piece]
        lo, hi = max(at - piece, 0), min(at + RATE // 5, len(x) - piece)
        if hi <= lo:
            break
        # Found by its middle: the headset's play may have lost the first piece's start.
        mid = piece // 2
        heads = np.lib.stride_tricks.sliding_window_view(x[lo + mid : hi + mid + 64], 64)[: hi - lo]
        places = lo + np.flatnonzero(np.all(np.abs(heads - want[mid : mid + 64]) <= 1e-6, axis=1))
        if not places.size:
            # Looked for where the next piece was due: a piece heard otherwise in its place, and a
            # stretch of the clip that never arrived (50 ms near a clip's end was seen skipped on
            # PulseAudio, on either output), both count against the clip below.
            short.append((p0 // piece, 0.0))
            continue
        q = int(places[np.argmin(np.abs(places - at))])
        matched = int(np.sum(np.abs(x[q : q + piece] - want) <= 1e-6))
        if matched < piece:
            short.append((p0 // piece, round(matched / piece, 2)))
        same += matched
        at = q + piece
    return round(same / len(prepared), 4), short[:40]
