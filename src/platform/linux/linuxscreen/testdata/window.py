#!/usr/bin/env python3
# The desktop tests' window: fills the screen with one colour, takes typed text
# in an entry, and reports on standard output what reached it (lines "ready",
# "text <text>", "click <button>", "clipboard <text>", "dialog", "keyboard",
# "focus in", "focus out", "key <keyval>"). Lines on standard input: "copy
# <text>" sets the clipboard, "paste" reads it, "dialog" opens a modal dialog
# owned by the window, "undialog" closes it, "cursor <name>" sets the pointer's
# look over the window ("cursor" once set), "keyboard" answers "keyboard" once
# keys can reach it.
import os
import pty
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

args = sys.argv[1:]
alone = "--alone" in args
args = [a for a in args if a != "--alone"]
GLib.set_prgname(os.environ.get("QM_WINDOW_APP_ID", "qm-test-window"))

if os.environ.get("QM_WINDOW_AGENT"):
    agent, terminal = pty.fork()
    if agent == 0:
        os.chdir(os.environ["QM_WINDOW_AGENT"])
        os.execv("/bin/sleep", ["claude", "600"])


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


# A still screen stays still: no blinking text cursor.
Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
win = Gtk.Window(title=args[0] if args else "quillmere test window")
css = Gtk.CssProvider()
css.load_from_data(b"window, .area { background-color: #ff00ff; } entry { font-size: 20px; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
area = Gtk.EventBox()
area.get_style_context().add_class("area")
area.set_vexpand(True)
area.connect("button-press-event", lambda _w, e: say("click %d" % e.button))
entry = Gtk.Entry()
entry.connect("changed", lambda e: say("text " + e.get_text()))
box.pack_start(area, True, True, 0)
box.pack_end(entry, False, False, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.connect("focus-in-event", lambda *_: say("focus in") and False)
win.connect("focus-out-event", lambda *_: say("focus out") and False)
win.connect("key-press-event", lambda _w, e: say("key %d" % e.keyval) and False)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
dialogs = []

# The session's seat has a keyboard only once a remote-desktop session made
# one, and keys sent before this window made its own from it are lost. The
# compositor sends the keymap to each keyboard it makes for a window.
display = Gdk.Display.get_default()
seat = display.get_default_seat()
keyboard_asked = False


def has_keyboard():
    return bool(seat.get_slaves(Gdk.SeatCapabilities.KEYBOARD))


def keymap_came(_keymap):
    global keyboard_asked
    if keyboard_asked and has_keyboard():
        keyboard_asked = False
        say("keyboard")


Gdk.Keymap.get_for_display(display).connect("keys-changed", keymap_came)


def command(source, _cond):
    global keyboard_asked
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    line = line.rstrip("\n")
    if line.startswith("copy "):
        clipboard.set_text(line[5:].encode().decode("unicode_escape"), -1)
        clipboard.store()
        say("copied")
    elif line == "paste":
        clipboard.request_text(lambda _c, text: say("clipboard " + (text or "")))
    elif line == "dialog":
        dialog = Gtk.MessageDialog(transient_for=win, modal=True, message_type=Gtk.MessageType.QUESTION,
                                   buttons=Gtk.ButtonsType.OK_CANCEL, text="a question")
        dialog.connect("map-event", lambda *_: say("dialog") and False)
        dialog.show_all()
        dialogs.append(dialog)
    elif line.startswith("cursor "):
        area.get_window().set_cursor(Gdk.Cursor.new_from_name(Gdk.Display.get_default(), line[7:]))
        say("cursor")
    elif line == "keyboard":
        if has_keyboard():
            say("keyboard")
        else:
            keyboard_asked = True
    elif line == "undialog":
        for dialog in dialogs:
            dialog.destroy()
        dialogs.clear()
    return True


def mapped(*_):
    entry.grab_focus()
    GLib.timeout_add(300, lambda: say("ready") and False)


win.connect("map-event", mapped)
if not alone:
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
# QM_WINDOW_MONITOR: the number of the monitor it fills (the one in front by default).
monitor = os.environ.get("QM_WINDOW_MONITOR")
if monitor:
    win.fullscreen_on_monitor(Gdk.Screen.get_default(), int(monitor))
else:
    win.fullscreen()
win.show_all()
Gtk.main()
