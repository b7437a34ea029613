// The host's view of this GNOME Shell session on the session bus: its apps and
// windows as JSON texts, the actions a phone asks for, a signal when the
// focus, the app in front or anything listed changes, the keyboard's layout
// group with a signal when it or the keymap changes, and the pointer's look.
'use strict';

const { Gio, GLib, Meta, Shell } = imports.gi;
const Main = imports.ui.main;
const KeyboardManager = imports.misc.keyboardManager;
const ShellText = imports.gettext.domain('gnome-shell');

const NAME = 'com.vellumarbor.Quillmere';
const PATH = '/com/vellumarbor/Quillmere';
const IFACE = `
<node>
  <interface name="com.vellumarbor.Quillmere.Shell">
    <method name="Running"><arg type="s" direction="out" name="json"/></method>
    <method name="Apps"><arg type="s" direction="out" name="json"/></method>
    <method name="Windows"><arg type="s" direction="out" name="json"/></method>
    <method name="Focus"><arg type="s" direction="out" name="json"/></method>
    <method name="AppAction">
      <arg type="s" direction="in" name="op"/>
      <arg type="s" direction="in" name="id"/>
      <arg type="i" direction="in" name="n"/>
      <arg type="s" direction="in" name="title"/>
      <arg type="s" direction="out" name="json"/>
    </method>
    <method name="WindowAction">
      <arg type="s" direction="in" name="op"/>
      <arg type="t" direction="in" name="id"/>
      <arg type="s" direction="out" name="json"/>
    </method>
    <method name="Keyboard"><arg type="u" direction="out" name="group"/></method>
    <method name="Pointer">
      <arg type="ay" direction="out" name="png"/>
      <arg type="i" direction="out" name="width"/>
      <arg type="i" direction="out" name="height"/>
      <arg type="i" direction="out" name="hot_x"/>
      <arg type="i" direction="out" name="hot_y"/>
    </method>
    <signal name="Changed"/>
    <signal name="FocusChanged"/>
    <signal name="FrontChanged"/>
    <signal name="KeyboardChanged"><arg type="u" name="group"/></signal>
  </interface>
</node>`;

// As many windows of one app as a phone is shown.
const MOST_APP_WINDOWS = 30;

const NO_WINDOWS = 'That app has no windows open.';
const NOT_HERE = "That app isn't on this computer any more.";
const GONE = 'That window is gone.';
const UNKNOWN = "This computer doesn't know that.";

// The windows a person sees as windows: not the shell's own helpers, menus or
// tooltips (override-redirect), nor those kept off the task list.
function listed(w) {
    if (!w || w.is_override_redirect() || w.skip_taskbar)
        return false;
    const t = w.get_window_type();
    return t === Meta.WindowType.NORMAL || t === Meta.WindowType.DIALOG ||
        t === Meta.WindowType.MODAL_DIALOG || t === Meta.WindowType.UTILITY;
}

// What is in front: the focused window, or, for a dialog kept off the task
// list (GNOME keeps a window's modal dialogs off it), the listed window that
// owns it; dialog: the keys are in a dialog. Null when no window is in front.
function frontWindow() {
    const focused = global.display.focus_window;
    let w = focused;
    while (w && !listed(w))
        w = w.get_transient_for();
    if (!w)
        return null;
    return {window: w, dialog: w !== focused || w.get_transient_for() !== null};
}

function allWindows() {
    return global.get_window_actors().map(a => a.meta_window).filter(listed);
}

function program(pid) {
    if (!(pid > 0))
        return '';
    try {
        return GLib.file_read_link(`/proc/${pid}/exe`) || '';
    } catch (e) {
        return '';
    }
}

// The apps this shell starts get the session's environment as it was before
// the host put the shell's own data folder, system bus and memory settings in;
// once per shell.
let envRestored = false;
function restoreAppsEnv() {
    if (envRestored)
        return;
    envRestored = true;
    for (const name of ['XDG_DATA_DIRS', 'DBUS_SYSTEM_BUS_ADDRESS', 'GLIBC_TUNABLES']) {
        const kept = GLib.getenv(`QUILLMERE_APPS_${name}`);
        if (kept !== null)
            GLib.setenv(name, kept, true);
        else
            GLib.unsetenv(name);
        GLib.unsetenv(`QUILLMERE_APPS_${name}`);
    }
}

