"""The module's type stub, installed beside it: the example host type-checks strictly against it,
and stubtest compares it with the built module (names, parameters, defaults, writability), so the
stub cannot drift from the module."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy (requirements-dev.txt)")


def mypy_env(appdata: Path) -> dict[str, str]:
    # No cache left behind; the module loads (stubtest imports it) with a private APPDATA and
    # without a sound card.
    env = dict(os.environ, APPDATA=str(appdata), WENDREL_AUDIO_BACKEND="double", MYPY_CACHE_DIR=os.devnull)
    env.pop("MYPYPATH", None)
    return env


def test_the_stub_and_its_marker_are_installed_beside_the_module():
    spec = importlib.util.find_spec("wendrel_engine_embeddable")
    assert spec is not None and spec.origin is not None
    folder = Path(spec.origin).parent
    assert (folder / "wendrel_engine_embeddable.pyi").read_text() == (ROOT / "python" / "wendrel_engine_embeddable.pyi").read_text()
    assert (folder / "wendrel_engine_embeddable-stubs" / "__init__.pyi").read_text() == (ROOT / "python" / "wendrel_engine_embeddable.pyi").read_text()
    assert (folder / "wendrel_engine_embeddable-stubs" / "py.typed").exists()


def test_the_example_host_type_checks_strictly(appdata):
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "examples/host.py"],
        cwd=ROOT, env=mypy_env(appdata), capture_output=True, text=True, timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_stub_matches_the_built_module(appdata):
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "wendrel_engine_embeddable",
         "--allowlist", str(ROOT / "tests" / "py" / "stubtest_allowlist.txt")],
        cwd=appdata, env=mypy_env(appdata), capture_output=True, text=True, timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr
