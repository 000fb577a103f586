#!/usr/bin/python3
# A notification server of the tests' own for a private D-Bus session bus: it owns
# org.freedesktop.Notifications, appends every Notify call to a record file as one JSON line, and
# either accepts it (returning an id), refuses it with a D-Bus error, or never answers it.
#   notify_server.py accept|refuse|hang RECORD_FILE
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Refused(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Notifications.Error.Refused"


class Server(dbus.service.Object):
    def __init__(self, bus, mode, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.mode = mode
        self.record = record
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "fail"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, fail):
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app_name": str(app_name), "replaces_id": int(replaces_id),
                                "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                                "actions": [str(a) for a in actions],
                                "hints": {str(k): str(v) for k, v in hints.items()},
                                "expire_timeout": int(expire_timeout)}, ensure_ascii=False) + "\n")
        if self.mode == "hang":
            return
        if self.mode == "refuse":
            fail(Refused("notifications are turned off"))
            return
        self.next_id += 1
        reply(dbus.UInt32(self.next_id - 1))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("ombrix-test-server", "ombrix", "1", "1.2")


def main():
    mode, record = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    server = Server(bus, mode, record)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
