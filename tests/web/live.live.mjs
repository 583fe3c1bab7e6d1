// The web modules in jsdom pages with the real page script, connected to the real application
// through the headless driver. Where a native subsystem is not wired yet the test says so and
// skips, instead of passing without having checked anything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { IDBFactory } from 'fake-indexeddb';
import { Driver, attachPage, within } from './support/driver.mjs';
import { MemoryStorage, createDatabase, put } from './support/migration-fixture.mjs';
import { exportChunks, exportManifest, readSource } from '../../web/src/migration/library.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { createEventSource } from '../../web/src/desktop-runtime/event-source.js';

const BIN = process.env.TAMBLOR_HEADLESS;
const DIST = process.env.TAMBLOR_HOST_DIST;
if (!BIN || !DIST) throw new Error('TAMBLOR_HEADLESS and TAMBLOR_HOST_DIST name the driver and the built bundle');

const notBuilt = (error) => typeof error === 'string' && error.startsWith('DESKTOP_NOT_BUILT: ');

async function started(home) {
  const driver = new Driver(BIN, { home });
  await driver.next((l) => l.type === 'ready', 'ready line');
  return driver;
}

test('the sync stream reaches a desktop event source through a real page channel', async () => {
  const driver = await started();
  const page = await attachPage(driver, 'offline-migration-control');
  try {
    const messages = [{ event: 'open' }, { event: 'retry', retryMs: 5000 }, { event: 'ping', data: '{"degraded":false}' }, { event: 'changed', data: '{"at":1}' }];
    driver.send({ type: 'stream', label: 'offline-migration-control', cmd: 'desktop_sync_subscribe', channel: 'channel', messages });
    const state = createDesktopRuntimeState({ ownerId: 'u', generation: 1, apiOrigin: 'https://tamblor.com' });
    state.setRemoteAuth('verified');
    const source = createEventSource('/api/sync/events', { runtime: { state, invoke: page.bridge.invoke }, Channel: page.bridge.Channel });
    const heard = [];
    const changed = new Promise((resolve) => source.addEventListener('changed', (e) => resolve(e.data)));
    for (const name of ['open', 'ping']) source.addEventListener(name, (e) => heard.push(e.data === undefined ? name : `${name}:${e.data}`));
    assert.equal(await within(changed, 'changed event'), '{"at":1}');
    assert.deepEqual(heard, ['open', 'ping:{"degraded":false}']);
    assert.equal(source.readyState, 1);
    assert.equal(source.reconnectDelay, 5000);
    source.close();
  } finally {
    page.detach();
    assert.equal(await driver.close(), 0);
  }
});

