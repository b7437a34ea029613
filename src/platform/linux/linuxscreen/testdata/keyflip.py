#!/usr/bin/env python3
# The key benchmark's window: fills the screen with black or white and flips
# between them at every key press; "ready" on standard output once shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

css = Gtk.CssProvider()
css.load_from_data(b"window { background-color: #000000; } window.white { background-color: #ffffff; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
win = Gtk.Window(title="quillmere key benchmark")


def pressed(w, _e):
    style = w.get_style_context()
    if style.has_class("white"):
        style.remove_class("white")
    else:
        style.add_class("white")
    return True


win.connect("key-press-event", pressed)
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *_: GLib.timeout_add(300, lambda: print("ready", flush=True) and False))
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda s, _c: bool(s.readline()) or Gtk.main_quit())
win.fullscreen()
win.show_all()
Gtk.main()
