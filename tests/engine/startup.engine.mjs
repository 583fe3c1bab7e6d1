// Start-up in the real engine: a new user's first launch (the migration control window) and a
// returning local user's launch (the main window on the local copy, qualified), each without
// a page console error, uncaught exception or unhandled rejection in any window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, Service, mainPageLaunch } from './harness.mjs';

test('a new user first sees the migration control window, and its page works', async () => {
  const service = await Service.start();
  const app = new App({ service });
  try {
    await app.ready();
    const control = await app.window('offline-migration-control', (w) => w.visible && w.native?.mapped, 'the control window on screen');
    assert.equal(control.url, 'tamblor-migration://localhost/index.html');
    const source = (await app.windows()).find((w) => w.label === 'offline-migration-source');
    assert.equal(source?.visible, false, 'the migration source window exists and stays hidden');
    // The page shows what the native side reports, read through its own bridge.
    await app.pageCall('offline-migration-control', 'desktop_migration_status');
    const status = await app.call('offline-migration-control', 'desktop_migration_status');
    assert.equal(status.ok, true);
    await app.until(
      'offline-migration-control',
      `return document.getElementById('status').textContent === ${JSON.stringify(status.value.message)}`,
      'the status line',
    );
    await app.close();
  } finally {
    app.kill();
    await service.close();
  }
});

test('a returning local user: the main page starts up to its end', async () => {
  const service = await Service.start();
  let app = null;
  try {
    app = await mainPageLaunch(service);
    const main = await app.window('main', (w) => w.visible && w.native?.mapped, 'the main window on screen');
    assert.equal(main.url, 'tamblor://localhost/today');
    // The page is the application, not the locked landing.
    assert.equal(await app.eval('main', 'return document.querySelector(".landing") === null && document.querySelector(".page-slot") !== null'), true);
    // Starting the application again hands over to this launch, whose main window stays.
    await app.launchAgain();
    await app.window('main', (w) => w.visible, 'the main window after the later launch');
    await app.close();
  } finally {
    app?.kill();
    await service.close();
  }
});

test("the driver hears a page's uncaught exception, unhandled rejection and console error", async () => {
  const service = await Service.start();
  const app = new App({ service });
  try {
    app.allow((d) => d.label === 'offline-migration-control' && /probe/.test(d.text));
    await app.ready();
    await app.pageCall('offline-migration-control', 'desktop_migration_status');
    await app.eval(
      'offline-migration-control',
      `setTimeout(() => { throw new Error('probe exception'); }, 0);
       Promise.reject(new Error('probe rejection'));
       console.error('probe console', { n: 1 });`,
    );
    const heard = async (kind, text) => {
      const deadline = Date.now() + 20000;
      while (!app.diagnostics.some((d) => d.kind === kind && d.text.includes(text))) {
        if (Date.now() > deadline) throw new Error(`no ${kind} diagnostic: ${JSON.stringify(app.diagnostics)}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    await heard('exception', 'Error: probe exception');
    await heard('rejection', 'Error: probe rejection');
    await heard('console', 'probe console {"n":1}');
    const faults = app.diagnostics.filter((d) => /probe/.test(d.text));
    assert.deepEqual(faults.map((d) => [d.kind, d.url]).sort(), [
      ['console', 'tamblor-migration://localhost/index.html'],
      ['exception', 'tamblor-migration://localhost/index.html'],
      ['rejection', 'tamblor-migration://localhost/index.html'],
    ]);
    await app.close();
  } finally {
    app.kill();
    await service.close();
  }
});
