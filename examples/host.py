"""A small host in the style of the Wendrel GUI: pick the devices, load the configuration, start the
engine, run until Ctrl-C (or SIGTERM), shut down. The engine's lines appear as they happen.

Nothing of the user's configuration is written unless asked with --set or --profile; the
configuration lives in APPDATA/Wendrel (--appdata chooses another APPDATA for this run). SIGHUP
reloads it, as the GUI does after the user changed a setting or the profile.

A device the user named that the engine cannot open ends the host with the engine's error and a
non-zero exit status; with the default devices, an engine that could start only its capture keeps
running that way."""

from __future__ import annotations

import argparse
import atexit
import io
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn, TextIO

if TYPE_CHECKING:
    from wendrel_engine_embeddable import DeviceEntry

# Names the test sound server gives its devices; they do not count as this machine's own devices.
PRIVATE_SERVER_PREFIX = "wendrel_"
PROG = "host.py"
VIRTUAL_MIC_NAME = "Wendrel Virtual Microphone"


class HostError(Exception):
    """Bad input or a device that does not work: one line for the user, exit status 1."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, not argparse's usage block: the user sees what to change at once.
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def key_value(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expects KEY=VALUE, e.g. record_length=5, not {text!r}")
    return key, value


def profile_number(text: str) -> int:
    try:
        return int(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"expects the profile's number, e.g. 2, not {text!r}") from None


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    ap = Parser(prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vmic", help="virtual microphone output (index or name; default: the default output)")
    ap.add_argument("--headset", help="headset output (index or name; default: the default output)")
    ap.add_argument("--mic", help="microphone input (index or name; default: the default input)")
    ap.add_argument("--capture", help="separate capture input (index or name; default: the microphone)")
    ap.add_argument("--make-virtual-mic", nargs="?", const=VIRTUAL_MIC_NAME, metavar="NAME",
                    help=f"Linux: make a microphone named NAME (default: {VIRTUAL_MIC_NAME!r}) on the sound server "
                         "and play into it instead of --vmic; a game picks NAME as its microphone (removed again "
                         "at the end)")
    ap.add_argument("--list-devices", action="store_true", help="list the audio devices and exit")
    ap.add_argument("--check-devices", action="store_true",
                    help="say whether this machine has an input and an output device of its own (exit 0) or "
                         "which is missing (exit 1)")
    ap.add_argument("--appdata", help="APPDATA folder for this run (the engine uses APPDATA/Wendrel)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE", type=key_value,
                    help="write a setting into config.json before starting (a JSON value, e.g. record_length=5 or "
                         "mic_passthrough=false); a key the engine does not know, or a value it does not take, "
                         "is refused with the known keys or what the key takes")
    ap.add_argument("--profile", type=profile_number, help="write the active profile number before starting")
    ap.add_argument("--hotkeys", metavar="FILE",
                    help="JSON file mapping action names (capture, play, pitch_down, pitch_up, reverse, local, "
                         "stop) to key texts; default: the engine's own keys")
    return ap.parse_args(argv)


def no_hotkeys_here() -> bool:
    """True on Linux without a display for the global hotkeys (X11) and without the desktop's portal."""
    backend = os.environ.get("WENDREL_HOTKEY_BACKEND", "")
    return (sys.platform.startswith("linux") and not os.environ.get("DISPLAY")
            and (backend == "x11" or (not backend and not os.environ.get("WAYLAND_DISPLAY"))))


def load_engine(args: argparse.Namespace) -> bool:
    """Imports the engine (loading needs APPDATA); True when no key press would reach it here."""
    listing_only = args.list_devices or args.check_devices
    if listing_only:
        # Listing needs no configuration: the engine is loaded on a data folder that goes at exit
        # (after the engine's own exit hook, which atexit runs first).
        folder = tempfile.mkdtemp(prefix="wendrel-list-")
        atexit.register(shutil.rmtree, folder, True)
        os.environ["APPDATA"] = folder
    elif args.appdata:
        os.environ["APPDATA"] = str(Path(args.appdata).resolve())
    if not os.environ.get("APPDATA"):
        raise HostError("APPDATA is not set; give --appdata DIR or export APPDATA")
    no_hotkeys = no_hotkeys_here()
    if no_hotkeys and not os.environ.get("WENDREL_HOTKEY_BACKEND"):
        # No keyboard to watch, but the devices and the options can still be checked; the host
        # stops before the engine starts (see run).
        os.environ["WENDREL_HOTKEY_BACKEND"] = "programmatic"
    try:
        import wendrel_engine_embeddable  # noqa: F401
    except ImportError as e:
        raise HostError(f"cannot load the engine: {e}") from None
    return no_hotkeys


