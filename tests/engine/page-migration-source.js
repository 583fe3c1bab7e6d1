// The service's migration source page, as the engine scenarios play it in the hidden source
// window (https://<service>/desktop-migration): a legacy database in the page's own origin,
// exported with the migration library through the page's bridge and staged.
import { ACTIVATION_MARKER, OWNER, exportChunks, exportManifest, readSource } from '../../web/src/migration/library.js';
import { createDatabase, put } from '../web/support/migration-fixture.mjs';

async function exportRun(ownerId, thing) {
  const bridge = window.__TAMBLOR_INTERNALS__;
  const invoke = (cmd, args) => bridge.invoke(cmd, args ?? {});
  const localSession = { user: { id: ownerId, name: 'N' }, session: { id: 's', userId: ownerId } };
  const runId = await invoke('desktop_migration_begin', { ownerId, localSession });
  const db = await createDatabase(window.indexedDB);
  await put(db, 'localThings', thing);
  await put(db, 'calendars', { name: 'work', file: new Blob(['engine bytes'], { type: 'text/plain' }) }, 'c1');
  db.close();
  localStorage.setItem(OWNER, ownerId);
  localStorage.removeItem(ACTIVATION_MARKER);
  const snapshot = await readSource(window.indexedDB, localStorage, ownerId);
  const manifest = await exportChunks(snapshot, (chunk) => invoke('desktop_migration_append', { runId, ...chunk }));
  const descriptor = await exportManifest(manifest, (piece) => invoke('desktop_migration_append_manifest', { runId, ...piece }));
  await invoke('desktop_migration_stage', { runId, descriptor });
  return runId;
}

Object.defineProperty(window, '__tamblorEngineMigration', { value: Object.freeze({ exportRun }) });