function monitorJSON(i) {
    const m = Main.layoutManager.monitors[i] || Main.layoutManager.primaryMonitor;
    if (!m)
        return {x: 0, y: 0, w: 0, h: 0, primary: false};
    return {x: m.x, y: m.y, w: m.width, h: m.height, primary: m.index === Main.layoutManager.primaryIndex};
}

class QuillmereShell {
    constructor() {
        this._tracker = null;
        this._apps = null;
        this._dbus = null;
        this._owner = 0;
        this._hooks = [];
        this._windowHooks = new Map();
        this._changedSoon = 0;
        this._group = 0;
        this._notify = null;
    }

    enable() {
        restoreAppsEnv();
        // The shell tells a session started without its display manager that
        // it has no lock screen; the program's own session has none to miss,
        // and the notice would sit in every phone's picture.
        const noLock = [ShellText.gettext('Screen Lock disabled'),
            ShellText.gettext('Screen Locking requires the GNOME display manager.')];
        this._notify = Main.notify;
        const notify = this._notify;
        Main.notify = (msg, details) => {
            if (msg !== noLock[0] || details !== noLock[1])
                notify(msg, details);
        };
        this._tracker = Shell.WindowTracker.get_default();
        this._apps = Shell.AppSystem.get_default();
        this._dbus = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._dbus.export(Gio.DBus.session, PATH);

        const focus = () => {
            this._emit('FocusChanged');
            this._emit('FrontChanged');
            this._changed();
        };
        this._hook(global.display, 'notify::focus-window', focus);
        this._hook(this._tracker, 'notify::focus-app', () => this._emit('FrontChanged'));
        this._hook(Main.overview, 'showing', focus);
        this._hook(Main.overview, 'hidden', focus);
        this._hook(this._apps, 'app-state-changed', () => this._changed());
        this._hook(this._apps, 'installed-changed', () => this._changed());
        this._hook(global.display, 'window-created', (_d, w) => {
            this._follow(w);
            this._changed();
        });
        this._hook(global.workspace_manager, 'active-workspace-changed', () => this._changed());
        this._hook(global.workspace_manager, 'notify::n-workspaces', () => this._changed());
        this._hook(Main.layoutManager, 'monitors-changed', () => this._changed());
        global.get_window_actors().forEach(a => this._follow(a.meta_window));

        // The layout group typing must use: the input source switched within
        // one keymap moves the group; one in another keymap replaces the keymap.
        const current = KeyboardManager.getKeyboardManager()._current;
        this._group = current && current.groupIndex > 0 ? current.groupIndex : 0;
        const backend = global.backend;
        this._hook(backend, 'keymap-layout-group-changed', (_b, group) => {
            this._group = group;
            this._keyboardChanged();
        });
        this._hook(backend, 'keymap-changed', () => this._keyboardChanged());

        // A session of its own is there to be seen: it starts on the desktop,
        // not in the overview the shell opens at start-up.
        if (Main.layoutManager._startingUp)
            this._hook(Main.layoutManager, 'startup-complete', () => Main.overview.hide());

        // The name last: a client that sees it finds the object.
        this._owner = Gio.bus_own_name_on_connection(Gio.DBus.session, NAME, Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        if (this._notify)
            Main.notify = this._notify;
        this._notify = null;
        if (this._owner)
            Gio.bus_unown_name(this._owner);
        this._owner = 0;
        if (this._changedSoon)
            GLib.source_remove(this._changedSoon);
        this._changedSoon = 0;
        this._hooks.forEach(([obj, id]) => obj.disconnect(id));
        this._hooks = [];
        for (const [w, ids] of this._windowHooks)
            ids.forEach(id => w.disconnect(id));
        this._windowHooks.clear();
        if (this._dbus)
            this._dbus.unexport();
        this._dbus = null;
    }

    _hook(obj, signal, fn) {
        this._hooks.push([obj, obj.connect(signal, fn)]);
    }

    _follow(w) {
        if (!w || this._windowHooks.has(w))
            return;
        const changed = () => this._changed();
        const ids = ['notify::title', 'notify::minimized', 'position-changed', 'size-changed', 'workspace-changed']
            .map(s => w.connect(s, changed));
        ids.push(w.connect('unmanaged', () => {
            const mine = this._windowHooks.get(w) || [];
            this._windowHooks.delete(w);
            mine.forEach(id => w.disconnect(id));
            this._changed();
        }));
        this._windowHooks.set(w, ids);
    }

    _emit(signal) {
        if (this._dbus)
            this._dbus.emit_signal(signal, null);
    }

    _keyboardChanged() {
        if (this._dbus)
            this._dbus.emit_signal('KeyboardChanged', new GLib.Variant('(u)', [this._group]));
    }

    Keyboard() {
        return this._group;
    }

    // The pointer's look now as PNG, its size and hot spot (all empty while
    // no pointer shows): a screen cast sends the look only after it changes
    // and does not follow it while paused, so a new watcher asks here.
    PointerAsync(_params, invocation) {
        const tracker = Meta.CursorTracker.get_for_display(global.display);
        const sprite = tracker.get_pointer_visible() ? tracker.get_sprite() : null;
        if (!sprite) {
            invocation.return_value(new GLib.Variant('(ayiiii)', [new Uint8Array(0), 0, 0, 0, 0]));
            return;
        }
        const [hotX, hotY] = tracker.get_hot();
        const [w, h] = [sprite.get_width(), sprite.get_height()];
        const stream = Gio.MemoryOutputStream.new_resizable();
        Shell.Screenshot.composite_to_stream(sprite, 0, 0, -1, -1, 1, null, 0, 0, 1, stream, (_o, res) => {
            try {
                Shell.Screenshot.composite_to_stream_finish(res);
                stream.close(null);
                const png = stream.steal_as_bytes().toArray();
                invocation.return_value(new GLib.Variant('(ayiiii)', [png, w, h, hotX, hotY]));
            } catch (e) {
                invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed', e.message);
            }
        });
    }

    // A burst of changes (a window dragged, an app starting) is one signal.
    _changed() {
        if (this._changedSoon)
            return;
        this._changedSoon = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 50, () => {
            this._changedSoon = 0;
            this._emit('Changed');
            return GLib.SOURCE_REMOVE;
        });
    }

