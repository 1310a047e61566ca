"""The host's hotkey map provider, `hotkey_config.load_hotkeys()`, as the binding pass sees it,
and hotkeys pressed through the programmatic service running the engine's actions."""

import textwrap

import pytest

PROVIDERS = {
    "custom_map": (
        'return {"capture": "ctrl+alt", "stop": "F9", "unused": "x"}',
        [],
        {"18": "ctrl+alt+num 3", "60": "F9"},
        {"capture": "ctrl+alt", "stop": "F9", "unused": "x"},
    ),
    "empty_map": ("return {}", [], {"0": "num add+num 0", "60": "F10"}, {}),
    "failing": (
        'raise KeyError("profile missing")',
        ["[WARN] Failed to load hotkeys, using defaults: 'profile missing'"],
        {"18": "num add+num 3", "60": "F10"},
        {"capture": "num add", "play": "num enter", "pitch_down": "num divide", "pitch_up": "num multiply",
         "reverse": "num subtract", "local": "num decimal"},
    ),
}


def write_provider(folder, body):
    (folder / "hotkey_config.py").write_text(
        "def load_hotkeys():\n" + textwrap.indent(body, "    ") + "\n"
    )


@pytest.mark.parametrize(("body", "lines", "texts", "current"), list(PROVIDERS.values()), ids=list(PROVIDERS))
def test_binding_pass_asks_the_hosts_provider(run_engine, tmp_path, body, lines, texts, current):
    write_provider(tmp_path, body)
    r = run_engine(
        f"""
        import json, sys
        sys.path.insert(0, {str(tmp_path)!r})
        m.setup_hotkeys()
        h = m._hotkey_handlers
        print(json.dumps({{"n": len(h), "texts": {{k: h[int(k)] for k in {list(texts)!r}}},
                          "current": dict(m.current_hotkeys)}}))
        """
    )
    assert r.returncode == 0, r.stderr
    *printed, result, _, _ = r.lines
    assert printed == lines
    assert result == __import__("json").dumps({"n": 61, "texts": texts, "current": current})


def test_provider_with_no_map_fails_the_reload(run_engine, tmp_path):
    write_provider(tmp_path, "return None")
    r = run_engine(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        print(m.reload_hotkeys(), m._hotkey_handlers)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith("[ERROR] Hotkey reload failed: ")
    assert r.lines[1] == "False []"


def test_pressed_hotkeys_run_the_actions_and_errors_are_reported(run_engine):
    r = run_engine(
        """
        m.load_record_length()
        m.setup_hotkeys()
        m._press_hotkey("num add+num 3")     # no ring yet: the slot stays empty
        m.start_capture(None)
        import numpy as np
        m.audio_callback(np.zeros((512, 1), np.float32), 512, None, 0)  # recorded silence
        m._press_hotkey("num add+num 4")
        m.vmic_out_idx, m.head_out_idx = 1, 2
        m.speed_multiplier = 0.0             # playing fails inside the hotkey service's thread
        m._press_hotkey("num enter+num 4")
        m._press_hotkey("F10")
        print("slots", m.slots[3], m.slots[4].shape)
        """
    )
    assert r.returncode == 0, r.stderr
    lines = r.lines[1:]
    assert lines[:4] == ["Capture skipped slot 3: nothing recorded yet", "[OK] Capture stream created",
                         "Saved slot 4", "Captured slot 4"]
    assert lines[4].startswith("[ERROR] Hotkey callback failed: ")
    assert lines[5:7] == ["[STOP] Playback stopped", "slots None (144000, 1)"]
