// The session screen: a linked computer's picture on a canvas, its pointer
// shape, clipboard text both ways when the window gains focus, the host
// system's actions, the link's state over the picture, full screen, and the
// picture's numbers reported every 5 seconds.

import { $, clear, h, pathName } from './dom.js';
import { Input, rec } from './input.js';
import { CLIPBOARD, CURSOR, CURSOR_SHAPE, FRAME_ACK, KEY_FRAME_REQUEST, PHONE_CLIPBOARD, STATUS, VIDEO_CONFIG, VIDEO_FRAME }
  from './kinds.js';
import { Video } from './video.js';

const ACTIONS = {
  mac: { menu: 'Mac', list: [['Mission Control', 1], ['Spotlight', 6], ['Launchpad', 10], ['App windows', 2],
    ['Show Desktop', 3], ['Previous Space', 4], ['Next Space', 5], ['Notification Center', 15], ['Control Center', 16]] },
  linux: { menu: 'GNOME', list: [['Activities', 1], ['Search', 6], ['Show Apps', 10], ['Previous workspace', 4],
    ['Next workspace', 5], ['Notifications', 15], ['Screenshot', 11]] },
};
const CLIP_MOST = 1048576;
// A Linux host's pointer is not drawn from its shape: a small white dot marks it.
const LINUX_CURSOR = 'url("data:image/svg+xml,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><circle cx="4" cy="4" r="3" fill="white" stroke="black"/></svg>') +
  '") 4 4, default';
const dec = new TextDecoder();

