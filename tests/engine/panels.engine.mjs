// The two floating panels in the real engine: quick add from its first showing, with the keys
// the X server delivers landing in its field and the new thing reaching the main window; the
// quick-add shortcut opening and closing the panel; and, under a window manager, both panels
// staying up when they open from the focused main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withDesktop } from './harness.mjs';

const QUICK_ADD_KEYS = 'ctrl+alt+k';
const TRAY_KEYS = 'ctrl+alt+j';

// The returning user's settings: the tray shown and both shortcuts saved.
function writeSettings(home) {
  writeFileSync(
    join(home, 'config', 'com.tamblor.app', 'desktop-settings.json'),
    JSON.stringify({ tray_visible: true, quick_add_shortcut: 'CmdOrCtrl+Alt+K', tray_shortcut: 'CmdOrCtrl+Alt+J' }),
  );
}

const shownAndFocused = (w) => w.visible && w.focused && w.native.mapped;
const fieldFocused = `return document.activeElement !== null && document.activeElement.classList.contains('quick-add-input')`;
const listHas = (title) => `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(title)})`;
const shownEvents = (app) => app.lines.filter((l) => l.type === 'event' && l.event === 'quick-add:shown').length;

// `wm`: openbox runs on the display before the application starts.
const scenario = (body, { wm = false } = {}) => withDesktop(body, { wm, prepare: writeSettings });

test('quick add from the first showing: the typed keys land in the field and the thing reaches the main list', () =>
  scenario(async (app, peer) => {
    await app.window('main', shownAndFocused, 'the main window focused');
    await peer.keys(QUICK_ADD_KEYS);
    await app.event('quick-add:shown');
    await app.window('quick-add', shownAndFocused, 'the quick-add panel shown with the focus');
    await app.until('quick-add', fieldFocused, 'the field focused');
    await peer.text('Buy milk');
    await app.until('quick-add', `return document.querySelector('.quick-add-input').value === 'Buy milk'`, 'the typed text in the field');
    await peer.keys('enter');
    await app.until('main', listHas('Buy milk'), 'the new thing in the main list');
    await app.window('quick-add', (w) => !w.visible, 'the panel closed after the creation');
  }));

test('the quick-add shortcut opens the panel and, pressed again, closes it', () =>
  scenario(async (app, peer) => {
    for (let round = 1; round <= 2; round++) {
      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', shownAndFocused, `the panel opened (${round})`);
      await app.until('quick-add', fieldFocused, 'the field focused');
      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', (w) => !w.visible, `the panel closed (${round})`);
    }
    // One showing for each opening press: no closing press opened the panel again.
    await peer.keys(QUICK_ADD_KEYS);
    await app.window('quick-add', shownAndFocused, 'the panel opened (3)');
    assert.equal(shownEvents(app), 3);
  }));

test('under a window manager both panels stay up when they open from the focused main window', () =>
  scenario(
    async (app, peer) => {
      await app.window('main', shownAndFocused, 'the main window focused under the window manager');
      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', shownAndFocused, 'the quick-add panel shown with the focus');
      await app.until('quick-add', fieldFocused, 'the field focused');
      // Keys typed now reach the panel only if it is still up and has the focus.
      await peer.text('still here');
      await app.until('quick-add', `return document.querySelector('.quick-add-input').value === 'still here'`, 'the text in the field');
      await app.window('quick-add', shownAndFocused, 'the quick-add panel still up');
      await peer.keys(QUICK_ADD_KEYS);
      await app.window('quick-add', (w) => !w.visible, 'the quick-add panel closed');
      await app.window('main', shownAndFocused, 'the main window focused again');

      await peer.keys(TRAY_KEYS);
      await app.window('tray', shownAndFocused, 'the tray panel shown with the focus');
      await app.until('tray', `return document.readyState === 'complete' && document.querySelector('.page-slot') !== null`, 'the tray page');
      await app.eval('tray', `window.__keysSeen = []; addEventListener('keydown', (e) => window.__keysSeen.push(e.key)); return true;`);
      await peer.text('x');
      await app.until('tray', `return window.__keysSeen.includes('x')`, 'a key reaching the tray panel');
      await app.window('tray', shownAndFocused, 'the tray panel still up');
    },
    { wm: true },
  ));
