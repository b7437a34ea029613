// The viewer page in a real browser against the real host: a `quillmere-host
// run` on a private data folder and port (its virtual screen streams real
// H.264), `view -no-open` beside it, and headless Chromium driving the page
// the way a person would: pair by code, connect, watch, type, click, open
// the Control Deck. With --bench N it also measures, N times, how long `view`
// takes to the first picture on the canvas.
//
//   node browser_test.mjs PROGRAM ARTEFACT_DIR [--relay FAKE_RELAY] [--bench N]
// With the tests' relay program the picture is also watched through the relay.
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [program, artefacts, ...rest] = process.argv.slice(2);
const bench = rest.includes('--bench') ? Number(rest[rest.indexOf('--bench') + 1]) : 0;
const relayProgram = rest.includes('--relay') ? rest[rest.indexOf('--relay') + 1] : '';
const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';
if (!program || !artefacts) { console.error('usage: node browser_test.mjs PROGRAM ARTEFACT_DIR [--bench N]'); process.exit(2); }
if (!fs.existsSync(CHROMIUM)) { console.log('skipped: no Chromium at ' + CHROMIUM); process.exit(77); }
let chromium;
// From the folder the npm tools live in (QM_NODE_MODULES), else wherever node finds it.
for (const where of [process.env.QM_NODE_MODULES && path.join(process.env.QM_NODE_MODULES, 'playwright-core', 'index.mjs'),
  'playwright-core']) {
  if (!where || chromium) continue;
  try { ({ chromium } = await import(where)); } catch { /* not there */ }
}
if (!chromium) {
  console.log('skipped: playwright-core is not installed (scripts/npm-tools.sh installs it)');
  process.exit(77);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-viewer-browser-'));
fs.mkdirSync(artefacts, { recursive: true });
const children = [];
let failed = 0;
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failed++;
}
function cleanup() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(10);
  }
}
function start(name, args, env = {}) {
  const out = fs.openSync(path.join(work, name + '.out'), 'w'), err = fs.openSync(path.join(work, name + '.err'), 'w');
  const c = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, err] });
  children.push(c);
  return c;
}
const read = (name) => { try { return fs.readFileSync(path.join(work, name), 'utf8'); } catch { return ''; } };

// The tests' relay for the host's room, trusted by the host and the viewer.
const hostDir = path.join(work, 'host'), viewDir = path.join(work, 'viewer');
let relayBase = '';
const trust = {};
if (relayProgram) {
  const relay = spawn(relayProgram, [hostDir, work], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(relay);
  relayBase = await new Promise((resolve, reject) => {
    let got = '';
    relay.stdout.on('data', (d) => { got += d; if (got.includes('\n')) resolve(got.trim()); });
    relay.on('exit', () => reject(new Error('the relay ended')));
  });
  trust.SSL_CERT_FILE = path.join(work, 'ca.pem');
}

// The host, paired by code. A free port may be taken by another test before
// the host binds it: then the host ends, and it is started on another.
let host, port;
for (let attempt = 1; ; attempt++) {
  port = await freePort();
  host = start('host', ['-mcp-port', '0', '-dir', hostDir, '-port', String(port), '-relay', relayBase, '-name', 'Desk',
    '-size', '1280x720', 'run'], { QUILLMERE_SCREEN: 'virtual', ...trust });
  const up = await until(() => read('host.err').includes('host: listening on') || host.exitCode !== null, 60000,
    'the host').catch((e) => { console.log(read('host.err')); throw e; });
  if (up && host.exitCode === null) break;
  if (attempt === 3) { console.log(read('host.err')); throw new Error('the host did not start'); }
}
const pair = spawnSync(program, ['-dir', hostDir, 'pair', '--for', '10m'], { encoding: 'utf8', timeout: 20000 });
check(pair.status === 0, 'pair offers a code');
const code = fs.readFileSync(path.join(hostDir, 'pairing-code'), 'utf8').trim();

// One `view` and one browser page on it; gives the page, the view process and when it started.
async function openViewer(browser, way = 'direct', began = performance.now()) {
  fs.writeFileSync(path.join(work, 'view.out'), '');
  const view = start('view', ['-dir', viewDir, '-name', 'Viewer', 'view', '-no-open'], { QUILLMERE_VIEW_PATH: way, ...trust });
  const url = (await until(() => (read('view.out').match(/^Quillmere: (\S+)$/m) || [])[1], 10000, 'the page address'));
  const printed = performance.now();
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  // Scripts that throw and what the Content-Security-Policy blocks show here.
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  // Counts the records the page sends by kind, and tells when it first draws a picture.
  await page.addInitScript(() => {
    window.__sent = {};
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (d) {
      if (d instanceof Uint8Array || d instanceof ArrayBuffer) {
        const b = d instanceof Uint8Array ? d[0] : new Uint8Array(d)[0];
        window.__sent[b] = (window.__sent[b] || 0) + 1;
      }
      return send.call(this, d);
    };
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      if (!window.__firstDraw) window.__firstDraw = performance.timeOrigin + performance.now();
      return draw.apply(this, a);
    };
  });
  await page.goto(url);
  return { page, context, view, began, url, printed };
}

