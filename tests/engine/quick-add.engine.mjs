// Quick add as a person's hands use it: the shortcut, then typing at once, without waiting for
// the panel or its field, on the first showing and on later ones, each key seen on the screen
// soon after it was typed; the full editor by keyboard alone; a draft kept over a hide until it
// is emptied. On a bare X server with the main window up (also after its web process was
// killed, and after the retry that the notice of a third end within a minute offers), under
// openbox after a background launch (no main window shown), under openbox with a compositor;
// with the panel's focus coming late, with its shape snapshots late, and with its page still
// loading at its first showing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withDesktop } from './harness.mjs';

const QUICK_ADD_KEYS = 'ctrl+alt+k';
// A person starts typing this long after the shortcut, one key every TYPING_DELAY_MS.
const FIRST_KEY_AFTER_MS = 100;
const TYPING_DELAY_MS = 60;

function writeSettings(home) {
  writeFileSync(
    join(home, 'config', 'com.tamblor.app', 'desktop-settings.json'),
    JSON.stringify({ tray_visible: true, quick_add_shortcut: 'CmdOrCtrl+Alt+K', tray_shortcut: 'CmdOrCtrl+Alt+J' }),
  );
}

// What a person sees of it: each key typed WATCH_DELAY_MS apart from FIRST_KEY_AFTER_MS on is
// in the field on the screen soon after. The aim is 100 ms a key, on every showing (the keys'
// times are reported); a loaded machine (two busy cores) now and then holds the application for
// a few hundred milliseconds: a key fails only when it was still not on the screen KEY_SHOWN_MS
// after it was sent (the screen read since then showed it not yet there: the reading itself may
// be held up as well).
const WATCH_DELAY_MS = 40;
const KEY_SHOWN_MS = 500;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const titles = `return [...document.querySelectorAll('.things .thing')].map((b) => b.textContent)`;
const listHas = (title) => `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(title)})`;

// The shortcut, then the text typed from FIRST_KEY_AFTER_MS on, whatever the panel is doing.
async function shortcutThenType(peer, text) {
  await peer.keys(QUICK_ADD_KEYS);
  await sleep(FIRST_KEY_AFTER_MS);
  await peer.text(text, { delay: TYPING_DELAY_MS });
}

// Where the field's text runs on its page: the left of its content box, the inside of its
// border, and where each prefix of `text` ends in the field's own font.
const fieldGeometry = (text) => `
  const field = document.querySelector('.quick-add-input');
  const style = getComputedStyle(field);
  const box = field.getBoundingClientRect();
  const px = (value) => parseFloat(value) || 0;
  const canvas = document.createElement('canvas').getContext('2d');
  canvas.font = style.font;
  const text = ${JSON.stringify(text)};
  return {
    start: box.left + px(style.borderLeftWidth) + px(style.paddingLeft),
    top: box.top + px(style.borderTopWidth),
    right: box.right - px(style.borderRightWidth),
    bottom: box.bottom - px(style.borderBottomWidth),
    ends: [...Array(text.length + 1).keys()].map((n) => canvas.measureText(text.slice(0, n)).width),
  };`;

