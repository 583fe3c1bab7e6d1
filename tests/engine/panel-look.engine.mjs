// The transparent panels on the screen as a person sees them, read from the screen's pixels:
// on a bare X server and under openbox, without a compositor, with one started while they
// show, and after it stopped again. Each card shows what the composited card shows (a light
// background with its text's glyphs: the quick-add placeholder, the typed title, the full
// editor, the tray's list), nothing black around it, and the first frames of a panel's first
// showing are already shaped to its card. And what the panels weigh: they share the main
// window's web process, and the proportional set size of the whole (the application and its
// engine processes) is reported with the main window alone and with both panels built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { mainPageLaunch, startCompositor, startWindowManager, withDesktop, withServiceAndPeer } from './harness.mjs';

const QUICK_ADD_KEYS = 'ctrl+alt+k';
const TRAY_KEYS = 'ctrl+alt+j';
const ROOT_COLOUR = 0x3366aa;

function writeSettings(home) {
  writeFileSync(
    join(home, 'config', 'com.tamblor.app', 'desktop-settings.json'),
    JSON.stringify({ tray_visible: true, quick_add_shortcut: 'CmdOrCtrl+Alt+K', tray_shortcut: 'CmdOrCtrl+Alt+J' }),
  );
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shownAndFocused = (w) => w.visible && w.focused && w.native.mapped;
const rectOf = (selector) => `
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };`;
const inset = (r, n) => ({ x: r.x + n, y: r.y + n, width: r.width - 2 * n, height: r.height - 2 * n });

// A rectangle of the screen as a PNG file, for the message of a failure.
let shots = null;
async function screenshot(peer, rect, name) {
  const { width, height, rgb } = await peer.request('screenshot', rect);
  const pixels = Buffer.from(rgb, 'base64');
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  shots ??= mkdtempSync(join(tmpdir(), 'tamblor-panel-look-'));
  const file = join(shots, `${name.replace(/[^a-z0-9]+/gi, '-')}.png`);
  writeFileSync(file, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]));
  return file;
}

// What the composited cards show, with room for a loaded machine's smoothing: most of the card
// light, its text's glyphs in many shades. `glyphs`: 'ink' for any text, the grey
// placeholder's too; 'dark' for typed text.
const MIN_LIGHT_SHARE = 0.75;
const MIN_COLOURS = 16;
const MIN_GLYPH_PIXELS = 40;

// Until the card `selector` of the panel `label` reads on the screen as the composited one does,
// with no black around it in the panel and no desktop showing through it. Its look and where
// it is on the screen, or a failure that says what the card showed (and where its screenshot is).
async function readable(app, peer, label, selector, what, { glyphs = 'ink', margin = 8 } = {}) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const w = await app.window(label, shownAndFocused, `${label} shown`);
    const r = await app.until(label, rectOf(selector), `${selector} laid out`);
    const card = { x: Math.floor(w.native.x + r.x), y: Math.floor(w.native.y + r.y), width: Math.ceil(r.width), height: Math.ceil(r.height) };
    const inner = inset(card, margin);
    const look = await peer.request('look', inner);
    // Around the card, a margin of 2 pixels for its rounded, smoothed edge. Without a compositor
    // nothing of the panel shows there (no shadow, nor what the panel showed before), only the
    // desktop.
    const around = await peer.request('dark-pixels', { ...w.native, except: [inset(card, -2)], match: ROOT_COLOUR });
    const composited = (await peer.request('compositor')).running;
    const desktop = (await peer.request('dark-pixels', { ...inner, except: [], match: ROOT_COLOUR })).matching;
    const faults = [];
    const share = look.light / look.pixels;
    if (share < MIN_LIGHT_SHARE) faults.push(`${Math.round(share * 100)} % of it light`);
    if (look.colours < MIN_COLOURS) faults.push(`${look.colours} colours`);
    if (look[glyphs] < MIN_GLYPH_PIXELS) faults.push(`${look[glyphs]} ${glyphs} glyph pixels`);
    if (around.count > 0) faults.push(`${around.count} black pixels around it (${JSON.stringify(around.box)})`);
    if (!composited && around.matching < around.pixels) faults.push(`${around.pixels - around.matching} pixels of the panel around it`);
    if (desktop > 0) faults.push(`the desktop through ${desktop} of its pixels`);
    if (faults.length === 0) return { look, card };
    if (Date.now() > deadline) {
      const file = await screenshot(peer, w.native, `${label} ${what}`);
      throw new Error(`${what}: the ${label} card ${selector} at ${JSON.stringify(card)} shows ${faults.join(', ')} (${JSON.stringify(look)}); the panel at ${JSON.stringify(w.native)}, on the screen: ${file}`);
    }
    await sleep(100);
  }
}

