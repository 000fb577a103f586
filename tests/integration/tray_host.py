#!/usr/bin/python3
# A tray host of the tests' own for a private D-Bus session bus. It owns
# org.kde.StatusNotifierWatcher with a host registered, so a Qt program on that bus shows its tray
# icon as a StatusNotifierItem, and it reads and clicks that icon's menu over com.canonical.dbusmenu
# the way a desktop panel does.
#   tray_host.py serve            runs the watcher; prints "ready" once it owns its name
#   tray_host.py menu             writes the menu of the first registered item to stdout as JSON,
#                                 [{"id": 1, "label": "...", "enabled": true}, ...], each label as a
#                                 panel shows it; exit 1 when no item is registered yet
#   tray_host.py click LABEL      sends "clicked" to the menu item with that label; exit 1 without one
#   tray_host.py probe LABEL SECONDS
#                                 clicks LABEL, writes "clicked", then reads the menu every 20 ms for
#                                 SECONDS and writes how long each reading took, in ms, one per line
#                                 (a reading that timed out counts as its time-out)
import json
import re
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def serve(bus):
    items = []  # "bus name/object path"
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            if item not in items:
                items.append(item)
            conn.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()

    def on_acquired(*_):
        print("ready", flush=True)

    def on_lost(*_):
        print("name taken", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_acquired, on_lost)
    loop.run()


def get_property(bus, service, path, iface, name):
    reply = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (iface, name)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    return reply.unpack()[0]


def first_menu(bus):
    items = get_property(bus, WATCHER, WATCHER_PATH, WATCHER, "RegisteredStatusNotifierItems")
    if not items:
        sys.exit(1)
    service, _, path = items[0].partition("/")
    return service, get_property(bus, service, "/" + path, ITEM_IFACE, "Menu")


def shown_label(label):
    # A menu's label marks its access key with "_" and writes a literal "_" as "__"; a panel shows
    # the text without the marks.
    return re.sub(r"_(_?)", r"\1", label)


def menu_items(bus, service, menu):
    reply = bus.call_sync(service, menu, MENU_IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                          GLib.VariantType("(u(ia{sv}av))"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
    _revision, (_root, _props, children) = reply.unpack()
    out = []
    for item_id, props, _sub in children:
        if props.get("type") == "separator" or not props.get("visible", True):
            continue
        out.append({"id": item_id, "label": shown_label(props.get("label", "")), "enabled": props.get("enabled", True)})
    return out


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    command = sys.argv[1]
    if command == "serve":
        serve(bus)
        return
    service, menu = first_menu(bus)
    items = menu_items(bus, service, menu)
    if command == "menu":
        sys.stdout.reconfigure(encoding="utf-8")
        json.dump(items, sys.stdout, ensure_ascii=False)
        return
    if command == "probe":
        import time
        clicked = [i for i in items if i["label"] == sys.argv[2]]
        if not clicked:
            sys.exit(1)
        bus.call_sync(service, menu, MENU_IFACE, "Event",
                      GLib.Variant("(isvu)", (clicked[0]["id"], "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        print("clicked", flush=True)
        until = time.monotonic() + float(sys.argv[3])
        while time.monotonic() < until:
            start = time.monotonic()
            try:
                menu_items(bus, service, menu)
            except GLib.Error:
                pass
            print("%.2f" % ((time.monotonic() - start) * 1000), flush=True)
            time.sleep(0.02)
        return
    if command == "click":
        for item in items:
            if item["label"] == sys.argv[2]:
                try:
                    bus.call_sync(service, menu, MENU_IFACE, "Event",
                                  GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("s", ""), 0)),
                                  None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
                except GLib.Error as err:
                    # A click that ends the program (退出) gets no answer: it went off the bus first.
                    if "NoReply" not in str(err):
                        raise
                return
        sys.exit(1)
    sys.exit(2)


if __name__ == "__main__":
    main()