    // front: frontWindow() of the moment; the owner of a dialog in front has the focus.
    _windowJSON(w, front) {
        const app = this._tracker.get_window_app(w);
        const r = w.get_frame_rect();
        const ws = w.get_workspace();
        const o = {
            id: w.get_id(),
            pid: Math.max(0, w.get_pid()),
            app: app ? app.get_id() : '',
            appName: app ? app.get_name() : '',
            title: w.get_title() || '',
            x: r.x, y: r.y, w: r.width, h: r.height,
            monitor: w.get_monitor(),
            space: w.is_on_all_workspaces() || !ws ? -1 : ws.index(),
            minimized: w.minimized,
            focused: w.has_focus() || (front !== null && front.window === w),
        };
        const exe = program(o.pid);
        if (exe)
            o.exe = exe;
        return o;
    }

    _appWindows(app) {
        return app.get_windows().filter(listed).slice(0, MOST_APP_WINDOWS);
    }

    _findApp(id) {
        return this._apps.lookup_app(id) ||
            this._apps.get_running().find(a => a.get_id() === id) || null;
    }

    Running() {
        const front = this._tracker.focus_app;
        return JSON.stringify(this._apps.get_running().map(app => {
            const info = app.get_app_info();
            const windows = this._appWindows(app);
            // The shell lists an app's processes by its windows' last use: the
            // lowest pid stands for the app, so its pid stays put while the
            // focus moves between its windows.
            const pids = app.get_pids().filter(p => p > 0).sort((a, b) => a - b);
            return {
                id: app.get_id(),
                name: app.get_name(),
                path: info && info.get_filename ? info.get_filename() || '' : '',
                pid: pids[0] || 0,
                pids,
                active: app === front,
                hidden: windows.length > 0 && windows.every(w => w.minimized),
                time: windows.reduce((t, w) => Math.max(t, w.get_user_time()), 0),
            };
        }));
    }

