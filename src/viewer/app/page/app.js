// The page's state, its one websocket to the viewer, and the screens it
// shows: the computers list, the pairing form, the picture, the Control
// Deck, or a closing word when the viewer has gone.

import { $, show } from './dom.js';
import { renderComputers, renderPair } from './screens.js';
import { Session } from './session.js';
import { DeckScreen } from './deck.js';

export const state = {
  hello: null, paired: [], nearby: [], session: null, screen: 'computers', pair: null,
  deck: null, openingDeck: false, gone: false,
};

const ws = new WebSocket(location.href.replace(/^http/, 'ws').replace(/[^/]*$/, '') + 'ws');
ws.binaryType = 'arraybuffer';

export function send(obj) { if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj)); }
export function sendRecord(bytes) { if (ws.readyState === WebSocket.OPEN) ws.send(bytes); }

export function connect(id) { send({ t: 'connect', id, viewport: session.viewport() }); }
export function openDeck(id) { state.openingDeck = true; send({ t: 'deck.open', id }); }

export function go(screen) {
  const before = state.screen;
  if (state.session && (before === 'deck') !== (screen === 'deck'))
    send({ t: 'video', on: screen !== 'deck' && !document.hidden });
  state.screen = screen;
  render();
}

function closeDeck() {
  send({ t: 'deck.close' });
  state.deck = null;
  deck.update(null);
  go(state.session ? 'session' : 'computers');
}

function pairAgain(v) {
  send({ t: 'disconnect' });
  const entry = state.paired.find((p) => p.id === v.id);
  if (entry && entry.nearby) state.pair = { id: entry.id, name: entry.name, os: entry.os, code: '', busy: false, error: '' };
  else state.pair = { address: true, input: (entry && entry.addresses && entry.addresses[0]) || '', code: '', busy: false, error: '' };
  go('pair');
}

const session = new Session({
  send, sendRecord, connect, pairAgain, openDeck, screenShown: () => state.screen,
});
const deck = new DeckScreen({
  send,
  toPicture: () => {
    if (state.session && state.deck && state.session.id === state.deck.id) go('session');
    else if (state.deck) connect(state.deck.id);
  },
  close: closeDeck,
  linkAgain: () => { if (state.deck) openDeck(state.deck.id); },
});
const actions = { send, connect, openDeck, go, render };

export function render() {
  if (state.gone) {
    $('gone-text').textContent = state.gone;
    show('gone');
    document.title = 'Quillmere';
    return;
  }
  if (state.screen === 'session' && !state.session) state.screen = 'computers';
  if (state.screen === 'deck' && !state.deck) state.screen = state.session ? 'session' : 'computers';
  if (state.screen === 'computers' && state.deck) {
    send({ t: 'deck.close' });
    state.deck = null;
    deck.update(null);
  }
  show(state.screen);
  if (state.screen === 'deck') deck.render();
  if (state.screen === 'computers') renderComputers(state, actions);
  if (state.screen === 'pair') renderPair(state, actions);
  document.title = state.screen === 'session' && state.session ? state.session.name + ' · Quillmere'
    : state.screen === 'deck' && state.deck ? state.deck.name + ' · Control Deck' : 'Quillmere';
}

function message(m) {
  switch (m.t) {
    case 'hello': state.hello = m; break;
    case 'computers':
      state.paired = Array.isArray(m.paired) ? m.paired : [];
      state.nearby = Array.isArray(m.nearby) ? m.nearby : [];
      break;
    case 'session': {
      const previous = state.session;
      state.session = m.session || null;
      session.update(state.session);
      if (state.session && state.screen !== 'session' &&
          !(state.screen === 'deck' && previous && previous.id === state.session.id)) state.screen = 'session';
      if (!state.session && state.screen === 'session') state.screen = 'computers';
      break;
    }
    case 'deck':
      state.deck = m.deck || null;
      deck.update(state.deck);
      if (state.deck && state.openingDeck) { state.openingDeck = false; return go('deck'); }
      if (!state.deck && state.screen === 'deck') state.screen = state.session ? 'session' : 'computers';
      break;
    case 'deckAsk': return deck.ask(m.key, m.question);
    case 'deckNote': return deck.toast(m.text, !!m.warn);
    case 'readout': return session.readout(m);
    case 'paired':
      if (!state.pair) return;
      state.pair.busy = false;
      if (m.ok) { state.pair = null; state.screen = 'computers'; connect(m.id); } else state.pair.error = m.error || '';
      break;
    case 'replaced': state.gone = 'Quillmere opened in another window.'; break;
    default: return;
  }
  if (state.screen === 'session' && m.t !== 'session') return;
  render();
}

ws.addEventListener('message', (e) => {
  if (typeof e.data === 'string') {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (m && typeof m === 'object') message(m);
  } else {
    session.record(new Uint8Array(e.data));
  }
});
ws.addEventListener('close', () => {
  if (!state.gone) state.gone = 'Quillmere stopped. Open it again from your apps (or run quillmere-host view).';
  session.end();
  render();
});
window.addEventListener('beforeunload', (e) => { if (state.session) { e.preventDefault(); e.returnValue = ''; } });

render();
