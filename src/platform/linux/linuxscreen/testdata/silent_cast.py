#!/usr/bin/python3
# A compositor for the screen's tests whose screen cast never gives a stream:
# it listens on wayland-0 and answers the remote desktop and screen cast calls
# as Mutter does, but never says PipeWireStreamAdded. Writes "started" once a
# remote-desktop session was started, "stopped" once one was stopped.
import os
import socket
import sys

from gi.repository import Gio, GLib

RD, SC = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"
XML = """<node>
<interface name="org.gnome.Mutter.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="out"/></method>
</interface>
<interface name="org.gnome.Mutter.RemoteDesktop.Session">
  <property name="SessionId" type="s" access="read"/>
  <method name="Start"/>
  <method name="Stop"/>
  <method name="NotifyKeyboardKeycode"><arg type="u"/><arg type="b"/></method>
  <signal name="Closed"/>
</interface>
<interface name="org.gnome.Mutter.ScreenCast">
  <method name="CreateSession"><arg type="a{sv}"/><arg type="o" direction="out"/></method>
</interface>
<interface name="org.gnome.Mutter.ScreenCast.Session">
  <method name="RecordMonitor"><arg type="s"/><arg type="a{sv}"/><arg type="o" direction="out"/></method>
</interface>
<interface name="org.gnome.Mutter.ScreenCast.Stream">
  <signal name="PipeWireStreamAdded"><arg type="u"/></signal>
</interface>
</node>"""
info = Gio.DBusNodeInfo.new_for_xml(XML)
iface = {i.name: i for i in info.interfaces}

wayland = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
wayland.bind(os.path.join(os.environ["XDG_RUNTIME_DIR"], "wayland-0"))
wayland.listen(1)

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
made = [0]


def say(line):
    print(line, flush=True)


def export(path, name):
    bus.register_object(path, iface[name], on_call, on_property, None)


def on_property(conn, sender, path, name, prop):
    return GLib.Variant("s", "session")


def on_call(conn, sender, path, name, method, args, call):
    answer = None
    if method == "CreateSession":
        made[0] += 1
        new = "%s/Session%d" % (path, made[0])
        export(new, name + ".Session")
        answer = GLib.Variant("(o)", (new,))
    elif method == "RecordMonitor":
        stream = path + "/Stream"
        export(stream, SC + ".Stream")
        answer = GLib.Variant("(o)", (stream,))
    elif method in ("Start", "Stop"):
        say("started" if method == "Start" else "stopped")
    call.return_value(answer)


export("/org/gnome/Mutter/RemoteDesktop", RD)
export("/org/gnome/Mutter/ScreenCast", SC)
for n in (RD, SC):
    Gio.bus_own_name_on_connection(bus, n, Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
