#!/usr/bin/env python3
# The clipboard tests' slow paster: a GTK 4 window that, on the line "take"
# on standard input, asks for the clipboard's text and then holds the stream
# without reading it, like an app that hangs half way through a paste; on
# "let go" it closes the stream. It reports "ready" and "holding" on standard
# output.
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

held = []


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def got(clipboard, result):
    stream, _ = clipboard.read_finish(result)
    held.append(stream)
    say("holding")


def line(source, _condition):
    text = source.readline().strip()
    if text == "":
        loop.quit()
        return False
    if text == "take":
        win.get_clipboard().read_async(["text/plain;charset=utf-8", "text/plain"], GLib.PRIORITY_DEFAULT, None, got)
    elif text == "let go":
        for stream in held:
            stream.close(None)
        held.clear()
    return True


win = Gtk.Window(title="quillmere slow paster")
win.set_default_size(400, 300)
win.present()
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, line)
GLib.timeout_add(300, lambda: say("ready") and False)
loop.run()
