"""Times each transform through the engine module against a plain numpy implementation of the same
formulas on the same ten-second clip, and a ten-second slot save against numpy plus `wave`.

Run from the worktree with the module built:
    PYTHONPATH=build/rel python bench/transforms_vs_numpy.py [--json results.json]
Prints one line per operation: engine time, numpy time, and numpy / engine (above 1: engine faster),
then every transform's time in memcpys of the clip (a copy into an array that already exists), the
engine's and numpy's side by side, all measured in the same run.
With --json, also writes the median seconds of every measurement (scripts/bench.sh uses them).
"""

import argparse
import contextlib
import io
import json
import os
import statistics
import sys
import tempfile
import time
import wave

if "APPDATA" not in os.environ:
    _appdata = tempfile.TemporaryDirectory(prefix="wendrel_bench_")  # removed when the interpreter exits
    os.environ["APPDATA"] = _appdata.name
os.environ.setdefault("WENDREL_AUDIO_BACKEND", "double")
os.environ.setdefault("WENDREL_HOTKEY_BACKEND", "programmatic")

import numpy as np  # noqa: E402

import wendrel_engine_embeddable as m  # noqa: E402

FRAMES = 480_000


def np_resample(data, new_len):
    old = len(data)
    xs = np.linspace(0, old - 1, new_len)
    return np.interp(xs, np.arange(old), data.reshape(-1)).astype(np.float32).reshape(-1, 1)


def np_fade(data, ms=12, sr=48000):
    n = len(data)
    k = int(sr * ms / 1000)
    if k <= 1 or 2 * k >= n:
        return data
    r = np.linspace(0, 1, k, dtype=np.float32).reshape(-1, 1)
    out = data.copy()
    out[:k] *= r
    out[-k:] *= r[::-1]
    return out


def np_pitch(data, semitones):
    return np_resample(data, max(1, int(len(data) / 2 ** (semitones / 12))))


def np_speed(data, multiplier):
    return np_resample(data, max(1, int(len(data) / multiplier)))


def np_save(path, data, flush):
    samples = (np.clip(data.reshape(-1), -1, 1) * np.float32(32767)).astype(np.int16)
    with open(path, "wb") as f:
        with wave.open(f, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(samples.tobytes())
        if flush:
            f.flush()
            os.fsync(f.fileno())


def median_seconds(fn, repeat=15):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


RESULTS = {}


def report(name, engine_fn, numpy_fn, check=True):
    if check:
        assert np.array_equal(engine_fn(), numpy_fn()), name
    e = median_seconds(engine_fn)
    n = median_seconds(numpy_fn)
    RESULTS[name] = {"engine_s": e, "numpy_s": n}
    print(f"{name:36s} engine {e * 1e3:8.3f} ms   numpy {n * 1e3:8.3f} ms   numpy/engine {n / e:6.2f}", file=sys.__stdout__)
    return e


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", help="also write the measurements to this file")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    clip = rng.uniform(-1, 1, (FRAMES, 1)).astype(np.float32)
    copy_time = median_seconds(lambda: clip.copy())
    RESULTS["numpy copy"] = {"numpy_s": copy_time}
    print(f"{'numpy copy of the clip':34s} {copy_time * 1e3:8.3f} ms")
    into = np.empty_like(clip)
    memcpy_time = median_seconds(lambda: np.copyto(into, clip))
    RESULTS["memcpy"] = {"numpy_s": memcpy_time}
    print(f"{'memcpy of the clip':34s} {memcpy_time * 1e3:8.3f} ms")
    transforms = {
        "apply_fade (12 ms)": (lambda: m.apply_fade(clip), lambda: np_fade(clip)),
        "resample_pitch -4": (lambda: m.resample_pitch(clip, -4), lambda: np_pitch(clip, -4)),
        "resample_pitch +4": (lambda: m.resample_pitch(clip, 4), lambda: np_pitch(clip, 4)),
        "apply_speed 1.5": (lambda: m.apply_speed(clip, 1.5), lambda: np_speed(clip, 1.5)),
        "apply_speed 0.75": (lambda: m.apply_speed(clip, 0.75), lambda: np_speed(clip, 0.75)),
    }
    for name, (engine_fn, numpy_fn) in transforms.items():
        report(name, engine_fn, numpy_fn)
    print(f"  {'in memcpys of the clip':32s} {'module':>7s} {'numpy':>7s}")
    for name in transforms:
        r = RESULTS[name]
        print(f"  {name:32s} {r['engine_s'] / memcpy_time:7.2f} {r['numpy_s'] / memcpy_time:7.2f}")

    m.reload_config()
    bank = m.BANK_DIR
    np_save(os.path.join(bank, "slot0.wav"), clip, flush=False)
    m.load_slots()
    stored = m.slots[0]
    other = os.path.join(bank, "numpy.wav")
    # The engine's save is atomic and flushed to the disk; numpy+wave is timed without and with fsync.
    with contextlib.redirect_stdout(io.StringIO()):
        save = report("save 10 s slot vs numpy+wave", lambda: m.save_slot_to_disk(0), lambda: np_save(other, stored, False), False)
        report("save 10 s slot vs numpy+wave+fsync", lambda: m.save_slot_to_disk(0), lambda: np_save(other, stored, True), False)
    print(f"  {'save_slot_to_disk':32s} {save / memcpy_time:7.1f} memcpys of the clip")
    with open(os.path.join(bank, "slot0.wav"), "rb") as a, open(other, "rb") as b:
        assert a.read() == b.read(), "the engine's file differs from numpy's"
    if args.json:
        with open(args.json, "w") as f:
            json.dump(RESULTS, f, indent=1)


if __name__ == "__main__":
    main()
