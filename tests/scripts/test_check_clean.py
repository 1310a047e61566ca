"""The leftover check judges what its run left behind, and only that.

`check_clean.sh run COMMAND` gives the command a /tmp of its own where it can (root and a mount
namespace), so that files which other programs write into the machine's /tmp meanwhile are not
counted; what the command itself leaves in /tmp or in the home folder fails it.
"""

import os
import shutil
import subprocess
import threading
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def private_tmp_possible():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = ["unshare", "--mount", "--propagation", "private", "sh", "-c", "mount -t tmpfs probe /tmp"]
    return subprocess.run(probe, capture_output=True).returncode == 0


needs_private_tmp = pytest.mark.skipif(not private_tmp_possible(),
                                       reason="a private /tmp needs root and a mount namespace")


@pytest.fixture
def home():
    # Not under TMPDIR: that lies in /tmp, which the run under test does not see.
    path = REPO / "build" / f"check-clean-home-{uuid.uuid4().hex[:8]}"
    (path / ".config").mkdir(parents=True)
    yield path
    shutil.rmtree(path)


def check_clean_run(home, command):
    env = dict(os.environ, HOME=str(home))
    env.pop("WENDREL_IN_PRIVATE_TMP", None)
    return subprocess.run(["bash", "scripts/check_clean.sh", "run", "bash", "-c", command], cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=180)


@pytest.mark.parametrize("where", ["/tmp", "$HOME", "$HOME/.config"])
def test_a_file_the_run_leaves_behind_fails_it(home, where):
    name = f"wendrel-planted-{uuid.uuid4().hex[:8]}"
    try:
        result = check_clean_run(home, f'mkdir -p "{where}" && touch "{where}/{name}"')
        assert result.returncode == 1
        assert name in result.stderr
    finally:
        Path("/tmp", name).unlink(missing_ok=True)  # only there when /tmp could not be private


@needs_private_tmp
def test_files_that_other_programs_write_into_tmp_meanwhile_do_not_count(home):
    done = threading.Event()
    written = []

    def other_program():
        while not done.is_set():
            path = Path("/tmp", f"other-program-{uuid.uuid4().hex[:8]}")
            path.write_text("not the run's")
            written.append(path)
            done.wait(0.05)

    writer = threading.Thread(target=other_program)
    writer.start()
    try:
        result = check_clean_run(home, "sleep 1")
    finally:
        done.set()
        writer.join()
        for path in written:
            path.unlink(missing_ok=True)
    assert len(written) > 5
    assert result.returncode == 0, result.stdout + result.stderr
    assert "nothing left behind" in result.stdout