// The first frames of a showing, read from the screen as often as it can be from the keys on,
// until the panel has shown for a second and a half: none shows more black than the panel
// shows then (its text's darkest glyphs), so no black block: neither the panel's clear pixels
// unshaped nor a card not drawn. What it shows then is read by `readable` afterwards.
async function firstFramesShaped(app, peer, label, keys, what) {
  const { samples } = await peer.request('watch', { keys, ms: 10000, settle: 1500, match: ROOT_COLOUR });
  const shown = samples.filter(([, , , other]) => other > 0);
  if (shown.length === 0) {
    const w = (await app.windows()).find((x) => x.label === label);
    assert.fail(`${what}: nothing of the panel on the screen within 10 s of the keys (${samples.length} readings); the panel: ${JSON.stringify(w)}`);
  }
  const settled = samples[samples.length - 1];
  const worst = samples.reduce((a, b) => (b[1] > a[1] ? b : a));
  assert.ok(
    worst[1] <= settled[1] + 64,
    `${what}: ${worst[1]} black pixels on the screen ${worst[0]} ms after the keys (${JSON.stringify(worst[2])}), ` +
      `${settled[1]} at the end; ${samples.length} readings, the panel seen from ${shown[0][0]} ms`,
  );
  return { readings: samples.length, seenAfterMs: shown[0][0] };
}

// A returning user's background launch (no main window) with the desktop around it, the
// desktop's root window in a colour of its own.
function panelDesktop(t, body, { wm }) {
  return withServiceAndPeer(async (service, peer) => {
    let manager = null;
    let compositor = null;
    let app = null;
    try {
      if (wm) manager = await startWindowManager(peer);
      await peer.request('root-colour', { rgb: ROOT_COLOUR });
      app = await mainPageLaunch(service, undefined, { prepare: writeSettings, args: ['--background'] });
      await body(app, peer, {
        start: async () => (compositor = await startCompositor(peer)),
        stop: async () => {
          await compositor.stop();
          compositor = null;
        },
      }, t);
      await app.close();
    } finally {
      app?.kill();
      await compositor?.stop();
      await manager?.stop();
    }
  });
}

// The longest the main thread held its 1 ms timer back since the last call (docs/engine.md).
async function stalls(app) {
  const line = await app.stalls();
  return { ms: line.longest, wall: line.wall };
}

const fieldFocused = `return document.activeElement?.classList.contains('quick-add-input') === true`;

const seen = (t, what, { readings, seenAfterMs }) =>
  t.diagnostic(`${what}: on the screen ${seenAfterMs} ms after the keys (${readings} readings of the screen)`);

async function panelsLook(app, peer, compositor, t) {
  // The tray panel's first showing: shaped to its card from its first frame, and the card read.
  seen(t, 'the first tray showing', await firstFramesShaped(app, peer, 'tray', TRAY_KEYS, 'the first tray showing'));
  const { card } = await readable(app, peer, 'tray', '.tray.card', 'the tray card without a compositor', { margin: 12 });
  // Another window over the card, as a tooltip or a notification is, and gone again: the card
  // shows again where it was covered, though its page has not changed.
  await peer.request('cover', { ...card, rgb: 0x808080, ms: 300 });
  await readable(app, peer, 'tray', '.tray.card', 'the tray card after a window over it went', { margin: 12 });
  await compositor.start();
  await readable(app, peer, 'tray', '.tray.card', 'the tray card with a compositor started', { margin: 12 });
  await compositor.stop();
  await readable(app, peer, 'tray', '.tray.card', 'the tray card after the compositor stopped', { margin: 12 });
  await peer.keys(TRAY_KEYS);
  await app.window('tray', (w) => !w.visible, 'the tray panel closed');

  // Quick add: the placeholder, the typed title, the full editor and the line again.
  seen(t, 'the first quick-add showing', await firstFramesShaped(app, peer, 'quick-add', QUICK_ADD_KEYS, 'the first quick-add showing'));
  await app.until('quick-add', fieldFocused, 'the field focused');
  await readable(app, peer, 'quick-add', '.quick-add-input', 'the placeholder without a compositor');
  await stalls(app);
  await peer.text('Water the plants');
  await app.until('quick-add', `return document.querySelector('.quick-add-input')?.value === 'Water the plants'`, 'the title typed');
  await readable(app, peer, 'quick-add', '.quick-add-input', 'the typed title without a compositor', { glyphs: 'dark' });
  await peer.keys('shift+enter');
  await app.until('quick-add', `return document.querySelector('.quick-add.expanded') !== null`, 'the full editor open');
  await readable(app, peer, 'quick-add', '.quick-add.expanded', 'the full editor without a compositor', { glyphs: 'dark', margin: 12 });
  await peer.keys('escape');
  await app.until('quick-add', `return document.querySelector('.quick-add.expanded') === null`, 'the full editor closed');
  await readable(app, peer, 'quick-add', '.quick-add-input', 'the line again without a compositor', { glyphs: 'dark' });
  const held = await stalls(app);
  t.diagnostic(`the main thread's longest wait while typing, opening and closing the editor without a compositor: ${held.ms} ms (${held.wall} ms by the clock)`);
  await compositor.start();
  await readable(app, peer, 'quick-add', '.quick-add-input', 'the typed title with a compositor started', { glyphs: 'dark' });
  await compositor.stop();
  await readable(app, peer, 'quick-add', '.quick-add-input', 'the typed title after the compositor stopped', { glyphs: 'dark' });
  await peer.keys(QUICK_ADD_KEYS);
  await app.window('quick-add', (w) => !w.visible, 'the quick-add panel closed');
}

