"""The configuration entry points as the host sees them."""

import json
import os
import shutil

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
    huge = -(10**40 + 7)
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


# Each file the host's calls read, with its size cap, the call that reads it and what it prints.
ODD_FILE_READERS = {
    "config.json": (1 << 20, "m.reload_config()"),
    "active_profile.txt": (4096, "m.reload_config()"),
    "slot0.wav": (256 << 20, "m.load_record_length(); m.load_slots()"),
}
ODD_KINDS = {
    "fifo": "a FIFO, not a regular file",
    "dev_zero_symlink": "a character device, not a regular file",
    "directory": "a directory, not a regular file",
    "oversized": None,  # "larger than <cap> bytes"
}


@pytest.fixture
def odd_file(appdata):
    """Makes the named file into the odd kind (an oversized one is sparse); removed afterwards."""
    made = []

    def make(name, kind, cap):
        app = wendrel_dir(appdata)
        path = app / name
        if name.startswith("slot"):
            path = app / "profiles" / "profile_1_data" / name
            path.parent.mkdir(parents=True)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "dev_zero_symlink":
            path.symlink_to("/dev/zero")
        elif kind == "directory":
            path.mkdir()
        else:
            with open(path, "wb") as f:
                f.truncate(cap + 1)
        made.append(path)
        return path

    yield make
    for path in made:
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


@pytest.mark.parametrize("kind", list(ODD_KINDS))
@pytest.mark.parametrize("name", list(ODD_FILE_READERS))
def test_odd_files_are_refused_at_once(run_engine, appdata, odd_file, name, kind):
    cap, call = ODD_FILE_READERS[name]
    app = wendrel_dir(appdata)
    if name != "active_profile.txt":
        (app / "active_profile.txt").write_text("2" if name == "config.json" else "1")
    if name != "config.json":
        (app / "config.json").write_text('{"pitch_up": 6}')
    path = odd_file(name, kind, cap)
    # A flood of bytes fails with an allocation error within 1 GiB instead of taking the machine's
    # memory; a hang ends at the timeout.
    r = run_engine(
        f"""
        import os, resource
        vm = os.sysconf("SC_PAGE_SIZE") * int(open("/proc/self/statm").read().split()[0])
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        {call}
        print(m.play_seconds, m.pitch_up, os.path.basename(m.BANK_DIR), m.slots[0], m.slot_mtimes[0])
        """,
        timeout=20,
    )
    assert r.returncode == 0, r.stderr
    reason = ODD_KINDS[kind] or f"larger than {cap} bytes"
    refusal = f"cannot read {path}: it is {reason}"
    # Up to the settings; the hotkey warning and the shutdown at exit are not about the files.
    lines = [line for line in r.lines if not line.startswith(("[WARN] Failed to load hotkeys", "[ENGINE] Shut"))]
    if name == "config.json":
        assert lines == [f"Config load error: {refusal}", "3.0 4 profile_2_data None 0"]
    elif name == "active_profile.txt":
        assert lines == ["3.0 6 profile_1_data None 0"]
    else:
        assert lines == [f"Load error slot 0: {refusal}", "Loaded 0 slot(s)", "3.0 6 profile_1_data None 0"]
