"""Host contract of the slot bank: paths, loading every WAV variant into mono 48 kHz clips,
saving canonical files, failures that keep the old file, and read-only stored clips."""

import json

import pytest

BANK = """
import json, os, subprocess, wave
import numpy as np
m.load_record_length()
bank = m.BANK_DIR

def write_wav(slot, frames, channels=1, width=2, rate=48000):
    with wave.open(os.path.join(bank, f"slot{slot}.wav"), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(np.ascontiguousarray(frames).tobytes())

def sox_wav(slot, raw, *args):
    path = os.path.join(bank, f"slot{slot}.wav")
    subprocess.run(["sox", "-t", "raw", *args, "-", path], input=raw.tobytes(), check=True)
    with open(path, "rb") as f:
        return int.from_bytes(f.read(22)[20:22], "little")

def ref_resample(d, new_len):
    old = len(d)
    xs = np.linspace(0, old - 1, new_len)
    return np.interp(xs, np.arange(old), d.astype(np.float64)).astype(np.float32)

def int24(values):
    v = np.asarray(values, np.int64) & 0xFFFFFF
    return np.stack([v & 0xFF, (v >> 8) & 0xFF, v >> 16], axis=-1).astype(np.uint8)
"""


def check(r):
    assert r.returncode == 0, r.stderr
    return r


def test_slot_path_and_load_need_the_bank_directory(run_engine):
    r = check(
        run_engine(
            """
for call in (lambda: m.slot_path(0), m.load_slots):
    try:
        call()
    except RuntimeError as e:
        print("RuntimeError", e)
m.load_record_length()
print(repr(m.slot_path(7)) == repr(m.BANK_DIR + "/slot7.wav"))
"""
        )
    )
    assert r.lines[0].startswith("RuntimeError the bank directory is not set")
    assert r.lines[1].startswith("RuntimeError the bank directory is not set")
    assert r.lines[2] == "True"
    assert not any(line.startswith("Loaded") for line in r.lines)


def test_load_fills_slots_with_files_and_empties_the_rest(run_engine):
    r = check(
        run_engine(
            BANK
            + """
write_wav(0, np.array([0, 32767, -32768], np.int16))
write_wav(9, np.array([], np.int16))
with open(os.path.join(bank, "slot5.wav"), "wb") as f:
    f.write(b"RIFF\\x00")
m.load_slots()
s, t = m.slots, m.slot_mtimes
print(json.dumps(dict(
    s0=s[0].reshape(-1).tolist(), shape0=list(s[0].shape), dtype=str(s[0].dtype), writable=bool(s[0].flags.writeable),
    s9=list(s[9].shape), none=[k for k in range(10) if s[k] is None],
    t0=t[0] == os.path.getmtime(os.path.join(bank, "slot0.wav")), t1=repr(t[1]), t5=repr(t[5]))))
"""
        )
    )
    assert r.lines[0].startswith("Load error slot 5: not a RIFF/WAVE file")
    assert r.lines[1] == "Loaded 2 slot(s)"
    got = json.loads(r.lines[2])
    assert got["s0"] == [0.0, 1.0, pytest.approx(-32768 / 32767, rel=1e-7)]
    assert got["shape0"] == [3, 1] and got["dtype"] == "float32"
    assert got["writable"] is False
    assert got["s9"] == [0, 1]
    assert got["none"] == [1, 2, 3, 4, 5, 6, 7, 8]
    assert got["t0"] is True
    assert got["t1"] == "0" and got["t5"] == "0"


