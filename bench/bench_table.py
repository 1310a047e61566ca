"""Prints the one table of scripts/bench.sh from the results it collected:
    cpp.json         Google Benchmark output of wendrel_bench
    transforms.json  bench/transforms_vs_numpy.py --json
    footprint.json   bench/footprint.py --json
    passthrough.json bench/passthrough_bench.py --json

    python bench/bench_table.py RESULTS_FOLDER
"""

import json
import sys
from pathlib import Path

UNIT_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def load(folder):
    cpp = json.loads((folder / "cpp.json").read_text())["benchmarks"]
    transforms = json.loads((folder / "transforms.json").read_text())
    footprint = json.loads((folder / "footprint.json").read_text())
    passthrough = json.loads((folder / "passthrough.json").read_text())
    passthrough["pipewire"] = {}
    for label, name in (("through pipewire-pulse", "passthrough-pipewire.json"),
                        ("PipeWire's own streams", "passthrough-pipewire-own.json"),
                        ("its own streams into its virtual source", "passthrough-pipewire-virtual.json")):
        if (folder / name).exists():
            passthrough["pipewire"][label] = json.loads((folder / name).read_text())
    return cpp, transforms, footprint, passthrough


def bench(cpp, prefix):
    """The first benchmark whose name starts with prefix (aggregates are never written here)."""
    for b in cpp:
        if b["name"].startswith(prefix):
            return b
    raise KeyError(f"no benchmark named {prefix}... in the results")


def ms(b):
    return b["real_time"] * UNIT_TO_MS[b["time_unit"]]


def latency(b):
    return f"{b['median_us']:.2f} / {b['p999_us']:.2f} / {b['max_us']:.2f} us"


