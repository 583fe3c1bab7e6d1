// The desktop's own ways into the main window, in the real engine: the tray menu's 设置… as a
// StatusNotifier host clicks it over the session bus, and a click on a notification that the
// test's notification server was sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withDesktop } from './harness.mjs';

const settingsShown = `
  const dialog = document.querySelector('.dialog-backdrop');
  return dialog !== null && !dialog.hidden && dialog.querySelector('.dialog.settings') !== null;`;

test('the tray menu has 设置…, and choosing it opens the settings dialog in the main window', () =>
  withDesktop(async (app, peer) => {
    const tray = await peer.trayService(app);
    const labels = (await peer.trayMenu(tray)).map((i) => i.label);
    assert.ok(labels.includes('设置…'), `the tray menu: ${JSON.stringify(labels)}`);
    assert.equal(await app.eval('main', settingsShown), false, 'no settings dialog before the click');
    await peer.clickTrayItem(tray, '设置…');
    await app.event('menu:open-settings');
    await app.until('main', settingsShown, 'the settings dialog');
    const main = await app.window('main', (w) => w.visible, 'the main window shown');
    assert.equal(main.visible, true);
  }));

test('a click on a delivered notification opens its thing in the main window', () =>
  withDesktop(async (app, peer) => {
    // A thing made through the page's own add form; its id is the one its editor shows.
    const title = 'Water the plants';
    await app.eval(
      'main',
      `const form = document.querySelector('form.add');
       form.querySelector('input').value = ${JSON.stringify(title)};
       form.requestSubmit();`,
    );
    await app.until('main', `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(title)})`, 'the new row');
    const thingId = await app.eval(
      'main',
      `[...document.querySelectorAll('.things .thing')].find((b) => b.textContent === ${JSON.stringify(title)}).click();
       for (let i = 0; i < 100 && !document.querySelector('.editor[data-thing-id]'); i++) await new Promise((r) => setTimeout(r, 20));
       const editor = document.querySelector('.editor[data-thing-id]');
       const id = editor.getAttribute('data-thing-id');
       editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
       return id;`,
    );
    assert.match(thingId, /^[0-9a-f]{32}$/);
    await app.until('main', `return document.querySelector('.editor[data-thing-id]') === null`, 'the editor closed');

    // The page sends the reminder as its notification service does; the server shows it.
    const sent = await app.call('main', 'desktop_send_notification', { id: `${thingId}|due|1`, title, body: '', thingId });
    assert.deepEqual({ ok: sent.ok, value: sent.value }, { ok: true, value: true });
    const shown = await peer.next((l) => l.type === 'notify', 'the notification at the server');
    assert.equal(shown.title, title);
    assert.ok(shown.actions.includes('default'), 'the notification can be clicked');

    // The user clicks it: the main window opens the thing's editor.
    await peer.request('notification-action', { id: shown.id, action: 'default' });
    await app.until('main', `return document.querySelector('.editor[data-thing-id]')?.getAttribute('data-thing-id') === ${JSON.stringify(thingId)}`, "the thing's editor");
    const main = await app.window('main', (w) => w.visible, 'the main window shown');
    assert.equal(main.visible, true);
  }));
