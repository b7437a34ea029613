#!/usr/bin/env python3
# The benchmark's window: fills the screen and repaints it in a new colour on
# every frame of the monitor.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

win = Gtk.Window(title="busy")
area = Gtk.DrawingArea()
frame = [0]


def draw(_w, cr):
    f = frame[0]
    cr.set_source_rgb((f % 60) / 60.0, ((f * 7) % 60) / 60.0, 0.5)
    cr.paint()


def tick(w, _clock):
    frame[0] += 1
    w.queue_draw()
    return True


area.connect("draw", draw)
area.add_tick_callback(tick)
win.add(area)
win.connect("destroy", Gtk.main_quit)
win.fullscreen()
win.show_all()
Gtk.main()
