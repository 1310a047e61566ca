"""A stand-in for polkit's authority that grants every action, for RealtimeKit on a private bus.

RealtimeKit asks polkit (org.freedesktop.PolicyKit1.Authority.CheckAuthorization) before it makes a
thread real-time; a desktop's polkit grants that to the active session. Run as a program on the bus
of DBUS_SYSTEM_BUS_ADDRESS, it owns org.freedesktop.PolicyKit1, prints "ready" and answers until it
is terminated.
"""

import asyncio
import os

AUTHORITY = "org.freedesktop.PolicyKit1"
AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority"
AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority"


def answer(msg):
    from dbus_fast import Message, MessageType

    if msg.message_type != MessageType.METHOD_CALL or msg.path != AUTHORITY_PATH:
        return None
    if (msg.interface, msg.member) == (AUTHORITY_INTERFACE, "CheckAuthorization"):
        # (is authorized, is challenge, details)
        return Message.new_method_return(msg, "(bba{ss})", [[True, False, {}]])
    return Message.new_error(msg, "org.freedesktop.DBus.Error.UnknownMethod", f"no method {msg.member}")


async def serve():
    from dbus_fast import BusType
    from dbus_fast.aio import MessageBus

    bus = await MessageBus(bus_address=os.environ["DBUS_SYSTEM_BUS_ADDRESS"], bus_type=BusType.SYSTEM).connect()
    bus.add_message_handler(answer)
    await bus.request_name(AUTHORITY)
    print("ready", flush=True)
    await asyncio.get_running_loop().create_future()


if __name__ == "__main__":
    asyncio.run(serve())
