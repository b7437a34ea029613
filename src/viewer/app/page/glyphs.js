// The deck keys' icons: one stroked line drawing on a 24-unit square each.

const P = {
  LEFT: 'M15 5l-7 7 7 7', RIGHT: 'M9 5l7 7-7 7', UP: 'M5 15l7-7 7 7', DOWN: 'M5 9l7 7 7-7',
  CHEVRON_UP: 'M7 14l5-5 5 5', CHEVRON_DOWN: 'M7 10l5 5 5-5', CHEVRON_RIGHT: 'M10 7l5 5-5 5',
  CHECK: 'M5 12.5l4.5 4.5L19 7.5', CLOSE: 'M6 6l12 12M18 6L6 18', PLUS: 'M12 5v14M5 12h14', MINUS: 'M5 12h14',
  STOP: 'M7 7h10v10H7z', PLAY: 'M8 5.5v13l10-6.5z', NEXT: 'M6 6v12l8-6zM17 6v12', PREV: 'M18 6v12l-8-6zM7 6v12',
  UNDO: 'M9 7L5 11l4 4M5 11h9a5 5 0 010 10h-3', REDO: 'M15 7l4 4-4 4M19 11h-9a5 5 0 000 10h3',
  SEARCH: 'M10.5 4a6.5 6.5 0 110 13 6.5 6.5 0 010-13zM15.5 15.5L20 20',
  COMMAND: 'M9 9V6.5A2.5 2.5 0 106.5 9H9zm0 0h6M9 9v6m6-6V6.5A2.5 2.5 0 1117.5 9H15zm0 0v6m0 0h2.5a2.5 2.5 0 11-2.5 2.5V15zm0 0H9m0 0v2.5A2.5 2.5 0 116.5 15H9z',
  TERMINAL: 'M4 5h16v14H4zM7 9l3 3-3 3M12 15h5', CODE: 'M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16',
  DOC: 'M7 3h7l5 5v13H7zM14 3v5h5M10 13h6M10 17h6', SPARKLE: 'M12 3l2 7 7 2-7 2-2 7-2-7-7-2 7-2z',
  BOLT: 'M13 3L5 14h6l-1 7 8-11h-6z', STAR: 'M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.8 1-5.8-4.3-4.1 5.9-.8z',
  FLAG: 'M6 21V4m0 1h11l-2 4 2 4H6', SEND: 'M4 12L20 4l-6 16-3-7zM11 13l9-9', TRASH: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13',
  RETURN: 'M19 5v7H6M10 8l-4 4 4 4', SWITCH: 'M4 8h14l-3-3M20 16H6l3 3', WINDOWS: 'M4 5h16v14H4zM4 9h16M12 9v10',
  DESKTOP: 'M3 4h18v12H3zM8 20h8M12 16v4', DISPLAY: 'M3 4h18v12H3zM8 20h8M12 16v4',
  MISSION: 'M3 4h8v7H3zM13 4h8v7h-8zM3 13h8v7H3zM13 13h8v7h-8z', SUN: 'M12 8a4 4 0 110 8 4 4 0 010-8zM12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4',
  SUN_DIM: 'M12 9a3 3 0 110 6 3 3 0 010-6zM12 5v1M12 18v1M5 12h1M18 12h1',
  SPEAKER: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 010 6M18.5 6.5a8 8 0 010 11', SPEAKER_LOW: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 010 6',
  MUTED: 'M4 9h4l5-4v14l-5-4H4zM16 9l5 6M21 9l-5 6', LOCK: 'M6 11h12v10H6zM8 11V7a4 4 0 018 0v4',
  POWER: 'M12 3v9M7 6a7 7 0 1010 0', BELL: 'M6 16V11a6 6 0 0112 0v5l2 2H4zM10 20a2 2 0 004 0',
  SHOT: 'M4 8h4l2-3h4l2 3h4v11H4zM12 10a3.5 3.5 0 110 7 3.5 3.5 0 010-7z', FIT: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5',
  COPY: 'M9 9h11v11H9zM5 15H4V4h11v1', CLIPBOARD: 'M8 5H6v16h12V5h-2M9 3h6v4H9z',
  GLOBE: 'M12 3a9 9 0 110 18 9 9 0 010-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  SELECT: 'M5 5h3M11 5h2M16 5h3v3M19 11v2M19 16v3h-3M13 19h-2M8 19H5v-3M5 13v-2M5 8V5', WRITE: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  BOOKMARK: 'M7 3h10v18l-5-4-5 4z', SLIDERS: 'M6 4v16M12 4v16M18 4v16M4 8h4M10 15h4M16 10h4',
  LAYERS: 'M12 3l9 5-9 5-9-5zM3 13l9 5 9-5', GAMEPAD: 'M6 8h12a4 4 0 014 4v1a4 4 0 01-7 2.6L14 14h-4l-1 1.6A4 4 0 012 13v-1a4 4 0 014-4zM7 11v3M5.5 12.5h3M16 12h.01M18 13.5h.01',
  MIC: 'M9 5a3 3 0 016 0v6a3 3 0 01-6 0zM5 11a7 7 0 0014 0M12 18v3', MIC_OFF: 'M9 5a3 3 0 016 0v6a3 3 0 01-6 0zM5 11a7 7 0 0014 0M12 18v3M4 4l16 16',
  HEART: 'M12 20s-8-5-8-11a4.5 4.5 0 018-2.8A4.5 4.5 0 0120 9c0 6-8 11-8 11z', FOLDER: 'M3 6h6l2 2h10v11H3z',
  GEAR: 'M12 9a3 3 0 110 6 3 3 0 010-6zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
  EMOJI: 'M12 3a9 9 0 110 18 9 9 0 010-18zM8.5 14a4 4 0 007 0M9 9.5h.01M15 9.5h.01',
  TOGGLES: 'M8 5h8a3 3 0 010 6H8a3 3 0 010-6zM8 13h8a3 3 0 010 6H8a3 3 0 010-6zM16 8h.01M8 16h.01',
  PHONE: 'M8 2h8v20H8zM11 18h2', KEYBOARD: 'M3 6h18v12H3zM6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10',
  TOUCH: 'M10 11V5a2 2 0 014 0v6l4 1a2 2 0 011.5 2.3L18 21H9l-4-6 1.5-1.5L10 15',
  CUT: 'M6 6a2.5 2.5 0 110 5 2.5 2.5 0 010-5zM6 13a2.5 2.5 0 110 5 2.5 2.5 0 010-5zM8 10l12 7M8 14l12-7',
  APPS: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z', ZOOM: 'M10.5 4a6.5 6.5 0 110 13 6.5 6.5 0 010-13zM15.5 15.5L20 20M8 10.5h5M10.5 8v5',
};

const NS = 'http://www.w3.org/2000/svg';

// The icon of a name in a key's colour mixed 70% with white; null without a drawing.
export function glyph(name, color) {
  const d = P[name];
  if (!d) return null;
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'glyph');
  const path = document.createElementNS(NS, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke-width', '1.75');
  path.setAttribute('stroke-linecap', 'round');
  path.setAttribute('stroke-linejoin', 'round');
  path.style.stroke = 'color-mix(in srgb, ' + (color || '#ff8a3d') + ' 30%, white)';
  svg.append(path);
  return svg;
}

export const GLYPH_NAMES = Object.keys(P);