// The shortcut, then `text` typed from FIRST_KEY_AFTER_MS on, whatever the panel is doing, while
// the peer reads the panel's place on the screen. Answers, per key, how long after it was sent
// the field was first seen to show it (`seen`, null: not within the watch) and how long it
// certainly did not (`notYet`: the reading before that one). A key shows once the field's dark
// pixels left of the middle of its advance are those of the whole title (its glyph begun, no
// caret of a shorter text there, nothing of another window) and one of them (its glyph or the
// caret after it) lies at that middle or beyond.
async function keysOnScreen(app, peer, text) {
  const hidden = await app.window('quick-add', (w) => !w.visible, 'the quick-add panel built, hidden');
  const [screenWidth, screenHeight] = await app.eval('quick-add', 'return [screen.width, screen.height]');
  // It shows centred on the screen (the pointer's monitor).
  const { width, height } = hidden.geometry;
  const place = { x: Math.round((screenWidth - width) / 2), y: Math.round((screenHeight - height) / 2), width, height };
  const typed = await peer.request('type-watch', { keys: QUICK_ADD_KEYS, after: FIRST_KEY_AFTER_MS, text, delay: WATCH_DELAY_MS, ms: 500, every: 6, ...place });
  assert.ok(!typed.full, 'every picture of the panel kept');
  const shown = await app.window('quick-add', (w) => w.visible && w.native.mapped, 'the quick-add panel shown');
  assert.deepEqual([shown.native.x, shown.native.y], [place.x, place.y], 'the panel shown where the screen was read');
  const g = await app.eval('quick-add', fieldGeometry(text));
  // Inside its border, from a little left of where its text starts (an empty field's caret).
  const x = Math.floor(place.x + g.start) - 4, y = Math.ceil(place.y + g.top) + 1;
  const field = { x, y, width: Math.floor(place.x + g.right) - 1 - x, height: Math.floor(place.y + g.bottom) - 1 - y };
  const { frames } = await peer.request('type-watch-look', field);
  const masks = frames.map((f) => Buffer.from(f.mask, 'base64'));
  const whole = masks.at(-1);
  const dark = (mask, i) => (mask[i >> 3] >> (i & 7)) & 1;
  const sameLeftOf = (mask, columns) => {
    for (let row = 0; row < field.height; row++)
      for (let column = 0; column < columns; column++) {
        const i = row * field.width + column;
        if (dark(mask, i) !== dark(whole, i)) return false;
      }
    return true;
  };
  const start = place.x + g.start - field.x;
  const seen = [], notYet = [];
  [...text].forEach((_, i) => {
    const middle = start + (g.ends[i] + g.ends[i + 1]) / 2;
    const n = frames.findIndex((f, k) => f.t >= typed.keys[i] && f.right >= middle && sameLeftOf(masks[k], Math.floor(middle)));
    seen.push(n < 0 ? null : Math.round(frames[n].t - typed.keys[i]));
    notYet.push(n < 0 ? null : Math.max(0, Math.round(frames[n].before - typed.keys[i])));
  });
  return { seen, notYet, readings: `the screen read ${typed.samples} times, at most ${typed.longestGap} ms apart` };
}

// `text` typed into the panel as it shows, each key seen on the screen in time, then saved.
async function typedAndSeen(t, app, peer, text, showing) {
  const { seen, notYet, readings } = await keysOnScreen(app, peer, text);
  const unseen = seen.includes(null) ? ', null: not within 500 ms of the last' : '';
  const report = `${showing}: the keys of "${text}" seen on the screen ${JSON.stringify(seen)} ms after they were sent (${readings}${unseen})`;
  t.diagnostic(report);
  const late = notYet.map((ms, i) => (ms === null || ms > KEY_SHOWN_MS ? i : -1)).filter((i) => i >= 0);
  assert.deepEqual(late, [], `${report}; not yet there ${JSON.stringify(notYet)} ms after: each key within ${KEY_SHOWN_MS} ms`);
  await peer.keys('enter');
  await savedInMain(app, text);
}

// Before its first showing of a session or of a new web process, the panel's page has painted
// (the first of its showings costs more, and so happened where nobody saw it), and the panel
// is hidden again, without the focus, which the main window keeps.
async function paintedBeforeShown(app) {
  const painted = `return performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')`;
  await app.until('quick-add', painted, "the hidden panel's page painted");
  await app.window('quick-add', (w) => !w.visible && !w.focused && !w.native.mapped, 'the panel hidden again, not focused');
  await app.window('main', (w) => w.visible && w.focused, 'the main window focused all the while');
  await app.until('quick-add', `return document.visibilityState === 'hidden'`, 'the page hidden again');
}

async function savedInMain(app, title) {
  try {
    await app.until('main', listHas(title), `"${title}" in the main list`, 15000);
  } catch (error) {
    throw new Error(`${error.message}\nthe main list holds ${JSON.stringify(await app.eval('main', titles))}`);
  }
  await app.window('quick-add', (w) => !w.visible, 'the panel closed after the creation');
}