test('on a bare X server the panels\' cards read as the composited ones do, without a compositor, with one started and after it stopped', (t) =>
  panelDesktop(t, panelsLook, { wm: false }));

test('under openbox the panels\' cards read as the composited ones do, without a compositor, with one started and after it stopped', (t) =>
  panelDesktop(t, panelsLook, { wm: true }));

// With a compositor from the launch on (most desktops), the clear pixels of quick add's page
// are blended: the desktop shows around its card, on its first showing and on a later one.
// Its first frames painted unseen at start-up, the engine kept at its first showing what they
// held wherever the page had turned clear since: an opaque light rectangle around the card.
async function desktopAroundCard(app, peer, what) {
  await peer.keys(QUICK_ADD_KEYS);
  const w = await app.window('quick-add', shownAndFocused, `${what}: the quick-add panel shown`);
  await app.until('quick-add', fieldFocused, `${what}: the field focused`);
  const [cardTop] = await app.eval('quick-add', `const r = document.querySelector('.quick-add-input').getBoundingClientRect(); return [r.top]`);
  // The panel's rows well above its card and the card's shadow, and one column of the desktop
  // left of the panel.
  const band = { x: w.native.x - 1, y: w.native.y, width: w.native.width + 1, height: Math.max(1, Math.floor(cardTop) - 60) };
  const deadline = Date.now() + 3000;
  for (;;) {
    const { width, height, rgb } = await peer.request('screenshot', band);
    const bytes = Buffer.from(rgb, 'base64');
    const desktop = bytes.subarray(0, 3);
    let unlike = 0;
    for (let y = 0; y < height; y++)
      for (let x = 1; x < width; x++) {
        const i = (y * width + x) * 3;
        if ([0, 1, 2].some((c) => Math.abs(bytes[i + c] - desktop[c]) > 8)) unlike++;
      }
    if (unlike === 0) break;
    if (Date.now() > deadline) {
      const file = await screenshot(peer, w.native, `quick-add ${what} with a compositor`);
      assert.fail(`${what}: ${unlike} of the ${(width - 1) * height} pixels around the card (${JSON.stringify(band)}) are not the desktop's (${desktop.toString('hex')}); on the screen: ${file}`);
    }
    await sleep(100);
  }
  await peer.keys(QUICK_ADD_KEYS);
  await app.window('quick-add', (x) => !x.visible, `${what}: the quick-add panel closed`);
}

test('with a compositor from the launch on, the desktop shows around the quick-add card, first showing and later', () =>
  withDesktop(
    async (app, peer) => {
      await app.window('quick-add', (w) => !w.visible, 'the quick-add panel built, hidden');
      await app.until('quick-add', `return document.readyState === 'complete'`, "the hidden panel's page loaded");
      await desktopAroundCard(app, peer, 'the first showing');
      await desktopAroundCard(app, peer, 'a later showing');
    },
    { compositor: true, prepare: writeSettings, args: ['--background'] },
  ));

// The application's process and every process below it (the engine's web and network
// processes), each with its proportional set size in KiB.
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), { ppid: Number(fields[1]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const tree = [];
  const visit = (pid) => {
    let pss = 0;
    try {
      pss = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {
      return;
    }
    tree.push({ pid, comm: parents.get(pid)?.comm ?? '?', pss });
    for (const [child, p] of parents) if (p.ppid === pid) visit(child);
  };
  visit(root);
  return tree;
}
const mib = (tree) => Math.round(tree.reduce((sum, p) => sum + p.pss, 0) / 1024);
const webProcesses = (tree) => tree.filter((p) => p.comm.startsWith('WebKitWebProces')).length;

test('the panels share the main window\'s web process; the whole one\'s size with the main window alone and with both panels', (t) =>
  withDesktop(
    async (app, peer) => {
      await app.window('main', (w) => w.visible && w.native.mapped, 'the main window shown');
      const alone = processTree(app.child.pid);
      assert.equal(webProcesses(alone), 1, `one web process: ${JSON.stringify(alone)}`);

      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', shownAndFocused, 'the quick-add panel shown');
      await app.until('quick-add', `return document.activeElement?.classList.contains('quick-add-input') === true`, 'the quick-add field focused');
      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', (w) => !w.visible, 'the quick-add panel closed');
      await peer.keys(TRAY_KEYS);
      await app.window('tray', shownAndFocused, 'the tray panel shown');
      await app.until('tray', `return document.querySelector('.tray.card') !== null`, 'the tray card');
      const both = processTree(app.child.pid);
      assert.equal(webProcesses(both), 1, `still one web process with both panels: ${JSON.stringify(both)}`);
      t.diagnostic(`PSS with the main window alone: ${mib(alone)} MiB; with both panels built: ${mib(both)} MiB (+${mib(both) - mib(alone)} MiB)`);
      t.diagnostic(`processes: ${JSON.stringify(both)}`);
    },
    { prepare: writeSettings, env: { TAMBLOR_TEST_PANELS_ON_DEMAND: '1' } },
  ));
