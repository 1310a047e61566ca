"""A stand-in for the desktop's GlobalShortcuts portal, and a private session bus to run it on.

Run as a program on a bus (DBUS_SESSION_BUS_ADDRESS), it owns org.freedesktop.portal.Desktop and
answers CreateSession and BindShortcuts the way xdg-desktop-portal does: the method returns a
Request handle at once and the answer follows as the Request's Response signal. It records every
call, and a control interface lets a test read the record, fire the Activated signal, change the
answers and announce ShortcutsChanged:

    org.wendrel.TestPortal at /org/wendrel/TestPortal
      Log() -> s                         the calls so far, as JSON
      Configure(s json)                  {"create_response": u, "bind_response": u,
                                          "assign": {id: trigger description}, "global_shortcuts": b}
      Activate(s id, u times) -> b       Activated (and Deactivated) on the newest open session
      ChangeShortcuts(s json)            ShortcutsChanged on it, {id: trigger description}

Imported, it offers PrivateBus (a dbus-daemon of its own with the portal on it) and control(),
which asks the portal on the bus of DBUS_SESSION_BUS_ADDRESS. Run with the argument
"private-bus", it starts such a bus for a test in another language (serve_private_bus).
"""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time

import private_bus

PORTAL = "org.freedesktop.portal.Desktop"
DESKTOP = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL_PATH = "/org/wendrel/TestPortal"
CONTROL = "org.wendrel.TestPortal"


class Portal:
    def __init__(self, bus):
        self.bus = bus
        self.calls = []
        self.sessions = []  # open session handles, oldest first
        self.options = {"create_response": 0, "bind_response": 0, "assign": {}, "global_shortcuts": True}
        self.counter = 0

    def handle(self, msg):
        from dbus_fast import Message, MessageType

        if msg.message_type != MessageType.METHOD_CALL:
            return None
        key = (msg.interface, msg.member)
        if msg.path == CONTROL_PATH:
            return self.control(msg)
        if key == ("org.freedesktop.DBus.Properties", "Get") and msg.body[0] == SHORTCUTS:
            if not self.options["global_shortcuts"]:
                return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface")
            from dbus_fast import Variant

            return Message.new_method_return(msg, "v", [Variant("u", 1)])
        if msg.interface == SHORTCUTS and not self.options["global_shortcuts"]:
            return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", f"no method {msg.member}")
        if key == (SHORTCUTS, "CreateSession"):
            return self.create_session(msg)
        if key == (SHORTCUTS, "BindShortcuts"):
            return self.bind_shortcuts(msg)
        if key == (SESSION, "Close"):
            self.calls.append({"call": "Close", "session": msg.path})
            if msg.path in self.sessions:
                self.sessions.remove(msg.path)
            return Message.new_method_return(msg)
        if key == (REQUEST, "Close"):
            self.calls.append({"call": "RequestClose", "request": msg.path})
            return Message.new_method_return(msg)
        return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", f"no method {msg.member}")

    def request_path(self, msg, options):
        sender = msg.sender[1:].replace(".", "_")
        token = options["handle_token"].value if "handle_token" in options else f"t{self.counter}"
        return f"{DESKTOP}/request/{sender}/{token}"

    def respond_later(self, path, code, results):
        from dbus_fast import Message

        signal = Message.new_signal(path, REQUEST, "Response", "ua{sv}", [code, results])
        asyncio.get_running_loop().call_soon(self.bus.send, signal)

    def create_session(self, msg):
        from dbus_fast import Message, Variant

        self.counter += 1
        (options,) = msg.body
        path = self.request_path(msg, options)
        sender = msg.sender[1:].replace(".", "_")
        token = options["session_handle_token"].value if "session_handle_token" in options else f"s{self.counter}"
        session = f"{DESKTOP}/session/{sender}/{token}"
        code = self.options["create_response"]
        self.calls.append({"call": "CreateSession", "session": session, "request": path})
        if code == 0:
            self.sessions.append(session)
        self.respond_later(path, code, {"session_handle": Variant("s", session)} if code == 0 else {})
        return Message.new_method_return(msg, "o", [path])

    def bind_shortcuts(self, msg):
        from dbus_fast import Message, Variant

        self.counter += 1
        session, shortcuts, parent_window, options = msg.body
        path = self.request_path(msg, options)
        asked = [[sid, {k: v.value for k, v in values.items()}] for sid, values in shortcuts]
        self.calls.append({"call": "BindShortcuts", "session": session, "shortcuts": asked})
        code = self.options["bind_response"]
        results = {}
        if code == 0:
            bound = []
            for sid, values in asked:
                trigger = self.options["assign"].get(sid, values.get("preferred_trigger", ""))
                if trigger is None:
                    continue  # the user left this one without a key
                bound.append([sid, {"description": Variant("s", values.get("description", "")),
                                    "trigger_description": Variant("s", trigger)}])
            results["shortcuts"] = Variant("a(sa{sv})", bound)
        self.respond_later(path, code, results)
        return Message.new_method_return(msg, "o", [path])

    def control(self, msg):
        from dbus_fast import Message, Variant

        if msg.member == "Log":
            return Message.new_method_return(msg, "s", [json.dumps(self.calls)])
        if msg.member == "Configure":
            self.options.update(json.loads(msg.body[0]))
            return Message.new_method_return(msg)
        if msg.member == "Activate":
            sid, times = msg.body
            if not self.sessions:
                return Message.new_method_return(msg, "b", [False])
            session = self.sessions[-1]
            for _ in range(times):
                stamp = int(time.monotonic() * 1000)
                self.bus.send(Message.new_signal(DESKTOP, SHORTCUTS, "Activated", "osta{sv}", [session, sid, stamp, {}]))
                self.bus.send(Message.new_signal(DESKTOP, SHORTCUTS, "Deactivated", "osta{sv}", [session, sid, stamp, {}]))
            return Message.new_method_return(msg, "b", [True])
        if msg.member == "ChangeShortcuts":
            changed = [[sid, {"trigger_description": Variant("s", t)}] for sid, t in json.loads(msg.body[0]).items()]
            if self.sessions:
                self.bus.send(Message.new_signal(DESKTOP, SHORTCUTS, "ShortcutsChanged", "oa(sa{sv})",
                                                 [self.sessions[-1], changed]))
            return Message.new_method_return(msg)
        return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", f"no method {msg.member}")


