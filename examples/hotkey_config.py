"""The hotkey map provider: where the engine gets the user's key choices.

The engine does not read key choices from a file of its own. At every binding pass (in
reload_config, init_engine and reload_hotkeys) it imports a module named hotkey_config and calls
its load_hotkeys(), which returns a map from action name to key text, e.g.
{"capture": "num add", "play": "ctrl+alt", "stop": "F10"} (actions: capture, play,
pitch_down, pitch_up, reverse, local, stop). An action the map leaves out keeps the
engine's own key; without this module (or when load_hotkeys() fails) the engine prints
"[WARN] Failed to load hotkeys, using defaults: ..." and uses its own keys for every action.

The GUI keeps the user's choices where it likes; this provider holds the map that the host gives
it with use_file(). It needs only to be importable by that name: examples/host.py finds it
beside itself."""

from __future__ import annotations

import json
from pathlib import Path

_keys: dict[str, str] = {}


def use_file(path: str | Path) -> None:
    """Takes the key choices from a JSON object of action name -> key text.

    Raises ValueError with one line when the file cannot be read or holds anything else."""
    try:
        keys = json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise ValueError(f"{path}: {e}") from None
    if not isinstance(keys, dict) or not all(isinstance(v, str) for v in keys.values()):
        raise ValueError(f"{path}: expected a JSON object of action name -> key text")
    _keys.clear()
    _keys.update(keys)


def load_hotkeys() -> dict[str, str]:
    """The map the engine binds; empty: the engine's own key for every action."""
    return dict(_keys)
