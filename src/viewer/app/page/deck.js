// The Control Deck screen: one page of the linked computer's keys at a time,
// laid out to fill the window, with the presses timed here (tap, double
// click, hold, held down, repeat, the steps of a stepping control and an
// agent key's quick answers) and sent to the viewer's deck session.

import { $, clear, h, pathName } from './dom.js';
import { glyph } from './glyphs.js';

const REPEAT_AFTER = 320, DOUBLE_WITHIN = 320, AGENT_HOLD = 450, STEP_EVERY = 110, TOAST_MS = 3500;
const AGENT_GLYPH = { working: 'SPARKLE', waiting: 'BELL', done: 'CHECK', error: 'STOP', idle: 'TERMINAL' };

// The column count and cell size that fill a room best.
export function layout(keys, W, H, asked) {
  if (W <= 0 || H <= 0) return null;
  const sizes = keys.map((k) => [Math.max(1, k.w || 1), Math.max(1, k.h || 1)]);
  const area = sizes.reduce((a, [w, hh]) => a + w * hh, 0);
  const counts = asked > 0 ? [asked] : [];
  if (!counts.length) for (let c = 2; c <= Math.min(8, Math.max(2, area)); c++) counts.push(c);
  let best = null;
  for (const cols of counts) {
    const grid = [], places = [];
    const free = (r, c, w, hh) => {
      for (let y = r; y < r + hh; y++) for (let x = c; x < c + w; x++) if (x >= cols || (grid[y] && grid[y][x])) return false;
      return true;
    };
    let rows = 1;
    for (const [w0, hh] of sizes) {
      const w = Math.min(w0, cols);
      let placed = false;
      for (let r = 0; !placed; r++) {
        for (let c = 0; c + w <= cols && !placed; c++) {
          if (!free(r, c, w, hh)) continue;
          for (let y = r; y < r + hh; y++) { grid[y] = grid[y] || []; for (let x = c; x < c + w; x++) grid[y][x] = true; }
          places.push([r, c, w, hh]);
          rows = Math.max(rows, r + hh);
          placed = true;
        }
      }
    }
    const gap = Math.min(14, Math.max(8, 0.085 * Math.min(W / cols, H / rows)));
    const fullW = (W - gap * (cols - 1)) / cols, fullH = (H - gap * (rows - 1)) / rows;
    let cw = fullW, ch = Math.min(fullH, 1.3 * cw);
    if (ch < 0.62 * cw) cw = ch / 0.62;
    let scroll = false;
    if (ch < 44) { scroll = true; cw = fullW; ch = Math.max(44, 0.8 * cw); }
    const gw = cols * cw + gap * (cols - 1), gh = rows * ch + gap * (rows - 1);
    const used = sizes.reduce((a, [w, hh]) => a + Math.min(w, cols) * hh, 0);
    const cells = cols * rows;
    const score = (Math.min(gw, W) * Math.min(gh, H)) / (W * H) - 0.12 * Math.abs(Math.log(ch / cw)) -
      0.35 * ((cells - used) / cells) - (scroll ? 1 : 0) - (fullW < 44 ? 2 : 0);
    if (!best || score > best.score) best = { score, cols, rows, cw: Math.floor(cw), ch: Math.floor(ch), gap: Math.round(gap), places, scroll };
  }
  return best;
}

export class DeckScreen {
  // act: {send, toPicture, close, linkAgain}
  constructor(act) {
    this.act = act;
    this.view = null;
    this.shape = '';
    this.els = new Map();
    this.presses = new Map();  // pointer id -> press
    this.lastRelease = new Map();
    this.noteAt = null;
    this.toastTimer = null;
    this.grid = $('deck-grid');
    $('deck-back').addEventListener('click', () => act.close());
    $('tab-picture').addEventListener('click', () => act.toPicture());
    $('deck-pin').addEventListener('click', () => { if (this.view) act.send({ t: 'deck.pin', on: !this.view.view.pinned }); });
    $('deck-prev').addEventListener('click', () => act.send({ t: 'deck.turn', by: -1 }));
    $('deck-next').addEventListener('click', () => act.send({ t: 'deck.turn', by: 1 }));
    $('deck-more').addEventListener('click', (e) => { e.stopPropagation(); this.menu(); });
    document.addEventListener('click', () => { $('deck-menu').hidden = true; this.closeAnswers(); });
    document.addEventListener('visibilitychange', () => { if (document.hidden) this.letGo(); });
    window.addEventListener('resize', () => { if (this.shown()) this.place(); });
    window.addEventListener('keydown', (e) => this.key(e));
  }