async def serve():
    from dbus_fast.aio import MessageBus

    bus = await MessageBus().connect()
    portal = Portal(bus)
    bus.add_message_handler(portal.handle)
    await bus.request_name(PORTAL)
    print("ready", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    disconnected = asyncio.ensure_future(bus.wait_for_disconnect())
    await asyncio.wait([disconnected, asyncio.ensure_future(stop.wait())], return_when=asyncio.FIRST_COMPLETED)


def control(member, *args, address=None):
    """Calls a control method of the test portal; string and whole-number arguments; the reply's
    text as dbus-send prints it."""
    typed = [f"uint32:{a}" if isinstance(a, int) else f"string:{a}" for a in args]
    env = dict(os.environ)
    if address:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", f"--dest={PORTAL}", CONTROL_PATH, f"{CONTROL}.{member}", *typed],
        env=env, check=True, capture_output=True, text=True, timeout=10,
    )
    return out.stdout.strip()


def log(address=None):
    return json.loads(control("Log", address=address))


def calls(kind, address=None):
    return [c for c in log(address) if c["call"] == kind]


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise TimeoutError("the test portal did not see what was expected in time")


class PrivateBus(private_bus.PrivateBus):
    """A private session bus (see private_bus.py), with the test portal on it unless with_portal
    is False."""

    def __init__(self, with_portal=True):
        super().__init__()
        if with_portal:
            self.start([sys.executable, __file__], env=self.env(os.environ), ready="ready")


def serve_private_bus():
    """For tests in other languages: a private bus with the portal, its address on the first line
    of standard output, stopped (and its folder removed) when standard input closes."""
    b = PrivateBus()
    try:
        print(b.address, flush=True)
        sys.stdin.read()
    finally:
        b.stop()


if __name__ == "__main__":
    if sys.argv[1:] == ["private-bus"]:
        serve_private_bus()
    else:
        asyncio.run(serve())
