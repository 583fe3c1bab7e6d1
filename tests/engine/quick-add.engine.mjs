// Quick add as a person's hands use it: the shortcut, then typing at once, without waiting for
// the panel or its field, on the first showing and on later ones; the full editor by keyboard
// alone; a draft kept over a hide until it is emptied. On a bare X server with the main window
// up, and under openbox after a background launch (no main window shown); with the panel's
// focus coming late, and with its page still loading at its first showing.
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const titles = `return [...document.querySelectorAll('.things .thing')].map((b) => b.textContent)`;
const listHas = (title) => `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(title)})`;

// The shortcut, then the text typed from FIRST_KEY_AFTER_MS on, whatever the panel is doing.
async function shortcutThenType(peer, text) {
  await peer.keys(QUICK_ADD_KEYS);
  await sleep(FIRST_KEY_AFTER_MS);
  await peer.text(text, { delay: TYPING_DELAY_MS });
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

const scenario = (body, { wm = false, args = [], env = {} } = {}) =>
  withDesktop(body, { wm, args, env, prepare: writeSettings, check: bridgeFailuresSayWhat });

async function typingRounds(app, peer) {
  // The first showing, right after start-up, and a later one: every key lands, in order.
  await shortcutThenType(peer, 'Call the dentist');
  await peer.keys('enter');
  await savedInMain(app, 'Call the dentist');
  await shortcutThenType(peer, 'Water the plants');
  await peer.keys('enter');
  await savedInMain(app, 'Water the plants');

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

test('on a bare X server with the main window: keys typed from 100 ms after the shortcut all land, first showing and later', () =>
  scenario(async (app, peer) => {
    await app.window('main', (w) => w.visible && w.native.mapped, 'the main window shown');
    await typingRounds(app, peer);
    await emptiedDrafts(app, peer);

    // The settings' reminders tab shows the permission the desktop has now (granted: this
    // desktop asks for none), in the page's words.
    await peer.clickTrayItem(await peer.trayService(app), '设置…');
    await app.until('main', `return document.querySelector('.settings [data-tab="reminders"]') !== null`, 'the settings dialog');
    await app.eval('main', `document.querySelector('.settings [role="tab"][data-tab="reminders"]').click(); return true;`);
    await app.until('main', `return document.querySelector('.settings .permission')?.textContent === '已允许'`, 'the permission shown as granted');
    const texts = await app.eval('main', `return [...document.querySelectorAll('.settings [role="tabpanel"] button, .settings [role="tabpanel"] p')].map((e) => e.textContent)`);
    for (const raw of ['default', 'granted', 'OK', '⚙']) assert.ok(!texts.some((x) => x.trim() === raw || x.includes(`: ${raw}`)), `no raw "${raw}" in ${JSON.stringify(texts)}`);
  }));

test('under openbox after a background launch: keys typed from 100 ms after the shortcut all land, first showing and later', () =>
  scenario(
    async (app, peer) => {
      const main = (await app.windows()).find((w) => w.label === 'main');
      assert.ok(main && !main.visible, 'no main window shown after a background launch');
      await typingRounds(app, peer);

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