    Apps() {
        return JSON.stringify(this._apps.get_installed().filter(info => info.should_show()).map(info => ({
            id: info.get_id() || '',
            name: info.get_name() || '',
            path: info.get_filename ? info.get_filename() || '' : '',
        })));
    }

    Windows() {
        const wm = global.workspace_manager;
        const front = frontWindow();
        return JSON.stringify({
            windows: allWindows().map(w => this._windowJSON(w, front)),
            monitors: Main.layoutManager.monitors.map((_m, i) => monitorJSON(i)),
            spaces: wm.get_n_workspaces(),
            activeSpace: wm.get_active_workspace_index(),
        });
    }

    Focus() {
        const front = frontWindow();
        const shown = front ? front.window : null;
        return JSON.stringify({
            window: shown ? this._windowJSON(shown, front) : null,
            dialog: front ? front.dialog : false,
            overview: Main.overview.visible,
            screen: monitorJSON(shown ? shown.get_monitor() : global.display.get_current_monitor()),
        });
    }

    AppAction(op, id, n, title) {
        return JSON.stringify(this._act(() => this._appAction(op, id, n, title)));
    }

    WindowAction(op, id) {
        return JSON.stringify(this._act(() => this._windowAction(op, id)));
    }

    _act(fn) {
        try {
            return fn();
        } catch (e) {
            return {ok: false, message: String(e), windows: []};
        }
    }

    _appAction(op, id, n, title) {
        const app = this._findApp(id);
        const windows = app ? this._appWindows(app) : [];
        const r = {ok: true, message: '', windows: []};
        const fail = message => ({ok: false, message, windows: []});
        const time = global.get_current_time();
        if (op === 'windows') {
            r.windows = windows.map((w, i) => ({n: i, title: w.get_title() || '', minimized: w.minimized}));
        } else if (op === 'open' || op === 'activate') {
            if (!app)
                return fail(NOT_HERE);
            if (windows.length === 0) {
                app.activate();
            } else {
                windows.forEach(w => w.minimized && w.unminimize());
                Main.activateWindow(windows[0], time);
            }
        } else if (op === 'raise') {
            if (windows.length === 0)
                return fail(app ? NO_WINDOWS : NOT_HERE);
            let pick = n >= 0 && n < windows.length ? n : -1;
            if (pick < 0 || (title && windows[pick].get_title() !== title))
                pick = windows.findIndex(w => w.get_title() === title);
            if (pick < 0)
                return fail(GONE);
            Main.activateWindow(windows[pick], time);
        } else if (op === 'hide') {
            if (windows.length === 0)
                return fail(app ? NO_WINDOWS : NOT_HERE);
            windows.forEach(w => w.can_minimize() && w.minimize());
        } else if (op === 'quit') {
            if (windows.length === 0)
                return fail(app ? NO_WINDOWS : NOT_HERE);
            app.request_quit();
        } else if (op === 'newWindow') {
            if (!app)
                return fail(NOT_HERE);
            app.open_new_window(-1);
        } else {
            return fail(UNKNOWN);
        }
        if (app)
            r.name = app.get_name();
        return r;
    }

    _windowAction(op, id) {
        const w = allWindows().find(x => x.get_id() === id);
        if (!w)
            return {ok: false, message: GONE, windows: []};
        if (op === 'go') {
            if (w.minimized)
                w.unminimize();
            Main.activateWindow(w, global.get_current_time());
        } else if (op === 'close') {
            w.delete(global.get_current_time());
        } else {
            return {ok: false, message: UNKNOWN, windows: []};
        }
        return {ok: true, message: '', windows: []};
    }
}

function init() {
    return new QuillmereShell();
}
