"""The passthrough on the private sound server: steady delay, recovery after a freeze, idle CPU.

A click train plays into the test microphone (a click every 0.1 s, each carrying its number in its
length) and the virtual microphone's monitor is recorded. The engine runs with its automatic target,
as a user gets it. Prints one Markdown table:

- steady delay, microphone to virtual microphone: median and p99 over --steady seconds;
- time to recover after a 1 s freeze (SIGSTOP, SIGCONT): from the end of the freeze to the first
  click from which on every click is within 10 ms of the steady median;
- CPU of the running engine over --idle seconds with nothing played, in % of one core, beside a
  plain pacat | pacat pipe at 10 ms from the same microphone to the same virtual microphone;
- on PipeWire (PIPEWIRE_REMOTE set, as the PipeWire bed exports it), both monitors recorded by one
  stream (demo_audio.Monitors), so that a cycle the recorder misses does not look like a change
  of the delay; and PipeWire's own pw-loopback
  between the same two nodes, measured the same way: its delay over the same click train, and its
  CPU at rest over the same window as the engine's, both running, the reference of a path that runs
  in one graph cycle. With --virtual-source the engine plays into the virtual source that
  ensure_virtual_microphone makes there, recorded as a game records it; pw-loopback's reference
  stays on the test bed's virtual-microphone sink, as the session manager links no stream into a
  source.

Needs the private sound server (scripts/sound_server.sh start, and its env exported).

    .venv/bin/python bench/passthrough_bench.py [--steady 60] [--idle 20] [--module-dir DIR] [--target-ms MS]
                                                [--backend pipewire|portaudio] [--virtual-source] [--json FILE]

--module-dir runs the module found in DIR instead of the installed one (to compare two builds).
--json also writes the measurements to FILE (scripts/bench.sh puts them in its table).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))
import demo_audio as da  # noqa: E402

SR = da.SAMPLE_RATE
BACK_TO_MS = 10.0
FREEZE_S = 1.0

ENGINE = r"""
import json, os, sys
import wendrel_engine_embeddable as m
if os.environ.get("BENCH_TARGET_MS"):
    m.passthrough_target_ms = float(os.environ["BENCH_TARGET_MS"])
index = {}
for d in m.list_devices():
    index.setdefault(d["name"], d["index"])
vmic = m.ensure_virtual_microphone() if os.environ.get("BENCH_VIRTUAL_SOURCE") else index["wendrel_vmic"]
m.reload_config()
m.init_engine(vmic, index["wendrel_headset"], index["wendrel_mic"])
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "stats":
        print("stats " + json.dumps(m.stats()), flush=True)
    else:
        break