def main():
    folder = Path(sys.argv[1])
    cpp, transforms, footprint, passthrough = load(folder)
    rows = []

    def row(name, value, compared=""):
        rows.append((name, value, compared))

    block_capture = 512 / 48000 * 1e6
    block_pass = 128 / 48000 * 1e6
    row("capture callback per 512-frame block (median / p99.9 / worst)", latency(bench(cpp, "BM_CaptureCallbackPerBlock/concurrent_grab_last:0")),
        f"block period {block_capture:.0f} us")
    row("  while grab_last(10 s) runs without pause",
        latency(bench(cpp, "BM_CaptureCallbackPerBlock/concurrent_grab_last:1")))
    row("passthrough callback per 128-frame block, idle", latency(bench(cpp, "BM_PassthroughPerBlock/mixing:0")),
        f"block period {block_pass:.0f} us")
    row("  while mixing a queued clip", latency(bench(cpp, "BM_PassthroughPerBlock/mixing:1")))
    row("  while other threads start plays and previews", latency(bench(cpp, "BM_PassthroughUnderPlaybackLoad")))

    memcpy_ms = ms(bench(cpp, "BM_Memcpy"))
    numpy_copy_ms = transforms["numpy copy"]["numpy_s"] * 1e3
    py_memcpy_ms = transforms["memcpy"]["numpy_s"] * 1e3
    row("memcpy of a 10 s clip (C++)", f"{memcpy_ms:8.3f} ms",
        f"numpy copy {numpy_copy_ms:.3f} ms, into an existing array {py_memcpy_ms:.3f} ms")
    transform_rows = [
        ("apply_fade (12 ms)", "BM_ApplyFade", "apply_fade (12 ms)"),
        ("resample_pitch -4", "BM_ResamplePitch/-4", "resample_pitch -4"),
        ("resample_pitch +4", "BM_ResamplePitch/4", "resample_pitch +4"),
        ("apply_speed 1.5", "BM_ApplySpeed/percent:150", "apply_speed 1.5"),
        ("apply_speed 0.75", "BM_ApplySpeed/percent:75", "apply_speed 0.75"),
        ("reversed_clip", "BM_ReversedClip", None),
    ]
    for label, cpp_name, py_name in transform_rows:
        core = ms(bench(cpp, cpp_name))
        compared = f"{core / memcpy_ms:5.1f} x memcpy"
        if py_name:
            t = transforms[py_name]
            compared += (f"   module {t['engine_s'] * 1e3:7.3f} ms ({t['engine_s'] * 1e3 / py_memcpy_ms:4.1f} x memcpy)"
                         f"   numpy {t['numpy_s'] * 1e3:7.3f} ms   numpy/module {t['numpy_s'] / t['engine_s']:5.2f}")
        row(f"{label}, 10 s clip", f"{core:8.3f} ms", compared)

    loudness_ms = ms(bench(cpp, "BM_MeasureLoudnessTenSeconds"))
    row("loudness and true peak of a 10 s clip (once per capture or load)", f"{loudness_ms:8.3f} ms",
        f"{loudness_ms / memcpy_ms:5.1f} x memcpy")
    measure_ms = ms(bench(cpp, "BM_MeasureSlotTenSeconds"))
    row("  with the peak summary: the whole measure of a slot, off the capture's path", f"{measure_ms:8.3f} ms",
        f"{measure_ms / memcpy_ms:5.1f} x memcpy")
    for columns in (200, 1000, 4000):
        peaks_ms = ms(bench(cpp, f"BM_SlotPeaks/{columns}"))
        compared = f"{peaks_ms / memcpy_ms:5.2f} x memcpy"
        if columns == 1000:
            pass_ms = ms(bench(cpp, "BM_PeaksByPassOverClip/1000"))
            compared += f"   a pass over the clip {pass_ms:.3f} ms ({pass_ms / memcpy_ms:.1f} x memcpy)"
        row(f"slot_peaks of a 10 s slot, {columns} columns, per call", f"{peaks_ms:8.3f} ms", compared)

    row("capture-to-WAV of 10 s (grab, fade, encode, write, fsync)", f"{ms(bench(cpp, 'BM_CaptureTenSecondsToWav')):8.3f} ms")
    save = transforms.get("save 10 s slot vs numpy+wave+fsync")
    if save:
        rows[-1] = (rows[-1][0], rows[-1][1],
                    f"module save {save['engine_s'] * 1e3:.3f} ms, numpy+wave+fsync {save['numpy_s'] * 1e3:.3f} ms")
    row("WAV load of ten 10 s slots", f"{ms(bench(cpp, 'BM_LoadTenFullSlots')):8.3f} ms")
    row("import of the module", f"{footprint['import_s'] * 1e3:8.3f} ms",
        f"{footprint['import_after_numpy_s'] * 1e3:.3f} ms with numpy already imported")
    engine_rss = footprint["rss_running_ten_slots_bytes"] - footprint["rss_interpreter_with_numpy_bytes"]
    row("resident memory, running engine, ten full slots", f"{footprint['rss_running_ten_slots_bytes'] / 2**20:8.1f} MiB",
        f"{engine_rss / 2**20:.1f} MiB above the interpreter with numpy")

    p = passthrough
    row("passthrough delay, microphone to virtual microphone (median / p99)",
        f"{p['steady_median_ms']:.1f} / {p['steady_p99_ms']:.1f} ms",
        f"over {p['steady_s']:.0f} s, automatic target {p['stats'].get('target_ms', float('nan')):.1f} ms, "
        f"{p['steady_lost']} of {p['steady_clicks']} clicks lost")
    recovery = "-" if p["recovery_s"] is None else f"{p['recovery_s']:.2f} s"
    row(f"  back within {p['back_to_ms']:.0f} ms of it after a {p['freeze_s']:.0f} s freeze", recovery,
        "from the end of the freeze (SIGSTOP, SIGCONT) to the first click from which on all are")
    row("CPU of the idle engine, passthrough running (% of one core)", f"{p['engine_cpu_percent']:.2f} %",
        f"over {p['idle_s']:.0f} s, nothing played")
    ratio = p["engine_cpu_percent"] / p["pipe_cpu_percent"] if p["pipe_cpu_percent"] > 0 else float("inf")
    row("  pacat | pacat at 10 ms, same devices", f"{p['pipe_cpu_percent']:.2f} %", f"engine / pipe {ratio:.2f}")

    for label, w in p["pipewire"].items():
        row(f"on PipeWire, {label}: passthrough delay, microphone to virtual microphone (median)",
            f"{w['steady_median_ms']:.1f} ms",
            f"pw-loopback between the same nodes {w['loopback_median_ms']:.1f} ms, "
            f"{w['steady_median_ms'] - w['loopback_median_ms']:+.1f} ms (target: at most +1 ms)")
        cpu_ratio = w["engine_cpu_percent"] / w["loopback_cpu_percent"] if w["loopback_cpu_percent"] > 0 else float("inf")
        row(f"on PipeWire, {label}: CPU of the idle engine (% of one core)", f"{w['engine_cpu_percent']:.2f} %",
            f"pw-loopback {w['loopback_cpu_percent']:.2f} %, engine / loopback {cpu_ratio:.2f} (target: at most 1.5)")
        recovery = "-" if w["recovery_s"] is None else f"{w['recovery_s']:.2f} s"
        row(f"on PipeWire, {label}: back within {w['back_to_ms']:.0f} ms after a {w['freeze_s']:.0f} s freeze",
            recovery, f"{w['steady_lost']} of {w['steady_clicks']} clicks lost in the steady stretch"
            + (f", {w['steady_lost_by_recording']} of them in a cycle the recording itself missed"
               if w.get("steady_lost_by_recording") else ""))

    width = max(len(r[0]) for r in rows)
    value_width = max(len(r[1]) for r in rows)
    print(f"{'measurement':{width}}  {'value':>{value_width}}  comparison")
    print("-" * (width + value_width + 80))
    for name, value, compared in rows:
        print(f"{name:{width}}  {value.strip():>{value_width}}  {compared}".rstrip())


if __name__ == "__main__":
    main()