  shown() { return !$('deck').hidden; }
  usable() { return this.view && this.view.phase === 'online' && !this.view.problem; }

  update(v) {
    this.view = v;
    if (!v) { this.letGo(); this.shape = ''; clear(this.grid); this.els.clear(); return; }
    if (this.shown()) this.render();
  }

  render() {
    const v = this.view;
    if (!v) return;
    const view = v.view || {};
    $('deck-title').textContent = v.name;
    $('deck-state').textContent = v.phase === 'online' ? pathName(v.path) : v.phase === 'connecting' ? 'Connecting…' : '';
    const pin = $('deck-pin');
    pin.textContent = view.pinned ? 'Pinned' : 'Follows apps';
    pin.classList.toggle('selected', !!view.pinned);
    pin.title = view.pinned ? 'Pages stay as they are: click to follow the app in front again'
      : 'Pages follow the app in front' + (view.front ? ' (now ' + (view.front.name || view.front) + ')' : '') + ': click to keep this page';
    this.overlay();
    const pages = view.pages || [];
    const at = view.page || 0;
    const page = pages[at] || {};
    $('deck-page').textContent = page.name || '';
    const prev = $('deck-prev'), next = $('deck-next');
    prev.hidden = next.hidden = pages.length < 2;
    if (pages.length >= 2) {
      prev.textContent = '‹ ' + pages[(at - 1 + pages.length) % pages.length].name;
      next.textContent = pages[(at + 1) % pages.length].name + ' ›';
    }
    const dots = $('deck-dots');
    clear(dots);
    pages.forEach((p, i) => dots.append(h('button', {
      class: 'dot' + (i === at ? ' lit' : '') + (p.auto ? ' auto' : ''),
      title: p.name + (i < 9 ? ' (' + (i + 1) + ')' : '') + (p.auto ? ': came up with the app in front' : ''),
      onclick: () => this.act.send({ t: 'deck.page', page: p.id }),
    })));
    const keys = view.keys || [];
    const shape = page.id + '|' + keys.map((k) => k.id + ':' + k.kind + ':' + (k.w || 1) + 'x' + (k.h || 1)).join(',');
    if (shape !== this.shape) {
      this.letGo();
      this.shape = shape;
      clear(this.grid);
      this.els.clear();
      for (const k of keys) { const el = this.build(k); this.els.set(k.id, el); this.grid.append(el); }
      this.place();
    }
    for (const k of keys) this.paint(this.els.get(k.id), k);
    const note = view.note;
    if (note && note.text && note.at !== this.noteAt) { this.noteAt = note.at; this.toast(note.text, note.warn); }
  }

  overlay() {
    const o = $('deck-overlay'), v = this.view;
    clear(o);
    let parts = null;
    if (v.problem) parts = [h('p', {}, v.problem), h('button', { class: 'primary', onclick: () => this.act.close() }, 'Back')];
    else if (v.phase === 'connecting') parts = [h('div', { class: 'spinner' }), h('p', {}, 'Linking Control Deck to ' + v.name + '…')];
    else if (v.phase === 'relinking') parts = [h('div', { class: 'spinner' }), h('p', {}, 'Reconnecting…')];
    else if (v.phase === 'ended' || v.phase === 'failed')
      parts = [h('p', {}, v.message || 'The link ended.'), h('button', { class: 'primary', onclick: () => this.act.linkAgain() }, 'Link again'),
        h('button', { class: 'ghost', onclick: () => this.act.close() }, 'Back')];
    o.hidden = !parts;
    if (parts) o.append(h('div', { class: 'overlay-box' }, parts));
    this.grid.classList.toggle('dim', !!parts);
  }

