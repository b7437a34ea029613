// Small document helpers. Every text from a host or a phone goes in as a text
// node or an attribute value, never as markup.

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'value') el.value = v;
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export const $ = (id) => document.getElementById(id);

export function show(id) {
  for (const s of document.querySelectorAll('.screen')) s.hidden = s.id !== id;
}

export function osName(os, desktop) {
  if (os === 'linux') return desktop === 'gnome' ? 'Linux · GNOME' : 'Linux';
  return 'Mac';
}

export function pathName(path) {
  if (path === 'relay') return 'Relay';
  if (path === 'p2p') return 'Direct (internet)';
  return 'Direct';
}

export function ago(text) {
  const t = Date.parse(text);
  if (Number.isNaN(t) || t < Date.UTC(2000, 0, 1)) return '';
  const minutes = Math.round((Date.now() - t) / 60000);
  if (minutes < 2) return 'just now';
  if (minutes < 60) return minutes + ' minutes ago';
  const hours = Math.round(minutes / 60);
  if (hours === 1) return 'an hour ago';
  if (hours < 24) return hours + ' hours ago';
  const days = Math.round(hours / 24);
  if (days === 1) return 'yesterday';
  return days + ' days ago';
}

// Empties an element.
export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
}
