"""A small host in the style of the Wendrel GUI: pick devices, load the configuration, start the
engine, run until Ctrl-C, shut down. The engine's lines appear as they happen."""

import argparse
import os
import signal
import sys
import threading

import wendrel_engine_embeddable as engine


def pick(devices, wanted, output):
    """A device index from a number or a part of a name; None keeps the layer's default."""
    if wanted is None:
        return None
    if wanted.lstrip("-").isdigit():
        return int(wanted)
    key = "max_output_channels" if output else "max_input_channels"
    for d in devices:
        if wanted.lower() in d["name"].lower() and d[key] > 0:
            return d["index"]
    sys.exit(f"no {'output' if output else 'input'} device matches {wanted!r}; see --list-devices")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--vmic", help="virtual microphone output (index or part of its name)")
    ap.add_argument("--headset", help="headset output (index or part of its name)")
    ap.add_argument("--mic", help="microphone input (index or part of its name)")
    ap.add_argument("--capture", help="separate capture input (default: the microphone)")
    ap.add_argument("--list-devices", action="store_true", help="list the audio devices and exit")
    args = ap.parse_args()

    devices = engine.list_devices()
    if args.list_devices:
        for d in devices:
            flags = ("default in " if d["default_input"] else "") + ("default out" if d["default_output"] else "")
            print(f'{d["index"]:3} {d["name"]:<40} in={d["max_input_channels"]} out={d["max_output_channels"]} '
                  f'{d["host_api"]} {flags}')
        return 0

    vmic = pick(devices, args.vmic, output=True)
    head = pick(devices, args.headset, output=True)
    mic = pick(devices, args.mic, output=False)
    capture = pick(devices, args.capture, output=False)

    engine.reload_config()
    engine.init_engine(vmic, head, mic, capture)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    loop = threading.Thread(target=engine.main_with_stop_flag, args=(stop,), name="engine-loop")
    loop.start()
    print(f"engine running (APPDATA={os.environ.get('APPDATA')}); press Ctrl-C to stop", flush=True)
    while loop.is_alive():
        loop.join(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
