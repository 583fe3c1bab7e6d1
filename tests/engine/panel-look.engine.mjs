// The transparent panels on the screen as it is: without a compositor (a bare X server) no
// black shows outside the quick-add line and the tray card, nor with one (xcompmgr), nor
// after it stopped again; read from the screen's pixels. And what the panels weigh: they share
// the main window's web process, and the proportional set size of the whole (the application
// and its engine processes) is reported with the main window alone and with both panels built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DesktopPeer, Service, mainPageLaunch, startCompositor } from './harness.mjs';

const QUICK_ADD_KEYS = 'ctrl+alt+k';
const TRAY_KEYS = 'ctrl+alt+j';
const ROOT_COLOUR = 0x3366aa;

function writeSettings(home) {
  writeFileSync(
    join(home, 'config', 'com.tamblor.app', 'desktop-settings.json'),
    JSON.stringify({ tray_visible: true, quick_add_shortcut: 'CmdOrCtrl+Alt+K', tray_shortcut: 'CmdOrCtrl+Alt+J' }),
  );
}

const shownAndFocused = (w) => w.visible && w.focused && w.native.mapped;
const rectOf = (selector) => `
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };`;

// Until the panel `label` shows no dark pixel outside the element `selector` (a margin of 2
// pixels for its rounded, smoothed edge).
async function noBlackAround(app, peer, label, selector, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const w = await app.window(label, shownAndFocused, `${label} shown`);
    const card = await app.until(label, rectOf(selector), `${selector} laid out`);
    const except = [{ x: Math.floor(w.native.x + card.x) - 2, y: Math.floor(w.native.y + card.y) - 2, width: Math.ceil(card.width) + 4, height: Math.ceil(card.height) + 4 }];
    const dark = await peer.request('dark-pixels', { x: w.native.x, y: w.native.y, width: w.native.width, height: w.native.height, except });
    // The card itself is on the screen (inside its rounded corners): no root window shows there.
    const inner = { x: except[0].x + 8, y: except[0].y + 8, width: except[0].width - 16, height: except[0].height - 16 };
    const painted = (await peer.request('dark-pixels', { ...inner, except: [], match: ROOT_COLOUR })).matching === 0;
    if (dark.count === 0 && painted) return;
    if (Date.now() > deadline)
      throw new Error(
        `${what}: ${dark.count} black pixels around ${selector} of the ${label} panel (${JSON.stringify(dark.box)}; the panel at ` +
          `${JSON.stringify(w.native)}, its card ${JSON.stringify(except[0])}); the card ${painted ? 'shown' : 'not on the screen'}`,
      );
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('without a compositor, with one and after it stopped, no black shows around the quick-add line and the tray card', async () => {
  const service = await Service.start();
  const peer = await DesktopPeer.start();
  let compositor = null;
  let app = null;
  try {
    await peer.request('root-colour', { rgb: ROOT_COLOUR });
    app = await mainPageLaunch(service, undefined, { prepare: writeSettings, args: ['--background'] });
    await peer.keys(QUICK_ADD_KEYS);
    await app.until('quick-add', `return document.activeElement?.classList.contains('quick-add-input') === true`, 'the field focused');
    await noBlackAround(app, peer, 'quick-add', '.quick-add-input', 'no compositor');
    compositor = await startCompositor(peer);
    await noBlackAround(app, peer, 'quick-add', '.quick-add-input', 'with a compositor');
    await compositor.stop();
    compositor = null;
    await noBlackAround(app, peer, 'quick-add', '.quick-add-input', 'the compositor stopped');
    await peer.keys(QUICK_ADD_KEYS);
    await app.window('quick-add', (w) => !w.visible, 'the quick-add panel closed');

    await peer.keys(TRAY_KEYS);
    await noBlackAround(app, peer, 'tray', '.tray.card', 'the tray panel without a compositor');
    await app.close();
  } finally {
    app?.kill();
    await compositor?.stop();
    await peer.close();
    await service.close();
  }
});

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

test('the panels share the main window\'s web process; the whole one\'s size with the main window alone and with both panels', async (t) => {
  const service = await Service.start();
  const peer = await DesktopPeer.start();
  let app = null;
  try {
    app = await mainPageLaunch(service, undefined, { prepare: writeSettings, env: { TAMBLOR_TEST_PANELS_ON_DEMAND: '1' } });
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
    await app.close();
  } finally {
    app?.kill();
    await peer.close();
    await service.close();
  }
});