// The note of the main list's thing `title`, as its editor shows it.
const noteInMain = (title) => `
  const button = [...document.querySelectorAll('.things .thing')].find((b) => b.textContent === ${JSON.stringify(title)});
  if (!button) return null;
  button.click();
  // A hidden main window draws no frames: the editor is looked for, not waited for by frame.
  let note = null;
  for (let i = 0; i < 100 && !note; i++) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    note = document.querySelector('.editor [aria-label="note"]');
  }
  const value = note ? note.value : null;
  document.querySelector('.editor [aria-label="title"]')?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  return value;`;

// A failed bridge call of the page says what failed, never "[object Object]".
function bridgeFailuresSayWhat(app) {
  const vague = app.diagnostics.filter((d) => String(d.text).includes('[object Object]'));
  assert.deepEqual(vague, [], 'no console line that shows an object as [object Object]');
  for (const d of app.diagnostics.filter((d) => String(d.text).startsWith('desktop-app-intent.bridge-failed')))
    assert.match(d.text, /"code":"[^"]+","message":"[^"]+"/, 'a failed intents call logs its code and message');
}

const scenario = (body, { wm = false, compositor = false, args = [], env = {} } = {}) =>
  withDesktop(body, { wm, compositor, args, env, prepare: writeSettings, check: bridgeFailuresSayWhat });

// The first showing of a session and a later one: every key lands, in order, and is seen.
async function firstAndLater(t, app, peer) {
  await typedAndSeen(t, app, peer, 'Call the dentist', 'the first showing');
  await typedAndSeen(t, app, peer, 'Water the plants', 'a later showing');
}

async function typingRounds(t, app, peer) {
  await firstAndLater(t, app, peer);

  // The full editor by keyboard alone: Shift+Enter opens it with the title focused, Enter
  // moves to the note, Control+Enter saves both.
  await shortcutThenType(peer, 'Pay the');
  await peer.keys('shift+enter');
  await peer.text(' rent', { delay: TYPING_DELAY_MS });
  await peer.keys('enter');
  await peer.text('before noon', { delay: TYPING_DELAY_MS });
  await peer.keys('ctrl+enter');
  await savedInMain(app, 'Pay the rent');
  assert.equal(await app.eval('main', noteInMain('Pay the rent')), 'before noon', 'the note saved with the title');

  // Escape cancels the editor and gives the single line the focus back, typing going on there.
  await shortcutThenType(peer, 'Buy');
  await peer.keys('shift+enter');
  await app.until('quick-add', `return document.querySelector('.quick-add.expanded') !== null`, 'the full editor open');
  await peer.keys('escape');
  await peer.text(' bread', { delay: TYPING_DELAY_MS });
  await peer.keys('enter');
  await savedInMain(app, 'Buy bread');
}

// A draft typed and left is there again at the next show; emptied, by Control+A and
// Backspace or by Backspace key by key, nothing comes back at the show after.
async function emptiedDrafts(app, peer) {
  const lineIs = (text) => `return document.querySelector('.quick-add-input')?.value === ${JSON.stringify(text)}`;
  const line = `return document.querySelector('.quick-add-input')?.value`;
  // The shortcut, and the page has handled the showing (its reset ran) when the answer comes.
  const toggle = async (shown) => {
    for (const l of app.lines) if (l.type === 'event') l.taken = true;
    await peer.keys(QUICK_ADD_KEYS);
    await app.window('quick-add', (w) => w.visible === shown && (!shown || (w.focused && w.native.mapped)), shown ? 'the panel shown' : 'the panel hidden');
    if (shown) await app.event('quick-add:shown');
    else await app.until('quick-add', `return document.visibilityState === 'hidden'`, 'the page hidden');
  };
  const draft = 'First draft';
  const ways = {
    'Control+A, Backspace': () => peer.keys('ctrl+a').then(() => peer.keys('backspace')),
    'Backspace key by key': async () => {
      for (let i = 0; i < draft.length; i++) await peer.keys('backspace');
    },
  };
  for (const [way, empty] of Object.entries(ways)) {
    await shortcutThenType(peer, draft);
    await app.until('quick-add', lineIs(draft), 'the draft typed');
    await toggle(false);
    await toggle(true);
    assert.equal(await app.eval('quick-add', line), draft, 'a typed draft kept over a hide');
    await empty();
    await app.until('quick-add', lineIs(''), `the line emptied (${way})`);
    await toggle(false);
    await toggle(true);
    assert.equal(await app.eval('quick-add', line), '', `an emptied draft does not come back (${way})`);
    await toggle(false);
  }
}

