"""The configuration entry points as the host sees them."""

import json

import pytest


def wendrel_dir(appdata):
    d = appdata / "Wendrel"
    d.mkdir(exist_ok=True)
    return d


@pytest.mark.parametrize("entry", ["reload_config", "load_record_length"])
def test_bank_directory_failure_is_oserror_naming_the_path(run_engine, appdata, entry):
    app = wendrel_dir(appdata)
    (app / "active_profile.txt").write_text("3\n")
    (app / "profiles").mkdir()
    (app / "profiles" / "profile_3_data").write_text("a file in the way")
    r = run_engine(
        f"""
        import os
        try:
            m.{entry}()
        except OSError as e:
            print("errno", e.errno is not None, "filename", e.filename == m.BANK_DIR)
            print("bank", os.path.basename(m.BANK_DIR))
        """
    )
    assert r.returncode == 0, r.stderr
    assert "errno True filename True" in r.lines
    assert "bank profile_3_data" in r.lines


def test_huge_integers_reach_python_exactly(run_engine, appdata):
    huge = 10**40 + 7
    (wendrel_dir(appdata) / "config.json").write_text(
        json.dumps({"pitch_down": huge, "replay_volume": -(2**70), "pitch_up": 1e300})
    )
    r = run_engine(
        f"""
        m.reload_config()
        assert m.pitch_down == {huge} and type(m.pitch_down) is int
        assert m.replay_volume == -(2**70)
        assert m.pitch_up == int(1e300)
        print("exact")
        """
    )
    assert r.returncode == 0, r.stderr
    assert "exact" in r.lines


def test_error_line_goes_to_the_hosts_stdout_and_reload_goes_on(run_engine, appdata):
    (wendrel_dir(appdata) / "config.json").write_text('{"record_length": 5, "pitch_up": "abc", "mic_volume": 0.5}')
    r = run_engine(
        """
        import contextlib, io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            m.reload_config()
        print(repr(out.getvalue()))
        print(m.play_seconds, m.pitch_up, m.mic_volume)
        """
    )
    assert r.returncode == 0, r.stderr
    # The hotkeys are re-bound after the failed read (here with the default keys).
    assert r.lines[0] == repr(
        "Config load error: pitch_up: invalid literal for int: 'abc'\n"
        "[WARN] Failed to load hotkeys, using defaults: No module named 'hotkey_config'\n"
    )
    assert r.lines[1] == "5.0 4 1.0"


def test_invalid_json_line_says_what_and_where(run_engine, appdata):
    (wendrel_dir(appdata) / "config.json").write_text('{"record_length": 5,\n "pitch_up": }')
    r = run_engine("m.load_record_length()\nprint(m.play_seconds)")
    assert r.returncode == 0, r.stderr
    assert r.lines[0].startswith("Config load error: invalid JSON: ")
    assert "line 2" in r.lines[0]
    assert r.lines[1] == "3.0"