  place() {
    const r = $('deck-stage').getBoundingClientRect();
    const W = r.width - 32, H = r.height - 32;
    const view = (this.view && this.view.view) || {};
    const keys = view.keys || [];
    const fit = layout(keys, W, H, W > H ? view.columnsWide : view.columns);
    if (!fit) return;
    const g = this.grid.style;
    g.gridTemplateColumns = 'repeat(' + fit.cols + ', ' + fit.cw + 'px)';
    g.gridAutoRows = fit.ch + 'px';
    g.gap = fit.gap + 'px';
    this.grid.classList.toggle('scrolls', fit.scroll);
    const cell = Math.min(fit.cw, fit.ch);
    g.setProperty('--icon', Math.min(40, Math.max(16, 0.28 * cell)) + 'px');
    g.setProperty('--title', Math.min(15, Math.max(11, 0.13 * cell)) + 'px');
    keys.forEach((k, i) => {
      const [r0, c0, w, hh] = fit.places[i];
      const el = this.els.get(k.id);
      if (!el) return;
      el.style.gridRow = (r0 + 1) + ' / span ' + hh;
      el.style.gridColumn = (c0 + 1) + ' / span ' + w;
    });
  }

  build(k) {
    if (k.kind === 'steps') {
      const el = h('div', { class: 'key steps' },
        h('div', { class: 'face' }, h('span', { class: 'icon' }), h('span', { class: 'ktitle' }), h('span', { class: 'kline' })),
        h('button', { class: 'step less', 'aria-label': (k.title || '') + ' down' }, '−'),
        h('button', { class: 'step more', 'aria-label': (k.title || '') + ' up' }, '+'));
      for (const [sel, how] of [['.less', 'less'], ['.more', 'more']]) {
        const b = el.querySelector(sel);
        b.addEventListener('pointerdown', (e) => this.step(e, b, k.id, how));
      }
      return el;
    }
    const el = h('button', { class: 'key' },
      h('span', { class: 'ring' }), h('span', { class: 'face' }, h('span', { class: 'icon' }), h('span', { class: 'ktitle' }),
        h('span', { class: 'kline' }), h('span', { class: 'lamp' }), h('span', { class: 'bar' })));
    el.addEventListener('pointerdown', (e) => this.down(e, el, k.id));
    el.addEventListener('contextmenu', (e) => { e.preventDefault(); const key = this.keyOf(k.id); if (key && key.kind === 'agent') this.answers(key, el); });
    return el;
  }

  keyOf(id) { return ((this.view && this.view.view && this.view.view.keys) || []).find((k) => k.id === id); }

  paint(el, k) {
    if (!el) return;
    const color = k.dim ? '#7D838D' : (k.color || '#ff8a3d');
    el.style.setProperty('--key', color);
    el.className = 'key kind-' + (k.kind || 'key') + (k.kind === 'steps' ? ' steps' : '') + (k.dim ? ' dim' : '') +
      (k.on ? ' lit' : '') + (k.agent && k.agent.state ? ' agent-' + k.agent.state : '');
    const name = k.kind === 'agent' ? (AGENT_GLYPH[k.agent && k.agent.state] || 'MINUS') : k.glyph;
    const icon = el.querySelector('.icon');
    clear(icon);
    const g = glyph(name, color);
    if (g) icon.append(g);
    el.querySelector('.ktitle').textContent = k.title || '';
    const line = el.querySelector('.kline');
    line.textContent = k.note || k.line || '';
    line.classList.toggle('warn', !!k.note);
    const bar = el.querySelector('.bar');
    if (bar) {
      const left = (k.running || 0) - Date.now();
      bar.hidden = left <= 0;
      if (left > 0) { bar.style.animationDuration = left + 'ms'; }
    }
    const p = k.press || {};
    const hint = p.t === 'hold' ? 'Hold ' + ((p.ms || 1000) / 1000) + ' s to run' : p.t === 'double' ? 'Double-click to run'
      : p.t === 'down' ? 'Stays down while you hold it' : '';
    el.title = [k.title, k.line, hint, p.repeat ? 'Repeats while held' : '',
      k.kind === 'agent' && k.agent && k.agent.state ? 'Hold or right-click for its quick answers' : ''].filter(Boolean).join(' · ');
  }