m.shutdown_engine()
"""


def cpu_seconds(pids: list[int]) -> float:
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def cpu_percent(*groups: list[int], seconds: float) -> list[float]:
    """The CPU of each group of processes over the same window, in % of one core: side by side,
    both see the same machine (a virtual machine's host takes its cores back unevenly over time)."""
    before, t0 = [cpu_seconds(g) for g in groups], time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return [(cpu_seconds(g) - b) / elapsed * 100.0 for g, b in zip(groups, before)]


def recording_missed_after(measured, k: int) -> bool:
    """Whether the recording itself missed samples between click k and the next. The clicks are sent
    exactly da.CLICK_SPACING apart and the microphone's own channel passes nothing of the engine's, so
    the next click comes early there only when the recorder lost a cycle; a copy of click k on its way
    one cycle later fell into that gap on the other channel, and its loss is the recording's."""
    return k + 1 < len(measured) and measured[k + 1][0] - measured[k][0] < da.CLICK_SPACING / SR - 0.001


def steady_clicks(measured, started: float, steady: float, watch: da.StallWatch) -> tuple[list[float], int, int, int]:
    """The delays of the clicks heard in the steady stretch; how many of its clicks were lost; how
    many of those were on their way as the whole machine stood still (da.StallWatch); and how many
    went in a cycle that the recording itself missed."""
    within = [k for k, (t, _) in enumerate(measured) if started + 0.5 < t < started + steady]
    lost = [k for k in within if measured[k][1] is None]
    return ([measured[k][1] for k in within if measured[k][1] is not None], len(lost),
            sum(da.stall_near(watch.stalls(), measured[k][0] - 0.15, measured[k][0] + 0.15) is not None for k in lost),
            sum(recording_missed_after(measured, k) for k in lost))


def stalls_in(watch: da.StallWatch, started: float, steady: float) -> list[float] | None:
    """The length of each stall of the whole machine in the steady stretch (ms); None when untimed."""
    return [round((b - a) * 1000, 1) for a, b in watch.stalls() if started < b and a < started + steady] \
        if watch.available else None


def start_loopback(env: dict) -> subprocess.Popen:
    """PipeWire's own pw-loopback from the test microphone's sink to the virtual microphone."""
    loopback = subprocess.Popen(["pw-loopback", "--channels", "1",
                                 "--capture-props=target.object=wendrel_mic_src stream.capture.sink=true "
                                 "node.dont-reconnect=true",
                                 "--playback-props=target.object=wendrel_vmic node.dont-reconnect=true"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return loopback


def loopback_reference(env: dict, steady: float) -> dict:
    """pw-loopback's delay and lost clicks over the click train, the engine not running."""
    loopback = start_loopback(env)
    try:
        monitors = da.Monitors(["wendrel_mic_src", "wendrel_vmic"], env)
        mic, vmic = monitors.parts
        watch = da.StallWatch()
        try:
            player, feeder = da.feed_mic(da.click_train(steady + 1.0), env)
            started = time.monotonic()
            feeder.join()
            player.wait(timeout=steady + 20)
            time.sleep(0.5)
        finally:
            monitors.stop()
            watch.stop()
    finally:
        loopback.terminate()
        loopback.wait()
    delays, lost, lost_at_stalls, by_recording = steady_clicks(da.click_delays(mic, vmic), started, steady, watch)
    return {"loopback_median_ms": float(np.median(delays)),
            "loopback_clicks": len(delays) + lost, "loopback_lost": lost, "loopback_lost_at_stalls": lost_at_stalls,
            "loopback_lost_by_recording": by_recording,
            "loopback_stalls_ms": stalls_in(watch, started, steady)}


def lost_text(lost: int, heard: int, at_stalls: int, by_recording: int = 0) -> str:
    why = [f"{at_stalls} as the whole machine stood still"] if at_stalls else []
    why += [f"{by_recording} in a cycle the recording itself missed"] if by_recording else []
    return f"{lost} of {lost + heard}" + (f" ({'; '.join(why)})" if why else "")


def stalls_text(stalls: list[float] | None) -> str:
    return "not timed" if stalls is None else ", ".join(f"{ms:.0f}" for ms in stalls) or "none"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steady", type=float, default=60.0)
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--module-dir")
    ap.add_argument("--target-ms", type=float, help="the passthrough's target (default: automatic)")
    ap.add_argument("--backend", choices=["pipewire", "portaudio"],
                    help="the engine's audio backend (default: the one it picks itself)")
    ap.add_argument("--virtual-source", action="store_true",
                    help="on PipeWire: the engine plays into the virtual source that ensure_virtual_microphone makes, "
                         "recorded as a game records it")
    ap.add_argument("--json", help="also write the measurements to this file")
    args = ap.parse_args()
    if not os.environ.get("PULSE_SERVER"):
        sys.exit("no private sound server: run scripts/sound_server.sh start and export its env")
    if args.virtual_source and not os.environ.get("PIPEWIRE_REMOTE"):
        sys.exit("--virtual-source needs the private PipeWire (WENDREL_SOUND_SERVER=pipewire)")
    vmic_node = "wendrel_virtual_microphone" if args.virtual_source else "wendrel_vmic"

    with tempfile.TemporaryDirectory(prefix="wendrel-ptbench-", dir=os.environ.get("TMPDIR")) as work:
        (Path(work) / "appdata").mkdir()
        env = dict(os.environ, APPDATA=str(Path(work) / "appdata"), WENDREL_HOTKEY_BACKEND="programmatic",
                   PYTHONUNBUFFERED="1")
        env.pop("WENDREL_AUDIO_BACKEND", None)
        if args.backend:
            env["WENDREL_AUDIO_BACKEND"] = args.backend
        if args.target_ms:
            env["BENCH_TARGET_MS"] = str(args.target_ms)
        if args.virtual_source:
            env["BENCH_VIRTUAL_SOURCE"] = "1"
        if args.module_dir:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, (args.module_dir, env.get("PYTHONPATH"))))

        pipe = subprocess.Popen("pacat --record --raw --latency-msec=10 --device=wendrel_mic_src.monitor | "
                                "pacat --playback --raw --latency-msec=10 --device=wendrel_vmic",
                                shell=True, env=env, start_new_session=True)
        time.sleep(1.0)
        children = [int(p) for p in subprocess.run(["pgrep", "-s", str(pipe.pid)], capture_output=True,
                                                   text=True).stdout.split()]
        (pipe_cpu,) = cpu_percent([p for p in children if p != pipe.pid], seconds=args.idle)
        os.killpg(pipe.pid, signal.SIGTERM)
        pipe.wait()
        loopback = loopback_reference(env, args.steady) if os.environ.get("PIPEWIRE_REMOTE") else {}

        engine = subprocess.Popen([sys.executable, "-c", ENGINE], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        for line in engine.stdout:
            lines.append(line.rstrip("\n"))
            if lines[-1] == "ready":
                break
        else:
            sys.exit("the engine did not start:\n" + "\n".join(lines))
        monitors = da.Monitors(["wendrel_mic_src", vmic_node], env)
        mic, vmic = monitors.parts
        watch = da.StallWatch()
        try:
            time.sleep(2.0)
            if loopback:
                # At rest side by side: both run in every cycle of the same graph.
                beside = start_loopback(env)
                try:
                    engine_cpu, loopback["loopback_cpu_percent"] = cpu_percent([engine.pid], [beside.pid],
                                                                               seconds=args.idle)
                finally:
                    beside.terminate()
                    beside.wait()
            else:
                (engine_cpu,) = cpu_percent([engine.pid], seconds=args.idle)
            player, feeder = da.feed_mic(da.click_train(args.steady + 4.0 + FREEZE_S), env)
            started = time.monotonic()
            time.sleep(args.steady + 0.5)
            os.kill(engine.pid, signal.SIGSTOP)
            time.sleep(FREEZE_S)
            os.kill(engine.pid, signal.SIGCONT)
            thawed = time.monotonic()
            feeder.join()
            player.wait(timeout=args.steady + 20)
            time.sleep(0.5)
            engine.stdin.write("stats\n")
            engine.stdin.flush()
            stats = {}
            for line in engine.stdout:
                if line.startswith("stats "):
                    stats = json.loads(line[len("stats "):])
                    break
        finally:
            if engine.poll() is None:
                engine.stdin.write("quit\n")
                engine.stdin.flush()
                engine.communicate(timeout=20)
            monitors.stop()
            watch.stop()

    measured = da.click_delays(mic, vmic)
    steady, lost, lost_at_stalls, lost_by_recording = steady_clicks(measured, started, args.steady, watch)
    median = float(np.median(steady))
    after = [(t, d) for t, d in measured if t > thawed]
    recovered = None
    for k, (t, _) in enumerate(after):
        if all(d is not None and abs(d - median) <= BACK_TO_MS for _, d in after[k:]):
            recovered = t - thawed
            break
    results = {
        "steady_s": args.steady, "idle_s": args.idle, "freeze_s": FREEZE_S, "back_to_ms": BACK_TO_MS,
        "steady_median_ms": median, "steady_p99_ms": float(np.percentile(steady, 99)),
        "steady_clicks": lost + len(steady), "steady_lost": lost, "recovery_s": recovered,
        "steady_lost_at_stalls": lost_at_stalls, "steady_lost_by_recording": lost_by_recording,
        "steady_stalls_ms": stalls_in(watch, started, args.steady),
        "engine_cpu_percent": engine_cpu, "pipe_cpu_percent": pipe_cpu, "stats": stats, **loopback,
        "freeze_ended_at_s": thawed - started,
        "delays": [(round(t - started, 4), d) for t, d in measured],  # seconds into the click train, ms
    }
    rows = [("steady delay, median (ms)", f"{median:.1f}"),
            ("steady delay, p99 (ms)", f"{results['steady_p99_ms']:.1f}"),
            ("clicks lost in the steady stretch", lost_text(lost, len(steady), lost_at_stalls, lost_by_recording)),
            ("stalls of the whole machine in it (ms)", stalls_text(results["steady_stalls_ms"])),
            (f"recovery after a {FREEZE_S:.0f} s freeze (s)", "-" if recovered is None else f"{recovered:.2f}"),
            (f"CPU of the idle engine over {args.idle:.0f} s (% of one core)", f"{engine_cpu:.2f}"),
            ("CPU of pacat | pacat at 10 ms (% of one core)", f"{pipe_cpu:.2f}"),
            *([("pw-loopback's delay, median (ms)", f"{loopback['loopback_median_ms']:.1f}"),
               ("CPU of pw-loopback at rest (% of one core)", f"{loopback['loopback_cpu_percent']:.2f}"),
               ("pw-loopback's clicks lost", lost_text(loopback["loopback_lost"], loopback["loopback_clicks"]
                                                       - loopback["loopback_lost"], loopback["loopback_lost_at_stalls"],
                                                       loopback["loopback_lost_by_recording"])),
               ("stalls of the whole machine meanwhile (ms)", stalls_text(loopback["loopback_stalls_ms"]))]
              if loopback else []),
            ("engine's target (ms)", f"{stats.get('target_ms', float('nan')):.1f}"),
            ("underflows out / overflows in, the engine's own count (the freeze included)",
             f"{stats.get('output_underflows')} / {stats.get('input_overflows')}")]
    print("| passthrough | value |\n|---|---|")
    for label, value in rows:
        print(f"| {label} | {value} |")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