test('on a bare X server with the main window: keys typed from 100 ms after the shortcut all land and show, first showing, later, after the web process ended and after the retry that its third end within a minute offers', (t) =>
  scenario(async (app, peer) => {
    await app.window('main', (w) => w.visible && w.native.mapped, 'the main window shown');
    await paintedBeforeShown(app);
    await typingRounds(t, app, peer);
    await emptiedDrafts(app, peer);

    // The settings' reminders tab shows the permission the desktop has now (granted: this
    // desktop asks for none), in the page's words.
    await peer.clickTrayItem(await peer.trayService(app), '设置…');
    await app.until('main', `return document.querySelector('.settings [data-tab="reminders"]') !== null`, 'the settings dialog');
    await app.eval('main', `document.querySelector('.settings [role="tab"][data-tab="reminders"]').click(); return true;`);
    await app.until('main', `return document.querySelector('.settings .permission')?.textContent === '已允许'`, 'the permission shown as granted');
    const texts = await app.eval('main', `return [...document.querySelectorAll('.settings [role="tabpanel"] button, .settings [role="tabpanel"] p')].map((e) => e.textContent)`);
    for (const raw of ['default', 'granted', 'OK', '⚙']) assert.ok(!texts.some((x) => x.trim() === raw || x.includes(`: ${raw}`)), `no raw "${raw}" in ${JSON.stringify(texts)}`);

    // The pages' web process ends (killed): the panel's first showing in the new one, once
    // its page is back and has painted unseen as at start-up, is a first showing again.
    app.allow((d) => d.kind === 'web-process-ended');
    await app.killWebProcess();
    await app.pageCall('quick-add', 'desktop_offline_bootstrap_v1');
    await app.until('quick-add', `return document.querySelector('.quick-add-input') !== null`, 'the quick-add field in the new web process');
    await paintedBeforeShown(app);
    await typedAndSeen(t, app, peer, 'Feed the cat', 'the first showing after the web process ended');

    // Two more ends within the minute: at the third the pages are not loaded again and the
    // main window shows its notice, which the panel's shortcut brings forward with its retry
    // focused. Enter retries; the panel's first showing in the pages brought back is a first
    // showing again.
    await app.killWebProcess();
    await app.pageCall('main', 'desktop_offline_bootstrap_v1');
    await app.until('main', `return document.readyState === 'complete'`, 'the main page back');
    await app.killWebProcess();
    await app.window('main', (w) => w.native.notice !== null, 'the failure notice in the main window');
    await peer.keys(QUICK_ADD_KEYS);
    await app.window('main', (w) => w.visible && w.focused && w.native.mapped && w.native.notice?.actionFocused, 'the main window focused on its retry');
    await peer.keys('enter');
    await app.window('main', (w) => w.native.notice === null, 'the notice gone after the retry');
    await app.pageCall('quick-add', 'desktop_offline_bootstrap_v1');
    await app.until('quick-add', `return document.querySelector('.quick-add-input') !== null`, 'the quick-add field after the retry');
    await paintedBeforeShown(app);
    await typedAndSeen(t, app, peer, 'Walk the dog', 'the first showing after the retry');
  }));