const pageErrors = [];
const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
  args: ['--autoplay-policy=no-user-gesture-required'] });
try {
  const { page, context, view, url } = await openViewer(browser);
  // The record kinds as the page has them, made from the link's table.
  const kinds = await page.evaluate(async () => ({ ...await import(location.href.replace(/[^/]*$/, '') + 'kinds.js') }));
  // The page's own rules, in the page: keys, code field, times, layout and input records.
  const units = await page.evaluate(async () => {
    const base = location.href.replace(/[^/]*$/, '');
    const keys = await import(base + 'keys.js');
    const screens = await import(base + 'screens.js');
    const dom = await import(base + 'dom.js');
    const deck = await import(base + 'deck.js');
    const { Input } = await import(base + 'input.js');
    const kinds = await import(base + 'kinds.js');
    const out = {};
    out.f5 = keys.keyFlags(keys.KVK.F5) === 0x800000 && keys.KVK.F5 === 0x60;
    out.up = keys.keyFlags(keys.KVK.ArrowUp) === 0xA00000 && keys.KVK.ArrowUp === 0x7E;
    const cmd = keys.modifierFor('ControlLeft', 'mac', false);
    out.ctrlIsCommand = cmd.code === 0x37 && cmd.flag === 0x100000 && cmd.side === 0x08;
    out.superToLinux = keys.modifierFor('MetaLeft', 'linux', false) === 'super';
    out.code = screens.formatCode('ab cd12345') === 'ABCD-1234';
    out.zeroTime = dom.ago('0001-01-01T00:00:00Z') === '';
    const eight = Array.from({ length: 8 }, (_, i) => ({ id: 'k' + i, w: 1, h: 1 }));
    const wide = deck.layout(eight, 1200, 400, 0), tall = deck.layout(eight, 400, 1200, 4);
    out.layout = wide.cols >= 2 && wide.cols <= 8 && tall.cols === 4 && deck.layout(eight, 0, 100, 0) === null;
    // Input on a canvas of its own, its records gathered.
    const canvas = document.createElement('canvas');
    canvas.width = 100; canvas.height = 100;
    document.body.append(canvas);
    const sent = [];
    const input = new Input(canvas, (b) => sent.push(Array.from(b)));
    input.enabled = true;
    input.setHost('mac', []);
    const r = canvas.getBoundingClientRect();
    const at = { clientX: r.left + 10, clientY: r.top + 10, pointerId: 1, bubbles: true };
    for (let i = 0; i < 4; i++) {
      canvas.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1 }));
      canvas.dispatchEvent(new PointerEvent('pointerup', { ...at, buttons: 0 }));
    }
    out.clicks = sent.filter((b) => b[0] === kinds.MOUSE_BUTTON && b[2] === 1).map((b) => b[3]).join() === '1,2,3,3';
    sent.length = 0;
    window.dispatchEvent(new KeyboardEvent('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true }));
    window.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyC', key: 'c', ctrlKey: true }));
    const u32 = (b) => ((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]) >>> 0;
    out.ctrlC = sent.length === 2 && sent[0][2] === 0x37 && u32(sent[0]) === 0x100008 && sent[1][2] === 0x08 &&
      u32(sent[1]) === 0x100008;
    input.releaseAll();
    sent.length = 0;
    input.setHost('linux', []);
    window.dispatchEvent(new KeyboardEvent('keydown', { code: 'MetaLeft', key: 'Meta' }));
    window.dispatchEvent(new KeyboardEvent('keyup', { code: 'MetaLeft', key: 'Meta' }));
    out.superAlone = sent.length === 1 && sent[0][0] === kinds.ACTION && sent[0][1] === 1;
    sent.length = 0;
    canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: 1, deltaMode: 1, cancelable: true }));
    await new Promise((res) => setTimeout(res, 200));
    const f32 = (b, o) => new DataView(new Uint8Array(b).buffer).getFloat32(o);
    out.wheel = sent.length === 2 && f32(sent[0], 5) === -16 && sent[0][9] === 1 && sent[1][9] === 3;
    input.enabled = false;
    canvas.remove();
    return out;
  });
  for (const [name, ok] of Object.entries(units)) check(ok, 'page rule: ' + name);
  await page.screenshot({ path: path.join(artefacts, 'computers.png') });
  await page.getByRole('button', { name: 'Add a computer' }).click();
  await page.fill('#pair-input', '127.0.0.1:' + port);
  await page.fill('#pair-code', code.toLowerCase().replace('-', ' '));
  check((await page.inputValue('#pair-code')) === code, 'the code field reads ' + code);
  await page.screenshot({ path: path.join(artefacts, 'pair.png') });
  await page.getByRole('button', { name: 'Pair' }).click();
  await page.waitForSelector('#session:not([hidden])', { timeout: 20000 });
  check(true, 'paired and connected');
  await page.waitForFunction(() => window.__firstDraw, null, { timeout: 20000 });
  check(true, 'the first picture is drawn');
  // The stream runs only for a client that asked for it: the host started H.264 for the viewer's ask.
  check(/vscreen: H\.264 stream of \d+×\d+/.test(read('host.err')), 'the host streams H.264 to the viewer');
  await page.waitForFunction((ack) => window.__sent[ack] > 10, kinds.FRAME_ACK, { timeout: 10000 });
  check(true, 'frames are acknowledged');
  const canvas = page.locator('#picture');
  const a = await canvas.screenshot({ path: path.join(artefacts, 'picture-1.png') });
  await sleep(700);
  const b = await canvas.screenshot({ path: path.join(artefacts, 'picture-2.png') });
  check(!a.equals(b), 'the picture moves between two screenshots');

  // Input: a click on the canvas and a key press reach the host.
  const box = await canvas.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => /vscreen: button \d+ down/.test(read('host.err')), 5000, 'the click at the host').catch(() => {});
  check(/vscreen: button \d+ down/.test(read('host.err')), 'a click reaches the host');
  const keysBefore = (read('host.err').match(/vscreen: (character )?key down/g) || []).length;
  const pressed = performance.now();
  await page.keyboard.press('KeyQ');
  await until(() => (read('host.err').match(/vscreen: (character )?key down/g) || []).length > keysBefore, 5000, 'the key at the host').catch(() => {});
  const keyMs = performance.now() - pressed;
  check((read('host.err').match(/vscreen: (character )?key down/g) || []).length > keysBefore, 'a key reaches the host (' + keyMs.toFixed(1) + ' ms, polled)');
  // The viewer drops any other kind from the page: one the page sent would be lost on the way.
  const sentKinds = Object.keys(await page.evaluate(() => window.__sent)).map(Number);
  const dropped = sentKinds.filter((k) => !kinds.PAGE_SENDS.includes(k));
  check(sentKinds.length > 0 && dropped.length === 0, 'the page sends only kinds the viewer passes on' +
    (dropped.length ? ': not ' + dropped.map((k) => '0x' + k.toString(16)).join(', ') : ''));

  // The Control Deck.
  await page.click('#to-deck');
  await page.waitForSelector('#deck:not([hidden])', { timeout: 15000 });
  await page.waitForFunction(() => document.querySelectorAll('#deck-grid .key').length > 0, null, { timeout: 15000 });
  check(true, 'the deck screen shows ' + (await page.locator('#deck-grid .key').count()) + ' keys');
  await page.screenshot({ path: path.join(artefacts, 'deck.png') });
  // A second tab takes the viewer over; the first says so.
  const second = await context.newPage();
  await second.goto(url);
  await page.waitForSelector('#gone:not([hidden])', { timeout: 10000 });
  check((await page.textContent('#gone-text')) === 'Quillmere opened in another window.', 'a second tab replaces the first');
  await second.waitForSelector('#session:not([hidden]), #deck:not([hidden])', { timeout: 10000 });
  check(true, 'the second tab takes over the running session');
  check(pageErrors.length === 0, 'the page reports no errors' + (pageErrors.length ? ': ' + pageErrors.join(' | ') : ''));
  await context.close();
  view.kill('SIGINT');
  await until(() => view.exitCode !== null, 10000, 'view to end');
  check(view.exitCode === 0 && !fs.existsSync(path.join(viewDir, 'viewer-url')), 'view ends on an interrupt and removes viewer-url');

  if (relayBase) {
    const v = await openViewer(browser, 'relay');
    await v.page.waitForSelector('.card[data-id]', { timeout: 10000 });
    await v.page.click('.card[data-id]');
    await v.page.waitForFunction(() => window.__firstDraw, null, { timeout: 30000 });
    check((await v.page.textContent('#state')).startsWith('Relay'), 'the picture comes through the relay');
    const c = v.page.locator('#picture');
    const r1 = await c.screenshot({ path: path.join(artefacts, 'relay-1.png') });
    await sleep(700);
    const r2 = await c.screenshot({ path: path.join(artefacts, 'relay-2.png') });
    check(!r1.equals(r2), 'the relayed picture moves');
    await v.context.close();
    v.view.kill('SIGINT');
    await until(() => v.view.exitCode !== null, 10000, 'view to end');
  }

  if (bench > 0) {
    const total = [], fromConnect = [], keys = [], toUrl = [], toList = [];
    for (let i = 0; i < bench; i++) {
      // Each round starts its own browser, as `view` does.
      const began = performance.now();
      const own = await chromium.launch({ executablePath: CHROMIUM, headless: true });
      const v = await openViewer(own, 'direct', began);
      await v.page.waitForSelector('.card[data-id]', { timeout: 10000 });
      toUrl.push(v.printed - began);
      toList.push(performance.now() - began);
      const connectAt = await v.page.evaluate(() => performance.timeOrigin + performance.now());
      await v.page.click('.card[data-id]');
      const drawn = await v.page.waitForFunction(() => window.__firstDraw, null, { timeout: 20000 }).then((h) => h.jsonValue());
      const pageStart = await v.page.evaluate(() => performance.timeOrigin);
      total.push(drawn - pageStart + (pageStart - (performance.timeOrigin + v.began)));
      fromConnect.push(drawn - connectAt);
      const n0 = (read('host.err').match(/vscreen: (character )?key down/g) || []).length;
      const t0 = performance.now();
      await v.page.keyboard.press('KeyW');
      await until(() => (read('host.err').match(/vscreen: (character )?key down/g) || []).length > n0, 5000, 'key');
      keys.push(performance.now() - t0);
      await own.close();
      v.view.kill('SIGINT');
      await until(() => v.view.exitCode !== null, 10000, 'view to end');
    }
    const median = (xs) => { const s = [...xs].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    console.log(`bench: view to first picture median ${median(total).toFixed(0)} ms, from the page's connect ` +
      `${median(fromConnect).toFixed(0)} ms (the address printed after ${median(toUrl).toFixed(0)} ms, the list shown after ` +
      `${median(toList).toFixed(0)} ms), key to host median ${median(keys).toFixed(1)} ms (its log polled every 10 ms; n=${bench}, load ${os.loadavg()[0].toFixed(2)})`);
  }
} catch (e) {
  check(false, String(e && e.stack || e));
  for (const n of ['host.err', 'view.err']) fs.copyFileSync(path.join(work, n), path.join(artefacts, n));
} finally {
  await browser.close();
  host.kill('SIGINT');
}
process.exit(failed ? 1 : 0);
