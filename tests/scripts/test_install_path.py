"""The scripts' package step on a machine that has none of their packages.

Each script runs with stand-ins for dpkg-query, apt-cache and apt-get first on PATH: dpkg-query
finds nothing installed, apt-cache answers with a policy text far longer than a pipe holds (as the
real one does for a package with many versions), and apt-get only writes down what it was asked.
WENDREL_PACKAGES_ONLY=1 ends each script right after its package step.
"""

import os
import stat
import subprocess
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# A version table longer than a pipe's buffer (64 KiB): a reader that stops at the candidate line
# leaves apt-cache writing into a closed pipe.
POLICY_TAIL_LINES = 4000

STAND_INS = {
    "dpkg-query": r"""
        #!/usr/bin/env bash
        # -W -f=FORMAT PACKAGE...: every package is "installed" in STUB_INSTALLED, else unknown.
        shift 2
        printf '%s\n' "$*" >>"$STUB_LOG.dpkg-query"
        status=1
        for p in "$@"; do
          if [[ " $STUB_INSTALLED " == *" $p "* ]]; then
            echo "$p install ok installed"
            status=0
          else
            echo "dpkg-query: no packages found matching $p" >&2
          fi
        done
        exit $status
    """,
    "apt-cache": r"""
        #!/usr/bin/env bash
        # policy PACKAGE...: a candidate for each, except those in STUB_NO_CANDIDATE.
        [ "$1" = policy ] || exit 100
        shift
        for p in "$@"; do
          echo "$p:"
          echo "  Installed: (none)"
          if [[ " $STUB_NO_CANDIDATE " == *" $p "* ]]; then
            echo "  Candidate: (none)"
          else
            echo "  Candidate: 1.0-1"
          fi
          echo "  Version table:"
        done
        for ((i = 0; i < __TAIL__; i++)); do
          echo "     1.0-$i 500"
          echo "        500 file:/srv/mirror bookworm/main amd64 Packages"
        done
    """.replace("__TAIL__", str(POLICY_TAIL_LINES)),
    "apt-get": r"""
        #!/usr/bin/env bash
        printf '%s\n' "$*" >>"$STUB_LOG.apt-get"
    """,
    "sudo": r"""
        #!/usr/bin/env bash
        exec "$@"
    """,
}

# script and arguments, and packages its install must include (a sample of each list).
SCRIPTS = [
    pytest.param(["setup.sh"], {"libgtest-dev", "libbenchmark-dev", "rtkit", "shellcheck", "pulseaudio", "espeak-ng"},
                 id="setup"),
    pytest.param(["setup.sh", "--module"], {"portaudio19-dev", "espeak-ng", "xdotool"}, id="setup-module"),
    pytest.param(["sanitizers.sh"], {"clang-22", "libclang-rt-22-dev", "llvm-22", "libgtest-dev"}, id="sanitizers"),
    pytest.param(["windows_test.sh"], {"wine64", "g++-mingw-w64-x86-64-posix", "dpkg-dev"}, id="windows"),
    pytest.param(["check_scripts.sh"], {"shellcheck"}, id="check-scripts"),
]


@pytest.fixture
def stand_ins(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in STAND_INS.items():
        path = bin_dir / name
        path.write_text(textwrap.dedent(text).lstrip())
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return tmp_path


def run_script(work, argv, installed="", no_candidate=""):
    env = dict(os.environ)
    env.update(
        PATH=f"{work / 'bin'}:{os.environ['PATH']}",
        WENDREL_PACKAGES_ONLY="1",
        STUB_LOG=str(work / "log"),
        STUB_INSTALLED=installed,
        STUB_NO_CANDIDATE=no_candidate,
    )
    return subprocess.run(["bash", str(REPO / "scripts" / argv[0]), *argv[1:]], cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=120)


def logged(work, tool):
    path = work / f"log.{tool}"
    return path.read_text().splitlines() if path.exists() else []


def apt_get_calls(work):
    """apt-get's calls as (command, its non-option arguments), apt's own -o options left out."""
    calls = []
    for line in logged(work, "apt-get"):
        words, args = line.split(), []
        while words:
            word = words.pop(0)
            if word == "-o":
                words.pop(0)
            elif not word.startswith("-"):
                args.append(word)
        calls.append((args[0], set(args[1:])))
    return calls


def asked_about(work):
    """Every package the script asked dpkg-query about."""
    return {word for line in logged(work, "dpkg-query") for word in line.split()}


@pytest.mark.parametrize("argv, expected", SCRIPTS)
def test_a_script_installs_every_package_it_checks_when_none_is_there(stand_ins, argv, expected):
    result = run_script(stand_ins, argv)
    assert result.returncode == 0, result.stderr
    calls = apt_get_calls(stand_ins)
    assert [command for command, _ in calls] == ["update", "install"]
    installed = calls[1][1]
    assert installed == asked_about(stand_ins)
    assert expected <= installed


@pytest.mark.parametrize("argv, expected", SCRIPTS)
def test_a_script_with_everything_installed_asks_apt_for_nothing(stand_ins, argv, expected):
    run_script(stand_ins, argv)  # learns the script's list
    everything = " ".join(sorted(asked_about(stand_ins)))
    (stand_ins / "log.dpkg-query").unlink()
    (stand_ins / "log.apt-get").unlink()

    result = run_script(stand_ins, argv, installed=everything)
    assert result.returncode == 0, result.stderr
    assert logged(stand_ins, "apt-get") == []


@pytest.mark.parametrize("argv, missing, hint", [
    pytest.param(["sanitizers.sh"], "clang-22", "bookworm-security", id="sanitizers-clang"),
    pytest.param(["setup.sh"], "libbenchmark-dev", "apt-cache policy", id="setup-benchmark"),
])
def test_a_package_apt_cannot_install_is_named_before_anything_installs(stand_ins, argv, missing, hint):
    result = run_script(stand_ins, argv, no_candidate=missing)
    assert result.returncode != 0
    assert f"no installation candidate for: {missing}" in result.stderr
    assert hint in result.stderr
    assert [command for command, _ in apt_get_calls(stand_ins)] == ["update"]