def use_hotkey_file(path: str | None) -> None:
    """The engine asks the module hotkey_config for the key choices (examples/hotkey_config.py);
    without --hotkeys its map stays empty, which gives every action the engine's own key."""
    import hotkey_config

    if path:
        try:
            hotkey_config.use_file(path)
        except ValueError as e:
            raise HostError(f"--hotkeys {e}") from None


def requested_settings(args: argparse.Namespace) -> dict[str, object]:
    """The --set values, each checked by the engine's own rules before anything is written."""
    import wendrel_engine_embeddable as engine

    settings: dict[str, object] = {}
    for key, text in args.set:
        try:
            value = json.loads(text)
        except json.JSONDecodeError:
            value = text  # record_length=abc: a string, which the check then refuses for a number
        try:
            engine.check_setting(key, json.dumps(value))
        except ValueError as e:
            raise HostError(f"--set {key}={text}: {e}") from None
        settings[key] = value
    return settings


def write_requested_config(args: argparse.Namespace, settings: dict[str, object], appdir: Path) -> None:
    if settings:
        cfg_path = appdir / "config.json"
        cfg: dict[str, object] = {}
        if cfg_path.exists():
            try:
                cfg = json.loads(cfg_path.read_text(encoding="utf-8"))
            except (OSError, ValueError) as e:
                raise HostError(f"--set: cannot read {cfg_path}: {e}") from None
            if not isinstance(cfg, dict):
                raise HostError(f"--set: {cfg_path} holds no JSON object; the settings go into one")
        cfg.update(settings)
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
    def channels(d: DeviceEntry) -> int:
        return d["max_output_channels"] if output else d["max_input_channels"]

    kind = "output" if output else "input"
    if wanted.strip().lstrip("-").isdigit():
        index = int(wanted)
        found = [d for d in devices if d["index"] == index]
        if not found:
            known = f"0 to {len(devices) - 1}" if devices else "none"
            raise HostError(f"no device with index {index} (indices: {known}); see --list-devices")
        if channels(found[0]) <= 0:
            raise HostError(f'device {index} ({found[0]["name"]}) has no {kind} channels; see --list-devices')
        return index
    usable = [d for d in devices if channels(d) > 0]
    exact = [d for d in usable if d["name"].lower() == wanted.lower()]
    if exact:
        return exact[0]["index"]
    partial = [d for d in usable if wanted.lower() in d["name"].lower()]
    if len(partial) == 1:
        return partial[0]["index"]
    if partial:
        names = ", ".join(f'{d["index"]} {d["name"]}' for d in partial)
        raise HostError(f"{wanted!r} matches several {kind} devices ({names}); give the full name or the index")
    raise HostError(f"no {kind} device matches {wanted!r}; see --list-devices")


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


def print_devices(devices: list[DeviceEntry]) -> int:
    if not devices:
        print(f"{PROG}: no audio devices: PortAudio finds no sound card or sound server on this machine",
              file=sys.stderr)
        return 1
    for d in devices:
        flags = " ".join(f for f, on in (("default-in", d["default_input"]), ("default-out", d["default_output"])) if on)
        print(f'{d["index"]:3}  {d["name"]:<32} in={d["max_input_channels"]:<3} out={d["max_output_channels"]:<3} '
              f'{d["host_api"]} {flags}'.rstrip(), flush=True)
    return 0


def check_devices(devices: list[DeviceEntry]) -> int:
    """One line that says what this machine has, or which of the two is missing; exit status 1 then."""
    own = own_devices(devices)
    inputs = sum(d["max_input_channels"] > 0 for d in own)
    outputs = sum(d["max_output_channels"] > 0 for d in own)

    def count(n: int, kind: str) -> str:
        return f"no {kind} device" if n == 0 else f"{n} {kind} device{'s' if n > 1 else ''}"

    print(f"{count(inputs, 'input')} and {count(outputs, 'output')} of this machine's own", flush=True)
    return 0 if inputs and outputs else 1


class LineTap:
    """Passes the engine's lines on to the real stdout and keeps them, so that the host can quote
    the engine's own error when a device does not open."""

    def __init__(self, out: TextIO):
        self.out = out
        self.lines: list[str] = []
        self._partial = ""

    def write(self, text: str) -> int:
        self.out.write(text)
        self._partial += text
        *done, self._partial = self._partial.split("\n")
        self.lines.extend(done)
        return len(text)

    def flush(self) -> None:
        self.out.flush()

    def __getattr__(self, name: str) -> object:
        return getattr(self.out, name)


def describe(devices: list[DeviceEntry], index: int | None, option: str) -> str:
    if index is None:
        return "the default device"
    name = next((d["name"] for d in devices if d["index"] == index), "?")
    return f"{option} {name} (device {index})"


def check_started(args: argparse.Namespace, devices: list[DeviceEntry], picked: dict[str, int | None],
                  lines: list[str]) -> str | None:
    """After init_engine: None when the engine runs as asked, else the reason to stop.

    init_engine reports its outcome only by its lines; the streams show which outcome it was."""
    import wendrel_engine_embeddable as engine

    errors = [line for line in lines if line.startswith("[ERROR]")]
    error = f": {errors[-1]}" if errors else ""
    capture = engine._capture_stream
    if capture is None or not capture.active:
        dev = describe(devices, picked["capture"] if args.capture else picked["mic"],
                       "--capture" if args.capture else "--mic")
        return f"the microphone capture did not start on {dev}{error}"
    passthrough = engine._passthrough_stream
    if engine.mic_passthrough and (passthrough is None or not passthrough.active):
        if args.vmic is None and args.mic is None:
            print(f"{PROG}: no passthrough on the default devices; running with the capture only", flush=True)
            return None
        return (f"the passthrough from {describe(devices, picked['mic'], '--mic')} to "
                f"{describe(devices, picked['vmic'], '--vmic')} did not open{error}")
    return None


def reload_settings() -> None:
    """What the GUI does after the user changed a setting or switched the profile."""
    import wendrel_engine_embeddable as engine

    bank_before = engine.BANK_DIR
    engine.reload_config()
    if engine.BANK_DIR != bank_before:
        # reload_config only points new captures at the new profile's folder: until load_slots()
        # reads that folder, plays use the old profile's clips (and saving one would write it there).
        engine.load_slots()


def run(args: argparse.Namespace, no_hotkeys: bool) -> int:
    import wendrel_engine_embeddable as engine

    # Every option is checked before the first thing that has effects, also where the engine
    # cannot run for want of a display: a mistake in them shows before that.
    devices = engine.list_devices()
    picked = {
        "vmic": pick(devices, args.vmic, output=True),
        "headset": pick(devices, args.headset, output=True),
        "mic": pick(devices, args.mic, output=False),
        "capture": pick(devices, args.capture, output=False),
    }
    settings = requested_settings(args)
    use_hotkey_file(args.hotkeys)
    if no_hotkeys:
        # The engine would run, but no key would reach it: a host without hotkeys does nothing.
        raise HostError("no display for the global hotkeys (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                        "run it in a desktop session, or run the headless demo: bash scripts/run.sh --demo")

    if args.make_virtual_mic:
        try:
            picked["vmic"] = engine.ensure_virtual_microphone(args.make_virtual_mic)
        except RuntimeError as e:
            raise HostError(str(e)) from None
        # The list as it is now names the new device in the host's messages.
        devices = engine.list_devices()
        if sys.platform != "win32":  # on Windows the engine's own line names the cable's side to pick
            print(f"virtual microphone {args.make_virtual_mic!r} made: pick it as the microphone in the game",
                  flush=True)

    write_requested_config(args, settings, Path(os.environ["APPDATA"]) / "Wendrel")

    # Plain flags that the handlers set: a threading.Event's set() would take the event's lock,
    # which this thread may hold at the moment the handler runs on it.
    requested = {"stop": False, "reload": False}
    # Installed before the engine starts, so that Ctrl-C or SIGTERM at any moment ends in one clean shutdown.
    signal.signal(signal.SIGINT, lambda *_: requested.update(stop=True))
    signal.signal(signal.SIGTERM, lambda *_: requested.update(stop=True))
    if hasattr(signal, "SIGHUP"):  # Windows has none
        signal.signal(signal.SIGHUP, lambda *_: requested.update(reload=True))

    # The engine's exit hook shuts it down on every way out of here, when the host exits. This
    # host calls neither shutdown_engine nor main_with_stop_flag (which ends in it): the hook
    # runs in any case and prints the shutdown lines each time, so shutting down here as well
    # would print them twice.
    engine.reload_config()
    tap = LineTap(sys.stdout)
    sys.stdout = tap
    try:
        engine.init_engine(picked["vmic"], picked["headset"], picked["mic"], picked["capture"])
    finally:
        sys.stdout = tap.out
    problem = check_started(args, devices, picked, tap.lines)
    if problem:
        raise HostError(problem)
    # init_engine binds the hotkeys once more on top of reload_config's binding; re-binding
    # leaves one binding per key, so that one press runs its action once.
    engine.reload_hotkeys()
    print(f"engine running (data folder {engine.APPDIR}); press Ctrl-C to stop", flush=True)
    # Short sleeps, so that the signal handlers run promptly on this thread.
    while not requested["stop"]:
        time.sleep(0.2)
        if requested["reload"]:
            requested["reload"] = False
            reload_settings()
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    # The engine writes its lines to sys.stdout; line buffering shows each one as it happens, also
    # when the output goes to a pipe or a file.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)
    try:
        no_hotkeys = load_engine(args)
        import wendrel_engine_embeddable as engine

        if args.list_devices:
            return print_devices(engine.list_devices())
        if args.check_devices:
            return check_devices(engine.list_devices())
        return run(args, no_hotkeys)
    except HostError as e:
        print(f"{PROG}: {e}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
