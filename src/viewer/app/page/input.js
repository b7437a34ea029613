// The browser window as the linked computer's keyboard and mouse: pointer,
// buttons, wheel and keys on the picture's canvas become the host's input
// records. Everything pressed is let go when the window loses focus or the
// session ends, so nothing stays stuck on the host.

import { FLAG, KVK, keyFlags, modifierFor } from './keys.js';
import { ACTION, KEY, MOUSE_ABS, MOUSE_BUTTON, MOUSE_REL, RELEASE_ALL, SCROLL, TEXT } from './kinds.js';

const enc = new TextEncoder();

function bytes(kind, size) {
  const b = new Uint8Array(1 + size);
  b[0] = kind;
  return [b, new DataView(b.buffer)];
}

export const rec = {
  mouseAbs(x, y) { const [b, d] = bytes(MOUSE_ABS, 8); d.setFloat32(1, x); d.setFloat32(5, y); return b; },
  mouseRel(dx, dy) { const [b, d] = bytes(MOUSE_REL, 8); d.setFloat32(1, dx); d.setFloat32(5, dy); return b; },
  button(n, down, clicks) { const [b] = bytes(MOUSE_BUTTON, 3); b[1] = n; b[2] = down ? 1 : 0; b[3] = clicks; return b; },
  scroll(dx, dy, phase) {
    const [b, d] = bytes(SCROLL, 10); d.setFloat32(1, dx); d.setFloat32(5, dy); b[9] = phase; b[10] = 0; return b;
  },
  key(code, state, flags) {
    const [b, d] = bytes(KEY, 7); d.setUint16(1, code); b[3] = state; d.setUint32(4, flags >>> 0); return b;
  },
  text(kind, s) { const t = enc.encode(s); const b = new Uint8Array(1 + t.length); b[0] = kind; b.set(t, 1); return b; },
  action(id) { const [b] = bytes(ACTION, 1); b[1] = id; return b; },
  releaseAll() { return new Uint8Array([RELEASE_ALL]); },
};

const localMac = /Mac/.test(navigator.platform || '');

