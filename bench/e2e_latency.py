"""Key press to virtual microphone, over several runs of the headless demo.

Each run starts its own private sound server and X display, captures a spoken sentence into slot 1
and replays it with real keys (see examples/headless_demo.py). Prints, per action, the median and
the worst latency from the key press to the replay's first frame on each output, and the
passthrough's delay from the microphone to the virtual microphone; writes the same as Markdown.

    .venv/bin/python bench/e2e_latency.py [--runs 5] [--out reports/latency_runs.md]
"""

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np

MAX_PRESS_ERROR_MS = 2.5
REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))
import headless_demo as demo  # noqa: E402


def row(label, values):
    v = [x for x in values if x is not None and x == x]
    if not v:
        return f"| {label} | - | - | - | 0 |"
    return f"| {label} | {np.median(v):.1f} | {max(v):.1f} | {min(v):.1f} | {len(v)} |"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out", default=str(REPO / "reports" / "latency_runs.md"))
    args = ap.parse_args()

    per = {}
    failed_checks = undated = 0
    for n in range(args.runs):
        print(f"run {n + 1} of {args.runs} ...", flush=True)
        with tempfile.TemporaryDirectory(prefix="wendrel-bench-") as out:
            run, res, _ = demo.run_demo(Path(out), progress=demo.Progress(quiet=True))
        failed_checks += sum(not c.ok for c in demo.report_checks(run, res))
        for f in res.found:
            # A press that xdotool could not date closely (a busy machine) says little; left out.
            if f.press_error_ms <= MAX_PRESS_ERROR_MS:
                per.setdefault((f.action, f.output), []).append(f.latency_ms)
            else:
                undated += 1
            per.setdefault(("dropouts", f.output), []).append(f.dropouts)
        per.setdefault(("passthrough", "before"), []).extend(res.passthrough_start_ms)
        per.setdefault(("passthrough", "after"), []).extend(res.passthrough_ms)

    lines = [f"# Key press to sound, {args.runs} runs of the headless demo", "",
             "| what | median (ms) | worst (ms) | best (ms) | samples |", "|---|---|---|---|---|"]
    for name in demo.REPLAYS:
        lines.append(row(f"{name}: key -> virtual microphone", per.get((name, "vmic"), [])))
    for name in (*demo.REPLAYS, "local"):
        lines.append(row(f"{name}: key -> headset (lower bound)", per.get((name, "headset"), [])))
    lines.append(row("passthrough: microphone -> virtual microphone, before the actions",
                     per[("passthrough", "before")]))
    lines.append(row("passthrough: microphone -> virtual microphone, after the actions",
                     per[("passthrough", "after")]))
    lines += ["", f"Dropouts seen in the replays: {sum(per[('dropouts', 'vmic')])} on the virtual microphone, "
                  f"{sum(per[('dropouts', 'headset')])} on the headset; failed checks over all runs: {failed_checks}; "
                  f"figures left out because the press was dated only to more than ±{MAX_PRESS_ERROR_MS} ms: {undated}."]
    text = "\n".join(lines) + "\n"
    print(text)
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text, encoding="utf-8")
    print(f"written: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