test('the built bundle in a business-less first launch: the target page and the entry page', async () => {
  const driver = await started();
  try {
    // The entry page, loaded in a window of the application, asks for its bootstrap; refused
    // there, it shows the locked landing page and installs nothing.
    const page = await attachPage(driver, 'offline-migration-control', {
      url: 'https://localhost/today',
      beforeScripts: (win) => {
        win.document.body.innerHTML = '<div id="root"></div>';
      },
    });
    const entry = readdirSync(DIST).find((f) => /^entry-.*\.js$/.test(f));
    const { startApp } = await import('../../web/src/app/start.js');
    const errors = [];
    const original = console.error;
    console.error = (...a) => errors.push(a.join(' '));
    let app;
    try {
      app = await within(startApp({ window: page.win, indexedDB: new IDBFactory() }), 'start');
    } finally {
      console.error = original;
    }
    assert.ok(entry, 'the bundle has its entry script');
    assert.ok(errors.includes('[desktop-offline] bootstrap blocked'));
    assert.ok(page.win.document.querySelector('.landing'), 'the locked landing page');
    assert.equal(app.state, null);
    app.uninstall();
    page.detach();

    // The migration target page's own script, as the bundle carries it, outside its window:
    // the native side refuses the call, and the page ends in its failure text (in English:
    // jsdom's browser language is en-US).
    const target = await attachPage(driver, 'offline-migration-control', { url: 'https://localhost/migration-target.html' });
    target.win.document.body.innerHTML = '<p id="status" role="status"></p>';
    target.win.indexedDB = new IDBFactory();
    target.win.eval(readFileSync(join(DIST, 'migration-target.js'), 'utf8'));
    const status = target.win.document.getElementById('status');
    const deadline = Date.now() + 20000;
    while (status.textContent === '' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.equal(status.textContent, 'Upgrade preparation did not finish. Your existing content is preserved. Quit the app and try again.');
    assert.deepEqual(Object.keys(target.win.TamblorMigrationDatabase), ['read', 'readSource', 'restore', 'exportChunks', 'exportManifest', 'loadManifest', 'verify', 'decode', 'requiredStores', 'chunkBytes']);
    target.detach();
  } finally {
    assert.equal(await driver.close(), 0);
  }
});

// Each step ends in a restart: the driver reports the launch's end, and the test starts the
// next launch over the same folders.
test('a migration across launches: export, import, verify, then the local plan', async (t) => {
  const first = await started();
  const home = first.home;
  const source = await attachPage(first, 'offline-migration-source', { url: 'https://tamblor.com/desktop-migration' });
  const OWNER = 'user-live';
  const localSession = { user: { id: OWNER }, session: { id: 's', userId: OWNER } };
  let runId;
  try {
    runId = await within(source.bridge.invoke('desktop_migration_begin', { ownerId: OWNER, localSession }), 'begin');
  } catch (error) {
    source.detach();
    await first.close();
    if (notBuilt(error)) {
      t.skip(`the migration commands answer ${error}`);
      return;
    }
    throw new Error(`desktop_migration_begin: ${error}`);
  }
  // The source: a database with one row and one blob.
  const remote = new IDBFactory();
  const db = await createDatabase(remote);
  await put(db, 'calendars', { name: 'work', file: new Blob(['live bytes'], { type: 'text/plain' }) }, 'c1');
  db.close();
  const snapshot = await readSource(remote, new MemoryStorage({ 'tamblor-local-tbthings:owner': OWNER, theme: 'dark' }), OWNER);
  const manifest = await exportChunks(snapshot, (chunk) => source.bridge.invoke('desktop_migration_append', { runId, ...chunk }));
  const descriptor = await exportManifest(manifest, (piece) => source.bridge.invoke('desktop_migration_append_manifest', { runId, ...piece }));
  await within(source.bridge.invoke('desktop_migration_stage', { runId, descriptor }), 'stage');
  source.bridge.invoke('desktop_migration_source_restart', { runId }).catch(() => {});
  await first.restarted('source restart');
  source.detach();

  // Two launches of the target page over the same local origin, then the local plan.
  const local = new IDBFactory();
  const storage = new MemoryStorage();
  for (const expected of ['imported', 'verified']) {
    const driver = await started(home);
    const page = await attachPage(driver, 'offline-migration-target', { url: 'https://localhost/migration-target.html' });
    page.win.document.body.innerHTML = '<p id="status" role="status"></p>';
    // The page's platform as a web view has it: one realm for the database, its blobs and the
    // digest (jsdom's own Blob cannot be stored by this IndexedDB).
    for (const name of ['Blob', 'File', 'crypto', 'TextEncoder', 'TextDecoder']) Object.defineProperty(page.win, name, { value: globalThis[name] });
    Object.defineProperty(page.win, 'indexedDB', { value: local });
    Object.defineProperty(page.win, 'localStorage', { value: storage });
    page.win.eval(readFileSync(join(DIST, 'migration-target.js'), 'utf8'));
    await driver.restarted(`restart after ${expected}`);
    page.detach();
  }
  assert.equal(storage.getItem('tamblor-desktop-migration:activated'), runId);
  const last = await started(home);
  const windows = await last.windows();
  assert.ok(windows.some((w) => w.label === 'main' && w.url.startsWith('tamblor://localhost/')), JSON.stringify(windows));
  await last.close();
});