function typing(target) {
  if (!target || !target.tagName) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

export class Input {
  constructor(canvas, send) {
    this.canvas = canvas;
    this.send = send;
    this.os = 'mac';
    this.caps = [];
    this.mods = new Map();   // key place -> {code, flag, side}
    this.down = new Set();   // Mac key codes held
    this.buttons = 0;
    this.superDown = false;
    this.superUsed = false;
    this.last = null;        // {t, x, y, button, clicks}
    this.scrolling = null;
    this.anchor = null;
    this.pw = 0; this.ph = 0;
    this.enabled = false;
    const c = canvas;
    c.addEventListener('pointerdown', (e) => this.pointer(e, true));
    c.addEventListener('pointerup', (e) => this.pointer(e, false));
    c.addEventListener('pointermove', (e) => this.pointer(e, null));
    c.addEventListener('pointerenter', () => { this.anchor = null; });
    c.addEventListener('pointercancel', () => this.releaseAll());
    c.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    c.addEventListener('contextmenu', (e) => { if (this.enabled) e.preventDefault(); });
    c.addEventListener('mousedown', (e) => { if (this.enabled) e.preventDefault(); });
    window.addEventListener('keydown', (e) => this.keyEvent(e, true), true);
    window.addEventListener('keyup', (e) => this.keyEvent(e, false), true);
    window.addEventListener('blur', () => this.releaseAll());
  }

  setHost(os, caps) {
    if (os !== this.os || (caps || []).join() !== this.caps.join()) this.anchor = null;
    this.os = os || 'mac';
    this.caps = caps || [];
  }
  setPicture(w, h) { this.pw = w; this.ph = h; this.anchor = null; }
  has(cap) { return this.caps.includes(cap); }

  place(e) {
    const r = this.canvas.getBoundingClientRect();
    if (!r.width || !r.height) return [0.5, 0.5];
    const cl = (v) => Math.min(1, Math.max(0, v));
    return [cl((e.clientX - r.left) / r.width), cl((e.clientY - r.top) / r.height)];
  }

  move(x, y) {
    if (this.os !== 'linux') return this.send(rec.mouseAbs(x, y));
    const tx = x * Math.max(0, this.pw - 1), ty = y * Math.max(0, this.ph - 1);
    if (!this.anchor) {
      this.send(rec.mouseRel(100000, 100000));
      this.anchor = [Math.max(0, this.pw - 1), Math.max(0, this.ph - 1)];
    }
    const dx = tx - this.anchor[0], dy = ty - this.anchor[1];
    if (dx !== 0 || dy !== 0) this.send(rec.mouseRel(dx, dy));
    this.anchor = [tx, ty];
  }

  pointer(e, press) {
    if (!this.enabled) return;
    const [x, y] = this.place(e);
    this.move(x, y);
    if (press === true) {
      try { this.canvas.setPointerCapture(e.pointerId); } catch { /* the pointer went already */ }
      this.canvas.focus();
    }
    const mask = e.buttons & 0x1F;
    for (let bit = 0; bit < 5; bit++) {
      const was = (this.buttons >> bit) & 1, now = (mask >> bit) & 1;
      if (was === now) continue;
      if (bit >= 3 && !this.has('buttons')) continue;
      this.send(rec.button(bit, now === 1, now ? this.clicks(bit, e) : this.releaseCount(bit)));
    }
    this.buttons = mask;
  }

  clicks(bit, e) {
    const t = performance.now();
    const l = this.last;
    let n = 1;
    if (l && l.button === bit && t - l.t < 400 && Math.abs(e.clientX - l.x) < 5 && Math.abs(e.clientY - l.y) < 5)
      n = Math.min(3, l.clicks + 1);
    this.last = { t, x: e.clientX, y: e.clientY, button: bit, clicks: n };
    return n;
  }
  releaseCount(bit) { return this.last && this.last.button === bit ? this.last.clicks : 1; }

  wheel(e) {
    if (!this.enabled) return;
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? (this.canvas.clientHeight || 1) : 1;
    let dx = -e.deltaX * unit, dy = -e.deltaY * unit;
    if (e.shiftKey && !e.deltaX) { dx = dy; dy = 0; }
    this.send(rec.scroll(dx, dy, this.scrolling ? 2 : 1));
    clearTimeout(this.scrolling);
    this.scrolling = setTimeout(() => { this.scrolling = null; this.send(rec.scroll(0, 0, 3)); }, 120);
  }

  flags() {
    let f = 0;
    for (const m of this.mods.values()) f |= m.flag | m.side;
    return f;
  }

  keyEvent(e, press) {
    if (!this.enabled || typing(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    const m = modifierFor(e.code, this.os, localMac);
    if (m === 'super') {
      if (press && !e.repeat) { this.superDown = true; this.superUsed = false; }
      if (!press && this.superDown) {
        if (!this.superUsed) this.send(rec.action(1));
        this.superDown = false;
      }
      return;
    }
    if (this.superDown) this.superUsed = true;
    if (m) {
      if (e.repeat) return;
      if (press) this.mods.set(e.code, m); else this.mods.delete(e.code);
      this.send(rec.key(m.code, press ? 1 : 0, this.flags()));
      return;
    }
    const code = KVK[e.code];
    if (code === undefined) {
      if (press && e.key && [...e.key].length === 1 && !e.ctrlKey && !e.metaKey) this.send(rec.text(TEXT, e.key));
      return;
    }
    const capsOn = e.getModifierState && e.getModifierState('CapsLock');
    if (e.code === 'CapsLock') {
      if (this.os === 'mac') this.send(rec.key(KVK.CapsLock, capsOn ? 1 : 0, 0));
      else this.send(rec.key(KVK.CapsLock, press ? 1 : 0, 0));
      return;
    }
    const flags = this.flags() | (capsOn ? FLAG.caps : 0) | keyFlags(code);
    if (press) {
      this.send(rec.key(code, e.repeat && this.has('keyRepeat') ? 2 : 1, flags));
      this.down.add(code);
    } else {
      this.send(rec.key(code, 0, flags));
      this.down.delete(code);
    }
  }

  releaseAll() {
    if (this.enabled) {
      const f = this.flags();
      for (const code of this.down) this.send(rec.key(code, 0, f));
      for (const m of this.mods.values()) this.send(rec.key(m.code, 0, 0));
      for (let bit = 0; bit < 5; bit++)
        if ((this.buttons >> bit) & 1 && (bit < 3 || this.has('buttons'))) this.send(rec.button(bit, false, 1));
      if (this.scrolling) this.send(rec.scroll(0, 0, 3));
      this.send(rec.releaseAll());
    }
    this.down.clear();
    this.mods.clear();
    this.buttons = 0;
    clearTimeout(this.scrolling);
    this.scrolling = null;
    this.superDown = false;
    this.superUsed = false;
  }
}
