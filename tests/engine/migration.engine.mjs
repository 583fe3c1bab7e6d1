// The migration across launches in the real engine, with the real pages: the hidden source
// window exports the legacy data of the service's origin and restarts; the target page
// (migration-target.html) imports it and restarts; a later launch verifies it and restarts;
// then the main window opens on the local copy, qualified, and shows the migrated item.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, MAIN_STARTUP_CALLS, Service, injectModules } from './harness.mjs';

const restarted = (app, what) => app.next((l) => l.type === 'exit' && l.restart === true, `the restart after ${what}`);

test('a migration across launches: export, import, verify, then the local plan', async () => {
  const service = await Service.start();
  const app = new App({ service });
  try {
    await app.ready();
    await app.window('offline-migration-source', (w) => w.url === 'https://tamblor.com/desktop-migration', 'the source window');
    await app.until('offline-migration-source', `return document.readyState === 'complete' && location.href === 'https://tamblor.com/desktop-migration' && !!window.__TAMBLOR_INTERNALS__`, 'the source page loaded');

    // 1. Export from the source page.
    const owner = service.info.owner;
    const thing = { id: 'a'.repeat(32), kind: 'task', title: 'Migrated task', listId: 'inbox', ownerId: owner, createdAt: 1, updatedAt: 1 };
    await injectModules(app, 'offline-migration-source', 'page-migration-source.js');
    const runId = await app.eval('offline-migration-source', `return await window.__tamblorEngineMigration.exportRun(${JSON.stringify(owner)}, ${JSON.stringify(thing)});`);
    assert.equal(typeof runId, 'string');
    // The page asks for the restart; its answer never comes, as the process starts again.
    app.send({ type: 'eval', id: 'restart', label: 'offline-migration-source', script: `window.__TAMBLOR_INTERNALS__.invoke('desktop_migration_source_restart', { runId: ${JSON.stringify(runId)} }).catch(() => {});` });
    await restarted(app, 'the export');

    // 2. and 3. The target page imports, then verifies in a later launch; each restarts.
    for (const step of ['the import', 'the verification']) {
      await app.ready();
      await app.window('offline-migration-target', (w) => w.visible, `the target window for ${step}`);
      await restarted(app, step);
    }

    // 4. The local plan: the main window on the local copy, its start-up to the end, the item there.
    await app.ready();
    const main = await app.window('main', (w) => w.visible, 'the main window');
    assert.match(main.url, /^tamblor:\/\/localhost\//);
    for (const cmd of MAIN_STARTUP_CALLS) await app.pageCall('main', cmd);
    await app.until('main', `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(thing.title)})`, 'the migrated item in the list');
    assert.equal(await app.eval('main', `return localStorage.getItem('tamblor-desktop-migration:activated')`), runId);
    await app.close();
  } finally {
    app.kill();
    await service.close();
  }
});
