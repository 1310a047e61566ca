"""A D-Bus daemon of a test's own, in a temporary folder that goes with it, and the programs the
test runs on it. stop() ends them, the bus last, and removes the folder: nothing is left behind.

The bus is the daemon's session type; with any_user=True every user may connect to it, as to a
machine's system bus, so that a test can stand it in for that bus."""

import shutil
import subprocess
import tempfile
import time
from pathlib import Path

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">{users}
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    def __init__(self, any_user=False):
        self.folder = Path(tempfile.mkdtemp(prefix="wendrel-bus-"))
        self.programs = []
        config = self.folder / "bus.conf"
        users = '\n    <allow user="*"/>' if any_user else ""
        config.write_text(CONFIG.format(socket=self.folder / "bus", users=users))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def env(self, base=None):
        """`base` with this bus as the session bus."""
        return dict(base or {}, DBUS_SESSION_BUS_ADDRESS=self.address)

    def start(self, command, env, ready=None, **popen):
        """Runs a program until stop(); with `ready`, waits for that first line of its output.
        A program that does not start stops the bus and everything on it."""
        try:
            program = subprocess.Popen(command, env=env, stdout=subprocess.PIPE if ready else subprocess.DEVNULL,
                                       text=True, **popen)
            self.programs.append(program)
            if ready and program.stdout.readline().strip() != ready:
                raise RuntimeError(f"{' '.join(map(str, command))} did not start")
        except BaseException:
            self.stop()
            raise
        return program

    def wait_for_name(self, name):
        for _ in range(100):
            asked = subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                   capture_output=True, text=True)
            if "boolean true" in asked.stdout:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{name} did not come on the bus")

    def stop(self):
        for p in [*reversed(self.programs), self.daemon]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