export class Session {
  // act: {send, sendRecord, connect(id), pairAgain(session), openDeck(id), screenShown()}
  constructor(act) {
    this.act = act;
    this.view = null;
    this.canvas = $('picture');
    this.stage = $('stage');
    this.overlay = $('overlay');
    this.toastEl = $('toast');
    this.hasPicture = false;
    this.clipStart = null;
    this.pendingClip = null;
    this.cursorUrl = null;
    this.lastFps = 0;
    this.lastDecoded = 0;
    this.toastTimer = null;
    this.video = new Video(this.canvas, {
      size: (w, hh) => { this.input.setPicture(w, hh); this.hasPicture = true; this.fit(); this.drawOverlay(); },
      keyRequest: () => this.sendOnline(new Uint8Array([KEY_FRAME_REQUEST])),
      error: (text) => this.toast(text, 0),
    });
    this.input = new Input(this.canvas, (b) => this.sendOnline(b));
    $('back').addEventListener('click', () => act.send({ t: 'disconnect' }));
    $('disconnect').addEventListener('click', () => act.send({ t: 'disconnect' }));
    $('to-deck').addEventListener('click', () => {
      this.input.releaseAll();
      if (this.view) act.openDeck(this.view.id);
    });
    $('fullscreen').addEventListener('click', () => this.toggleFullscreen());
    $('menu').addEventListener('click', (e) => { e.stopPropagation(); $('menu-list').hidden = !$('menu-list').hidden; });
    document.addEventListener('click', () => { $('menu-list').hidden = true; });
    document.addEventListener('fullscreenchange', () => this.fullscreenChanged());
    document.addEventListener('pointermove', (e) => this.edge(e));
    window.addEventListener('focus', () => this.focused());
    document.addEventListener('visibilitychange', () => {
      if (this.view) act.send({ t: 'video', on: !document.hidden && act.screenShown() === 'session' });
    });
    let resizeTimer = null;
    window.addEventListener('resize', () => {
      this.fit();
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => { if (this.view) act.send({ t: 'viewport', viewport: this.viewport() }); }, 500);
    });
    setInterval(() => this.report(), 5000);
  }

  online() { return !!this.view && this.view.phase === 'online'; }
  sendOnline(b) { if (this.online()) this.act.sendRecord(b); }

  viewport() {
    const r = this.stage.getBoundingClientRect();
    let w = r.width, hh = r.height;
    if (!w || !hh) { w = window.innerWidth; hh = window.innerHeight - 48; }
    const ratio = window.devicePixelRatio || 1;
    return { w: Math.round(w * ratio), h: Math.round(hh * ratio), dpi: Math.round(96 * ratio), scale: ratio };
  }

  update(v) {
    if (!v) return this.end();
    const fresh = !this.view || this.view.id !== v.id;
    const wasOnline = this.online();
    this.view = v;
    if (fresh) {
      this.hasPicture = false;
      this.clipStart = null;
      this.pendingClip = null;
      const c = this.canvas.getContext('2d');
      if (c) c.clearRect(0, 0, this.canvas.width, this.canvas.height);
      this.hideToast();
    }
    this.input.setHost(v.os, v.caps);
    this.input.enabled = v.phase === 'online';
    this.toolbar();
    if (v.phase === 'online' && !wasOnline) {
      this.readClipboard(true);
      this.canvas.focus();
    }
    if (v.phase !== 'online') this.input.releaseAll();
    if (v.os === 'linux') this.canvas.style.cursor = LINUX_CURSOR;
    else if (fresh) this.canvas.style.cursor = 'default';
    this.drawOverlay();
  }

  toolbar() {
    const v = this.view;
    $('title').textContent = v.name;
    $('state').textContent = v.phase === 'online' ? pathName(v.path) : v.phase === 'connecting' ? 'Connecting…' : '';
    const set = ACTIONS[v.os === 'linux' ? 'linux' : 'mac'];
    const quick = $('quick');
    clear(quick);
    for (const [label, id] of set.list.slice(0, 3))
      quick.append(h('button', { class: 'ghost small', onclick: () => this.action(id) }, label));
    $('menu').textContent = set.menu + ' ▾';
    const list = $('menu-list');
    clear(list);
    for (const [label, id] of set.list)
      list.append(h('button', { class: 'ghost', onclick: () => this.action(id) }, label));
  }

  action(id) {
    this.sendOnline(rec.action(id));
    this.canvas.focus();
  }

  drawOverlay() {
    const o = this.overlay;
    clear(o);
    const v = this.view;
    if (!v) { o.hidden = true; return; }
    const back = () => h('button', { class: 'ghost', onclick: () => this.act.send({ t: 'disconnect' }) }, 'Back to computers');
    const spinner = () => h('div', { class: 'spinner' });
    let parts = null;
    if (v.phase === 'connecting') {
      parts = [spinner(), h('p', {}, 'Connecting to ' + v.name + '…'), v.message ? h('p', { class: 'muted' }, v.message) : null, back()];
    } else if (v.phase === 'relinking') {
      parts = [spinner(), h('p', {}, 'Reconnecting…'), v.message ? h('p', { class: 'muted' }, v.message) : null, back()];
    } else if (v.phase === 'ended') {
      parts = [h('p', {}, v.message || 'The link ended.'),
        h('button', { class: 'primary', onclick: () => this.act.connect(v.id) }, 'Connect again'), back()];
    } else if (v.phase === 'failed') {
      parts = [h('p', {}, v.message || 'Couldn’t link.'),
        v.repair ? h('button', { class: 'primary', onclick: () => this.act.pairAgain(v) }, 'Pair again')
          : h('button', { class: 'primary', onclick: () => this.act.connect(v.id) }, 'Try again'), back()];
    } else if (!this.hasPicture) {
      parts = [spinner(), h('p', {}, 'Waiting for ' + v.name + '’s picture…')];
    }
    o.hidden = !parts;
    if (parts) o.append(h('div', { class: 'overlay-box' }, parts));
    this.canvas.classList.toggle('dim', !!parts && this.hasPicture);
  }

  fit() {
    const r = this.stage.getBoundingClientRect();
    const w = this.canvas.width, hh = this.canvas.height;
    if (!w || !hh || !r.width || !r.height) return;
    const s = Math.min(r.width / w, r.height / hh);
    this.canvas.style.width = Math.floor(w * s) + 'px';
    this.canvas.style.height = Math.floor(hh * s) + 'px';
  }

  record(b) {
    const kind = b[0], p = b.subarray(1);
    if (kind === VIDEO_CONFIG) return this.video.configure(p);
    if (kind === VIDEO_FRAME) {
      if (p.length >= 4) {
        const ack = new Uint8Array(5);
        ack[0] = FRAME_ACK;
        ack.set(p.subarray(0, 4), 1);
        this.sendOnline(ack);
      }
      return this.video.frame(p);
    }
    if (kind === CLIPBOARD) return this.hostClipboard(dec.decode(p));
    if (kind === STATUS) return this.status(p);
    if (kind === CURSOR) {
      if (this.view && this.view.os !== 'linux' && p.length >= 9)
        this.canvas.style.cursor = p[8] ? (this.cursorCss || 'default') : 'default';
      return;
    }
    if (kind === CURSOR_SHAPE) return this.cursorShape(p);
  }

  status(p) {
    let s;
    try { s = JSON.parse(dec.decode(p)); } catch { return; }
    if (!s || typeof s !== 'object') return;
    const name = this.view ? this.view.name : '';
    if (typeof s.message === 'string' && s.message) this.toast(s.message, 8000);
    else if (s.screenRecording === false) this.toast('Screen Recording is off for Quillmere on ' + name + '.', 8000);
    else if (s.accessibility === false) this.toast('Accessibility is off for Quillmere on ' + name + ': you can watch but not control it.', 8000);
  }

  cursorShape(p) {
    if (p.length < 17 || !this.view || this.view.os === 'linux') return;
    const d = new DataView(p.buffer, p.byteOffset, p.byteLength);
    const hx = Math.round(d.getFloat32(8)), hy = Math.round(d.getFloat32(12));
    const url = URL.createObjectURL(new Blob([p.subarray(16)], { type: 'image/png' }));
    if (this.cursorUrl) URL.revokeObjectURL(this.cursorUrl);
    this.cursorUrl = url;
    this.cursorCss = 'image-set(url("' + url + '") 2x) ' + hx + ' ' + hy + ', url("' + url + '") ' + hx * 2 + ' ' + hy * 2 + ', default';
    this.canvas.style.cursor = this.cursorCss;
  }

  async readClipboard(startOnly) {
    let text = null;
    try { text = await navigator.clipboard.readText(); } catch { text = null; }
    if (text === null) return;
    if (this.clipStart === null) { this.clipStart = text; return; }
    if (startOnly) return;
    if (text !== this.clipStart && text.length <= CLIP_MOST) {
      this.clipStart = text;
      this.sendOnline(rec.text(PHONE_CLIPBOARD, text));
    }
  }

  async focused() {
    if (!this.online()) return;
    await this.readClipboard(false);
    await this.writePending();
  }

  async hostClipboard(text) {
    this.pendingClip = text;
    if (document.hasFocus()) await this.writePending();
  }

  async writePending() {
    if (this.pendingClip === null) return;
    const text = this.pendingClip;
    try {
      await navigator.clipboard.writeText(text);
      this.clipStart = text;
      if (this.pendingClip === text) this.pendingClip = null;
    } catch { /* refused: it stays pending until the next focus */ }
  }

  toast(text, ms) {
    const t = this.toastEl;
    if (!t.hidden && t.textContent === text) return;
    t.textContent = text;
    t.hidden = false;
    clearTimeout(this.toastTimer);
    if (ms) this.toastTimer = setTimeout(() => this.hideToast(), ms);
  }
  hideToast() { this.toastEl.hidden = true; this.toastEl.textContent = ''; }

  readout(m) {
    if (!this.online()) return;
    $('state').textContent = pathName(m.path) + ' · ' + Math.round(m.rtt) + ' ms · ' + this.lastFps + ' fps';
  }

  report() {
    const n = this.video.decoded;
    this.lastFps = Math.round((n - this.lastDecoded) / 5);
    this.lastDecoded = n;
    if (this.online() && this.hasPicture)
      this.act.send({ t: 'perf', perf: { fps: this.lastFps, w: this.video.w, h: this.video.h,
        decodeMs: Math.round(this.video.decodeMs * 10) / 10, seconds: 5 } });
  }

  async toggleFullscreen() {
    if (document.fullscreenElement) return document.exitFullscreen().catch(() => {});
    try {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock().catch(() => {});
    } catch { /* the browser said no */ }
  }
  fullscreenChanged() {
    const on = !!document.fullscreenElement;
    document.body.classList.toggle('full', on);
    if (!on && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    this.fit();
  }
  edge(e) {
    if (!document.fullscreenElement) return;
    const bar = $('bar');
    clearTimeout(this.edgeTimer);
    if (e.clientY <= 2) this.edgeTimer = setTimeout(() => bar.classList.add('peek'), 250);
    else if (!bar.contains(e.target)) bar.classList.remove('peek');
  }

  end() {
    this.input.releaseAll();
    this.input.enabled = false;
    this.video.close();
    this.view = null;
    this.hasPicture = false;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    this.drawOverlay();
  }
}