test('under openbox after a background launch: keys typed from 100 ms after the shortcut all land and show, first showing and later', (t) =>
  scenario(
    async (app, peer) => {
      const main = (await app.windows()).find((w) => w.label === 'main');
      assert.ok(main && !main.visible, 'no main window shown after a background launch');
      await typingRounds(t, app, peer);

      // Another program's window has the focus, and the keys come at once after the shortcut,
      // long before the panel can have the focus: they are the panel's all the same, and none
      // reaches that window. Then the keyboard is free again.
      await peer.request('focus-window', { x: 0, y: 0, width: 300, height: 200 });
      // One request after the other, the text's first key right behind the shortcut's.
      await Promise.all([peer.keys(QUICK_ADD_KEYS), peer.text('Feed the cat', { delay: TYPING_DELAY_MS })]);
      await peer.keys('enter');
      await savedInMain(app, 'Feed the cat');
      assert.equal((await peer.request('window-keys')).text, '', "no key reached the other program's window");
      assert.ok((await peer.request('grab-keyboard', { ms: 3000 })).grabbed, 'the keyboard free for another program');
    },
    { wm: true, args: ['--background'] },
  ));

test('under openbox with a compositor and the main window: keys typed from 100 ms after the shortcut show, first showing and later', (t) =>
  scenario(
    async (app, peer) => {
      await app.window('main', (w) => w.visible && w.native.mapped, 'the main window shown');
      assert.ok((await peer.request('compositor')).running, 'a compositor runs');
      await paintedBeforeShown(app);
      await firstAndLater(t, app, peer);
    },
    { wm: true, compositor: true },
  ));

// A snapshot of the page gives a panel its shape on a screen without a compositor; a loaded
// machine's web process took 40 to 100 ms for one after the map, the keys typed meanwhile on
// the page but not on the screen. Made as late as a second and a half here, quick add shows its
// card (and the keys) from its showing on all the same: from the snapshot it took while it
// painted unseen, kept over each hide.
test('on a bare X server with the panel\'s snapshots late: the card and the keys typed show at once, first showing and later', (t) =>
  scenario(
    async (app, peer) => {
      await app.window('main', (w) => w.visible && w.native.mapped, 'the main window shown');
      await paintedBeforeShown(app);
      await app.window('quick-add', (w) => !w.visible && w.native.shape?.width > 0, 'the hidden panel shaped to its card');
      await firstAndLater(t, app, peer);
    },
    { env: { TAMBLOR_TEST_SNAPSHOT_DELAY_MS: '1500' } },
  ));

test('on a bare X server with the panel given the focus late: the keys typed meanwhile land, and so do the next ones typed into the main window', () =>
  scenario(
    async (app, peer) => {
      await app.window('main', (w) => w.visible && w.focused && w.native.mapped, 'the main window shown with the focus');
      // The shortcut's modifiers go to the main page, busy a moment (its answers come back
      // while the panel still waits for the focus); the title's keys come meanwhile.
      const busy = app.eval('main', 'const t = Date.now(); while (Date.now() - t < 300); return true;');
      await shortcutThenType(peer, 'Call the dentist');
      await busy;
      await peer.keys('enter');
      await savedInMain(app, 'Call the dentist');
      await app.window('main', (w) => w.focused, 'the main window focused again');
      await app.eval('main', `document.querySelector('form.add input').focus(); return true;`);
      await peer.text('buy milk', { delay: TYPING_DELAY_MS });
      const line = `return document.querySelector('form.add input').value`;
      await app.until('main', `return document.querySelector('form.add input').value.endsWith('milk')`, 'typed into the main window');
      assert.equal(await app.eval('main', line), 'buy milk', 'every key typed into the main window');
    },
    { env: { TAMBLOR_TEST_FOCUS_DELAY_MS: '800' } },
  ));

test('on a bare X server with the panel built at its first showing: the keys typed while its page loads land', () =>
  scenario(
    async (app, peer) => {
      await app.window('main', (w) => w.visible && w.focused && w.native.mapped, 'the main window shown with the focus');
      await shortcutThenType(peer, 'Call the dentist');
      await peer.keys('enter');
      await savedInMain(app, 'Call the dentist');
    },
    { env: { TAMBLOR_TEST_PANELS_ON_DEMAND: '1' } },
  ));
