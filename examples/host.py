"""A small host in the style of the Wendrel GUI: pick the devices, load the configuration, start the
engine, run until Ctrl-C (or SIGTERM), shut down. The engine's lines appear as they happen.

Nothing of the user's configuration is written unless asked with --set or --profile; the
configuration lives in APPDATA/Wendrel (--appdata chooses another APPDATA for this run)."""

from __future__ import annotations

import argparse
import io
import json
import os
import signal
import sys
import threading
import types
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from wendrel_engine_embeddable import DeviceEntry

# Names the test sound server gives its devices; they do not count as this machine's own devices.
PRIVATE_SERVER_PREFIX = "wendrel_"


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vmic", help="virtual microphone output (index or name; default: the default output)")
    ap.add_argument("--headset", help="headset output (index or name; default: the default output)")
    ap.add_argument("--mic", help="microphone input (index or name; default: the default input)")
    ap.add_argument("--capture", help="separate capture input (index or name; default: the microphone)")
    ap.add_argument("--make-virtual-mic", nargs="?", const="Wendrel Virtual Microphone", metavar="NAME",
                    help="Linux: make a microphone named NAME on the sound server and play into it instead of "
                         "--vmic; a game picks NAME as its microphone (removed again at the end)")
    ap.add_argument("--list-devices", action="store_true", help="list the audio devices and exit")
    ap.add_argument("--check-devices", action="store_true",
                    help="exit 0 when this machine has an input and an output device of its own, 1 otherwise")
    ap.add_argument("--appdata", help="APPDATA folder for this run (the engine uses APPDATA/Wendrel)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="write a setting into config.json before starting (JSON value, e.g. record_length=5)")
    ap.add_argument("--profile", type=int, help="write the active profile number before starting")
    ap.add_argument("--hotkeys", metavar="FILE",
                    help="JSON file mapping action names (capture, play, pitch_down, pitch_up, reverse, local, "
                         "stop) to key texts; default: the engine's own keys")
    return ap.parse_args(argv)


def load_engine(args: argparse.Namespace) -> None:
    """Imports the engine; loading needs APPDATA (a missing display only leaves the hotkeys unbound)."""
    if args.appdata:
        os.environ["APPDATA"] = str(Path(args.appdata).resolve())
    if not os.environ.get("APPDATA"):
        sys.exit("APPDATA is not set; give --appdata DIR or export APPDATA")
    try:
        import wendrel_engine_embeddable  # noqa: F401
    except ImportError as e:
        sys.exit(f"cannot load the engine: {e}")


def install_hotkey_provider(path: str | None) -> None:
    """The GUI supplies the key choices through a module named hotkey_config; this host does the same.

    An empty map makes the engine use its own key for every action."""
    keys: dict[str, str] = {}
    if path:
        keys = json.loads(Path(path).read_text(encoding="utf-8"))
        if not isinstance(keys, dict):
            sys.exit(f"{path}: expected a JSON object of action name -> key text")
    provider = types.ModuleType("hotkey_config")
    setattr(provider, "load_hotkeys", lambda: dict(keys))
    sys.modules["hotkey_config"] = provider


def write_requested_config(args: argparse.Namespace, appdir: Path) -> None:
    if args.set:
        cfg_path = appdir / "config.json"
        cfg: dict[str, object] = {}
        if cfg_path.exists():
            cfg = json.loads(cfg_path.read_text(encoding="utf-8"))
        for item in args.set:
            key, sep, text = item.partition("=")
            if not sep or not key:
                sys.exit(f"--set expects KEY=VALUE, got {item!r}")
            try:
                cfg[key] = json.loads(text)
            except json.JSONDecodeError:
                cfg[key] = text
        cfg_path.write_text(json.dumps(cfg, indent=2) + "\n", encoding="utf-8")
        print(f"wrote {cfg_path}", flush=True)
    if args.profile is not None:
        profile_path = appdir / "active_profile.txt"
        profile_path.write_text(f"{args.profile}\n", encoding="utf-8")
        print(f"wrote {profile_path}", flush=True)


def pick(devices: list[DeviceEntry], wanted: str | None, output: bool) -> int | None:
    """A device index from a number or a name (exact, else a unique part); None keeps the default."""
    if wanted is None:
        return None
    if wanted.lstrip("-").isdigit():
        return int(wanted)
    usable = [d for d in devices if (d["max_output_channels"] if output else d["max_input_channels"]) > 0]
    exact = [d for d in usable if d["name"].lower() == wanted.lower()]
    if exact:
        return exact[0]["index"]
    partial = [d for d in usable if wanted.lower() in d["name"].lower()]
    if len(partial) == 1:
        return partial[0]["index"]
    kind = "output" if output else "input"
    if partial:
        names = ", ".join(f'{d["index"]} {d["name"]}' for d in partial)
        sys.exit(f"{wanted!r} matches several {kind} devices ({names}); give the full name or the index")
    sys.exit(f"no {kind} device matches {wanted!r}; see --list-devices")


def own_devices(devices: list[DeviceEntry]) -> list[DeviceEntry]:
    """The devices of this machine, leaving out those of the private test sound server."""
    private_server = bool(os.environ.get("WENDREL_SOUND_DIR")) and bool(os.environ.get("PULSE_SERVER"))
    own = []
    for d in devices:
        if d["name"].startswith(PRIVATE_SERVER_PREFIX):
            continue
        if private_server and d["name"] in ("pulse", "default"):
            continue  # with PULSE_SERVER pointing at the private server, these reach it as well
        own.append(d)
    return own


def print_devices(devices: list[DeviceEntry]) -> None:
    for d in devices:
        flags = " ".join(f for f, on in (("default-in", d["default_input"]), ("default-out", d["default_output"])) if on)
        print(f'{d["index"]:3}  {d["name"]:<32} in={d["max_input_channels"]:<3} out={d["max_output_channels"]:<3} '
              f'{d["host_api"]} {flags}'.rstrip(), flush=True)


def run(args: argparse.Namespace) -> int:
    import wendrel_engine_embeddable as engine

    devices = engine.list_devices()
    vmic = pick(devices, args.vmic, output=True)
    if args.make_virtual_mic:
        try:
            vmic = engine.ensure_virtual_microphone(args.make_virtual_mic)
        except RuntimeError as e:
            sys.exit(str(e))
        print(f"virtual microphone {args.make_virtual_mic!r} made: pick it as the microphone in the game", flush=True)
    head = pick(devices, args.headset, output=True)
    mic = pick(devices, args.mic, output=False)
    capture = pick(devices, args.capture, output=False)

    install_hotkey_provider(args.hotkeys)
    write_requested_config(args, Path(os.environ["APPDATA"]) / "Wendrel")

    stop = threading.Event()
    # Installed before the engine starts, so that Ctrl-C or SIGTERM at any moment ends in one clean shutdown.
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    loop = threading.Thread(target=engine.main_with_stop_flag, args=(stop,), name="engine-loop")
    try:
        engine.reload_config()
        engine.init_engine(vmic, head, mic, capture)
        # init_engine binds the hotkeys once more on top of reload_config's binding; re-binding
        # leaves one binding per key, so that one press runs its action once.
        engine.reload_hotkeys()
        loop.start()
    except BaseException:
        engine.shutdown_engine()
        raise
    print(f"engine running (APPDATA={os.environ['APPDATA']}); press Ctrl-C to stop", flush=True)
    # The main thread only waits, in short steps, so that the signal handlers run promptly.
    while loop.is_alive():
        loop.join(0.2)
    # main_with_stop_flag has shut the engine down (and the exit hook will run shutdown_engine again).
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    # The engine writes its lines to sys.stdout; line buffering shows each one as it happens, also
    # when the output goes to a pipe or a file.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    load_engine(args)
    import wendrel_engine_embeddable as engine

    if args.list_devices:
        print_devices(engine.list_devices())
        return 0
    if args.check_devices:
        own = own_devices(engine.list_devices())
        has_in = any(d["max_input_channels"] > 0 for d in own)
        has_out = any(d["max_output_channels"] > 0 for d in own)
        return 0 if has_in and has_out else 1

    return run(args)


if __name__ == "__main__":
    sys.exit(main())