# Each variant writes slot 4 and names the mono 48 kHz samples it must load as.
VARIANTS = {
    "pcm16_mono": (
        "v = np.array([0, 32767, -32768, 100], np.int16); write_wav(4, v)",
        "v.astype(np.float32) / np.float32(32767)",
    ),
    "pcm8_odd_frames": (
        "write_wav(4, np.array([128, 255, 0], np.uint8), width=1)",
        "np.array([0, 1, -128 / 127], np.float32)",
    ),
    "pcm16_stereo": (
        "v = np.array([[100, 300], [-32768, 32767]], np.int16); write_wav(4, v, channels=2)",
        "(v.astype(np.float64).sum(axis=1) / 65534).astype(np.float32)",
    ),
    "pcm24_mono": (
        "v = [8388607, -8388608, 1000]; write_wav(4, int24(v), width=3)",
        "(np.array(v) / 8388607).astype(np.float32)",
    ),
    "pcm16_44k1_resampled": (
        "v = (np.sin(np.arange(441) / 7) * 20000).astype(np.int16); write_wav(4, v, rate=44100)",
        "ref_resample(v.astype(np.float32) / np.float32(32767), 480)",
    ),
    "sox_float32": (
        "v = (np.arange(-1000, 1000, 3) / 1024).astype(np.float32); tag = sox_wav(4, v, '-r', '48000', '-e', 'floating-point', '-b', '32', '-c', '1'); assert tag == 3, tag",
        "v",
    ),
    "sox_pcm24_stereo_extensible": (
        "v = np.array([[8388607, 8388607], [-2, 0], [4, 6]]); "
        "tag = sox_wav(4, int24(v.reshape(-1)), '-r', '48000', '-e', 'signed', '-b', '24', '-c', '2'); "
        "assert tag == 0xFFFE, tag",
        "(v.sum(axis=1) / (2 * 8388607)).astype(np.float32)",
    ),
    "sox_pcm16_six_channels_extensible": (
        "v = np.arange(-300, 300, dtype=np.int16).reshape(-1, 6); "
        "tag = sox_wav(4, v, '-r', '48000', '-e', 'signed', '-b', '16', '-c', '6'); assert tag == 0xFFFE, tag",
        "(v.astype(np.float64).sum(axis=1) / (6 * 32767)).astype(np.float32)",
    ),
}


@pytest.mark.parametrize("write, expected", list(VARIANTS.values()), ids=list(VARIANTS))
def test_wav_variants_load_as_mono_48k(run_engine, write, expected):
    r = check(
        run_engine(
            BANK
            + write
            + f"""
m.load_slots()
want = {expected}
got = m.slots[4]
print(got.shape[1], got.dtype, np.array_equal(got.reshape(-1), want), len(got), len(want))
"""
        )
    )
    assert r.lines[0] == "Loaded 1 slot(s)"
    assert r.lines[1].startswith("1 float32 True"), r.lines[1]


def test_save_writes_the_canonical_file_and_its_time(run_engine):
    r = check(
        run_engine(
            BANK
            + """
v = (np.sin(np.arange(882) / 5) * 32000).astype(np.int16).reshape(-1, 2)
write_wav(2, v, channels=2, rate=44100)
m.load_slots()
clip = m.slots[2].reshape(-1)
m.save_slot_to_disk(2)
path = os.path.join(bank, "slot2.wav")
with wave.open(path, "rb") as w:
    params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())
    data = np.frombuffer(w.readframes(w.getnframes()), np.int16)
with open(path, "rb") as f:
    header = f.read(44)
print(json.dumps(dict(
    params=params, data_equal=bool(np.array_equal(data, (np.clip(clip, -1, 1) * np.float32(32767)).astype(np.int16))),
    size_fields=[int.from_bytes(header[4:8], "little"), int.from_bytes(header[40:44], "little")],
    mtime=m.slot_mtimes[2] == os.path.getmtime(path), files=sorted(os.listdir(bank)))))
"""
        )
    )
    assert r.lines[1] == "Saved slot 2"
    got = json.loads(r.lines[2])
    assert got["params"] == [1, 2, 48000, 480]
    assert got["data_equal"] is True
    assert got["size_fields"] == [36 + 960, 960]
    assert got["mtime"] is True
    assert got["files"] == ["slot2.wav"]


def test_failed_save_keeps_the_old_file(run_engine):
    r = check(
        run_engine(
            BANK
            + """
import resource, signal
write_wav(3, np.zeros(20000, np.uint8), width=1)
path = os.path.join(bank, "slot3.wav")
old = open(path, "rb").read()
m.load_slots()
mtime = m.slot_mtimes[3]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
m.save_slot_to_disk(3)
print(open(path, "rb").read() == old, sorted(os.listdir(bank)), m.slot_mtimes[3] == mtime, m.slots[3] is not None)
"""
        )
    )
    assert r.lines[1].startswith("Save error: cannot write ")
    assert r.lines[2] == "True ['slot3.wav'] True True"


def test_saving_nothing_and_bad_numbers(run_engine):
    r = check(
        run_engine(
            BANK
            + """
for s in (0, 10, -1, 10 ** 30):
    m.save_slot_to_disk(s)
try:
    m.save_slot_to_disk("3")
except TypeError as e:
    print("TypeError")
print(os.listdir(bank))
"""
        )
    )
    assert r.lines[:2] == ["TypeError", "[]"]
