#!/usr/bin/env python3
# The benchmark's window: fills the screen and repaints it in a new colour on
# every frame of the monitor. The colour goes through the style sheet, so the
# window needs no cairo bindings.
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

win = Gtk.Window(title="busy")
style = Gtk.CssProvider()
Gtk.StyleContext.add_provider_for_screen(win.get_screen(), style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
frame = [0]
# With BUSY_RATE set, the repaints of each second go to standard error.
counting = bool(os.environ.get("BUSY_RATE"))
second = [time.monotonic(), 0]


def tick(w, _clock):
    frame[0] += 1
    f = frame[0]
    style.load_from_data(b"window { background-color: rgb(%d, %d, 128); }" % (f % 60 * 4, f * 7 % 60 * 4))
    w.queue_draw()
    if counting:
        second[1] += 1
        now = time.monotonic()
        if now - second[0] >= 1:
            print("busy: %.1f repaints/s" % (second[1] / (now - second[0])), file=sys.stderr, flush=True)
            second[0], second[1] = now, 0
    return True


win.add_tick_callback(tick)
win.connect("destroy", Gtk.main_quit)
win.fullscreen()
win.show_all()
Gtk.main()