  press(id, how, answer) {
    const m = { t: 'deck.press', keyId: id, how };
    if (answer !== undefined) m.answer = answer;
    this.act.send(m);
    const el = this.els.get(id);
    if (el) { el.classList.remove('flash'); void el.offsetWidth; el.classList.add('flash'); }
  }

  down(e, el, id) {
    if (e.button !== 0 || !this.usable()) return;
    const k = this.keyOf(id);
    if (!k) return;
    try { el.setPointerCapture(e.pointerId); } catch { /* gone */ }
    el.classList.add('pressed');
    const p = k.press || {};
    const pr = { id, el, timers: [], done: false, down: false, live: true, raf: 0 };
    this.presses.set(e.pointerId, pr);
    const repeat = (first) => {
      pr.timers.push(setTimeout(function again() {
        if (!pr.live) return;
        this.press(id, 'again');
        pr.timers.push(setTimeout(again.bind(this), p.repeat));
      }.bind(this), first));
    };
    if (k.kind === 'agent') {
      pr.timers.push(setTimeout(() => { pr.done = true; this.answers(k, el); }, AGENT_HOLD));
    } else if (k.kind === 'blank') {
      // a tap on release
    } else if (p.t === 'down') {
      pr.down = true;
      pr.done = true;
      this.press(id, 'down');
    } else if (p.t === 'hold') {
      const ms = p.ms || 1000, began = performance.now();
      const ring = el.querySelector('.ring');
      const tick = () => {
        const f = Math.min(1, (performance.now() - began) / ms);
        ring.style.setProperty('--fill', f);
        if (f >= 1) {
          pr.done = true;
          this.press(id, 'fire');
          if (p.repeat) repeat(p.repeat);
          return;
        }
        pr.raf = requestAnimationFrame(tick);
      };
      pr.raf = requestAnimationFrame(tick);
    } else if (p.repeat) {
      pr.done = true;
      this.press(id, 'fire');
      repeat(REPEAT_AFTER);
    }
    const up = (ev) => {
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', cancel);
      this.end(ev.pointerId);
      const r = el.getBoundingClientRect();
      const inside = ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom;
      if (pr.down) return this.press(id, 'up');
      if (pr.done || !inside) return;
      if (p.t === 'hold') return this.toast('Hold to run: ' + (k.title || ''), false);
      if (p.t === 'double' && k.kind !== 'agent' && k.kind !== 'blank') {
        const last = this.lastRelease.get(id);
        const now = performance.now();
        if (last && now - last.t < DOUBLE_WITHIN) {
          clearTimeout(last.timer);
          this.lastRelease.delete(id);
          return this.press(id, 'fire');
        }
        const timer = setTimeout(() => this.toast('Double-click to run: ' + (k.title || ''), false), 350);
        this.lastRelease.set(id, { t: now, timer });
        return;
      }
      this.press(id, 'fire');
    };
    const cancel = (ev) => {
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', cancel);
      this.end(ev.pointerId);
      if (pr.down) this.press(id, 'up');
    };
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', cancel);
  }

  end(pointer) {
    const pr = this.presses.get(pointer);
    if (!pr) return;
    this.presses.delete(pointer);
    pr.live = false;
    pr.timers.forEach(clearTimeout);
    cancelAnimationFrame(pr.raf);
    pr.el.classList.remove('pressed');
    const ring = pr.el.querySelector('.ring');
    if (ring) ring.style.setProperty('--fill', 0);
  }

  step(e, b, id, how) {
    if (e.button !== 0 || !this.usable()) return;
    e.stopPropagation();
    try { b.setPointerCapture(e.pointerId); } catch { /* gone */ }
    const pr = { id, el: b, timers: [], down: false, live: true, raf: 0 };
    this.presses.set(e.pointerId, pr);
    this.press(id, how);
    pr.timers.push(setTimeout(function again() {
      if (!pr.live) return;
      this.press(id, how);
      pr.timers.push(setTimeout(again.bind(this), STEP_EVERY));
    }.bind(this), REPEAT_AFTER));
    const stop = () => { b.removeEventListener('pointerup', stop); b.removeEventListener('pointercancel', stop); this.end(e.pointerId); };
    b.addEventListener('pointerup', stop);
    b.addEventListener('pointercancel', stop);
  }

