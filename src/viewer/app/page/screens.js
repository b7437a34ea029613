// The computers list and the pairing form.

import { $, ago, clear, h, osName } from './dom.js';

function badge(os) { return h('span', { class: 'badge' }, os === 'linux' ? 'L' : '⌘'); }

function activate(fn) {
  return {
    tabindex: 0, role: 'button',
    onclick: fn,
    onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); fn(); } },
  };
}

function status(p) {
  if (p.nearby) return 'Nearby';
  if (p.online === true) return 'Online';
  if (p.online === false) return 'Offline';
  const when = ago(p.lastLinked);
  return when ? 'Last used ' + when : 'Paired';
}

// The viewer browses the network for 1.5 s when the page arrives and at each "Look again": until such a browse
// must have ended, the page is still looking; after that an empty list means none was found.
const kBrowse = 2000;
let lookingUntil = Date.now() + kBrowse;
let lookTimer = null;

function lookAgain(act) {
  lookingUntil = Date.now() + kBrowse;
  act.send({ t: 'refresh' });
  act.render();
}

export function renderComputers(state, act) {
  const root = $('computers');
  clear(root);
  const openByAddress = () => {
    state.pair = { address: true, input: '', code: '', busy: false, error: '' };
    act.go('pair');
  };
  root.append(h('header', { class: 'top' },
    h('span', { class: 'brand' }, h('img', { src: 'icon.png', alt: '', width: 24, height: 24 }), 'Quillmere'),
    h('span', { class: 'spacer' }),
    h('button', { class: 'primary', onclick: openByAddress }, 'Add a computer')));

  root.append(h('h2', {}, 'Your computers'));
  if (!state.paired.length) {
    root.append(h('p', { class: 'muted' }, 'No computers yet. Install Quillmere on a Mac or a Linux computer: on this network it shows up below. Anywhere else, add it by its pairing link or address.'));
  }
  const list = h('div', { class: 'cards' });
  for (const p of state.paired) {
    const lit = p.nearby || p.online === true;
    const stop = (fn) => (e) => { e.stopPropagation(); fn(); };
    list.append(h('div', { class: 'card', 'data-id': p.id, ...activate(() => act.connect(p.id)) },
      badge(p.os),
      h('div', { class: 'card-text' },
        h('div', { class: 'name' }, p.name),
        h('div', { class: 'line' }, h('span', { class: 'dot' + (lit ? ' lit' : p.online === false ? ' dark' : '') }),
          osName(p.os, p.desktop) + ' · ' + status(p))),
      h('button', { class: 'ghost small', title: 'Its keys on their own, beside whoever is using it (no picture)',
        onclick: stop(() => act.openDeck(p.id)) }, 'Control Deck'),
      h('button', { class: 'ghost small', title: 'Forget this computer', onclick: stop(() => {
        if (confirm('Forget ' + p.name + "? You'll need its pairing code to see it again.")) act.send({ t: 'forget', id: p.id });
      }) }, 'Forget')));
  }
  root.append(list);

  root.append(h('h2', {}, 'Nearby ', h('button', { class: 'ghost small', onclick: () => lookAgain(act) }, 'Look again')));
  const looking = Date.now() < lookingUntil;
  if (looking && !lookTimer) {
    lookTimer = setTimeout(() => { lookTimer = null; act.render(); }, lookingUntil - Date.now() + 50);
  }
  if (!state.nearby.length) {
    root.append(h('p', { class: 'muted' }, looking ? 'Looking for computers on this network…' : 'No computers found nearby'));
  }
  const near = h('div', { class: 'cards' });
  for (const n of state.nearby) {
    const open = () => {
      state.pair = { id: n.id, name: n.name, os: n.os, code: '', busy: false, error: '' };
      act.go('pair');
    };
    near.append(h('div', { class: 'card', ...activate(open) },
      badge(n.os),
      h('div', { class: 'card-text' }, h('div', { class: 'name' }, n.name), h('div', { class: 'line' }, osName(n.os) + ' · Not paired')),
      h('button', { class: 'primary small' }, 'Pair')));
  }
  root.append(near);
}

// The code as the user types it: upper case, letters and digits, 8 at most, a dash after the fourth.
export function formatCode(text) {
  const s = text.toUpperCase().replace(/[^0-9A-Z]/g, '').slice(0, 8);
  return s.length > 4 ? s.slice(0, 4) + '-' + s.slice(4) : s;
}

export function renderPair(state, act) {
  const f = state.pair;
  if (!f) return act.go('computers');
  const root = $('pair');
  clear(root);
  root.append(h('header', { class: 'top' }, h('button', { class: 'ghost', onclick: () => {
    act.send({ t: 'cancelPair' });
    state.pair = null;
    act.go('computers');
  } }, '‹ Computers')));
  root.append(h('h2', {}, f.address ? 'Add a computer' : 'Pair with ' + f.name));
  root.append(h('p', { class: 'muted' }, f.address
    ? 'Paste the pairing link from the other computer (on Linux, quillmere-host pair prints it; on a Mac, Copy pairing link in Quillmere’s window), or type its address and the code it shows.'
    : f.os === 'linux' ? 'On ' + f.name + ', run quillmere-host pair. It shows an 8-character code for the next 15 minutes.'
      : 'Open Quillmere on ' + f.name + ': its window shows the pairing code.'));
  const form = h('form', { class: 'pair-form' });
  let input = null;
  if (f.address) {
    input = h('input', { id: 'pair-input', value: f.input, placeholder: 'pemberlock://pair?… or 192.168.1.20', disabled: f.busy,
      autocomplete: 'off', spellcheck: 'false', oninput: (e) => { f.input = e.target.value.trim(); } });
    form.append(h('label', {}, 'Pairing link or address', input));
  }
  const code = h('input', { id: 'pair-code', class: 'code', value: f.code, placeholder: 'ABCD-1234', disabled: f.busy,
    autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Pairing code',
    oninput: (e) => { f.code = formatCode(e.target.value); e.target.value = f.code; } });
  form.append(h('label', {}, f.address ? 'Code (not needed with a pairing link)' : 'Pairing code', code));
  if (f.error) form.append(h('p', { class: 'error' }, f.error));
  form.append(h('button', { class: 'primary', type: 'submit', disabled: f.busy }, f.busy ? 'Pairing…' : 'Pair'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (f.busy) return;
    f.busy = true;
    f.error = '';
    act.send({ t: 'pair', id: f.id || '', input: f.input || '', code: f.code });
    act.render();
  });
  root.append(form);
  if (!f.busy) (f.address && !f.input ? input : code).focus();
}