  letGo() {
    const any = this.presses.size > 0;
    for (const [pointer, pr] of [...this.presses]) {
      this.end(pointer);
      if (pr.down) this.press(pr.id, 'up');
    }
    if (any) this.act.send({ t: 'deck.release' });
  }

  answers(k, el) {
    this.closeAnswers();
    const list = (k.agent && k.agent.answers) || [];
    if (!list.length) return this.toast(k.agent && k.agent.state ? 'No quick answers for this tool' : 'No AI session here', true);
    const stage = $('deck-stage').getBoundingClientRect(), r = el.getBoundingClientRect();
    const menu = h('div', { class: 'menu answers', onclick: (e) => e.stopPropagation() },
      h('div', { class: 'muted' }, 'Answer ' + ((k.agent && k.agent.name) || '')),
      list.map((a) => h('button', { class: 'ghost', onclick: () => { this.closeAnswers(); this.press(k.id, 'answer', a.key); } }, a.label)));
    menu.style.left = Math.max(8, r.left - stage.left) + 'px';
    menu.style.top = (r.bottom - stage.top + 6) + 'px';
    $('deck-stage').append(menu);
    this.answerMenu = menu;
  }
  closeAnswers() { if (this.answerMenu) { this.answerMenu.remove(); this.answerMenu = null; } }

  menu() {
    const m = $('deck-menu');
    if (!m.hidden) { m.hidden = true; return; }
    clear(m);
    const v = this.view;
    if (!v) return;
    m.append(h('p', { class: 'muted' }, v.from ? 'These keys came from ' + v.from + '.' : 'These are the default keys.'));
    const phones = v.phones || [];
    for (const p of phones) {
      let when = '';
      const t = Date.parse(p.synced);
      if (!Number.isNaN(t) && t > Date.UTC(2000, 0, 1)) {
        const days = Math.floor((Date.now() - t) / 86400000);
        when = ', from ' + (days <= 0 ? 'today' : days === 1 ? 'yesterday' : days + ' days ago');
      }
      m.append(h('button', { class: 'ghost', onclick: () => {
        if (confirm('Use ' + p.name + "'s Control Deck here? It takes the place of the keys this deck has now."))
          this.act.send({ t: 'deck.import', device: p.device });
      } }, 'Import from ' + p.name, ' · ' + p.pages + ' pages' + when));
    }
    if (!phones.length) m.append(h('p', { class: 'muted' }, 'No phone’s Control Deck is on this computer yet. Link your phone to Quillmere on this computer once: it brings its keys.'));
    if (v.from) m.append(h('button', { class: 'ghost', onclick: () => this.act.send({ t: 'deck.reset' }) }, 'Use the default keys'));
    m.append(h('p', { class: 'muted' }, 'Edit keys on your phone, then Import from my phone here.'));
    m.hidden = false;
  }

  ask(key, question) {
    if (confirm(question)) this.act.send({ t: 'deck.press', keyId: key, how: 'confirm' });
  }

  toast(text, warn) {
    const t = $('deck-toast');
    t.textContent = text;
    t.classList.toggle('warn', !!warn);
    t.hidden = false;
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => { t.hidden = true; }, TOAST_MS);
  }

  key(e) {
    // A picture session online behind the deck takes every key first.
    if (!this.shown() || e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey) return;
    const tag = e.target && e.target.tagName;
    if (['INPUT', 'TEXTAREA', 'SELECT'].includes(tag)) return;
    const pages = (this.view && this.view.view && this.view.view.pages) || [];
    if (e.key === 'ArrowLeft') this.act.send({ t: 'deck.turn', by: -1 });
    else if (e.key === 'ArrowRight') this.act.send({ t: 'deck.turn', by: 1 });
    else if (/^[1-9]$/.test(e.key) && pages[Number(e.key) - 1]) this.act.send({ t: 'deck.page', page: pages[Number(e.key) - 1].id });
    else if (e.key === 'Escape') { $('deck-menu').hidden = true; this.closeAnswers(); }
  }
}
