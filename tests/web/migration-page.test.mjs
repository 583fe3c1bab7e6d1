// The migration target page's flow in a jsdom document, over a fake page bridge that answers
// the migration commands from a staged run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { readFile } from 'node:fs/promises';
import { FakeBridge, flush, until } from './support/fake-bridge.mjs';
import { MemoryStorage, Staging, createDatabase, newFactory, put } from './support/migration-fixture.mjs';
import { exportChunks, exportManifest, read } from '../../web/src/migration/library.js';
import { chooseLanguage, messages, runTargetPage } from '../../web/src/migration/target-page.js';

const OWNER = 'user-7';
const RUN = '0123456789abcdef0123456789abcdef';
const html = await readFile(new URL('../../web/src/migration-target.html', import.meta.url), 'utf8');

async function stagedRun({ locale } = {}) {
  const factory = newFactory();
  const db = await createDatabase(factory);
  await put(db, 'calendars', { name: 'work', file: new Blob(['x'.repeat(10)], { type: 'text/plain' }) }, 'c1');
  db.close();
  const snapshot = await read(factory, new MemoryStorage({ 'tamblor-local-tbthings:owner': OWNER }), OWNER);
  const staging = new Staging();
  const manifest = await exportChunks(snapshot, staging.sendChunk);
  if (locale !== undefined) manifest.migrationLocale = locale;
  const descriptor = await exportManifest(manifest, staging.sendManifest);
  return { staging, descriptor };
}

function nativeSide(run, context) {
  return new FakeBridge({ label: 'offline-migration-target' })
    .on('desktop_migration_target_context', () => context)
    .on('desktop_migration_read_manifest', () => run.descriptor)
    .on('desktop_migration_read_manifest_chunk', ({ offset, length }) => run.staging.readManifestChunk(offset, length))
    .on('desktop_migration_read_chunk', ({ fileId, offset, length }) => run.staging.readChunk(fileId, offset, length))
    .on('desktop_migration_imported', () => null)
    .on('desktop_migration_verified', () => null)
    .on('desktop_migration_restart', () => new Promise(() => {}));
}

function page({ storage = new MemoryStorage(), cookie = '', preferredLanguage = 'zh-CN' } = {}) {
  const dom = new JSDOM(html, { url: 'tamblor://localhost/migration-target.html' });
  if (cookie) dom.window.document.cookie = cookie;
  const errors = [];
  return {
    document: dom.window.document,
    storage,
    errors,
    env: (bridge, factory = newFactory()) => ({
      document: dom.window.document,
      storage,
      indexedDB: factory,
      invoke: bridge ? bridge.invoke : null,
      preferredLanguage,
      console: { error: (line) => errors.push(line) },
    }),
  };
}

const status = (doc) => doc.getElementById('status').textContent;

// The page's flow ends in a failure or in a restart call that is never answered.
async function runPage(env, bridge) {
  let settled = false;
  const done = runTargetPage(env).finally(() => (settled = true));
  await until(() => settled || (bridge?.callsOf('desktop_migration_restart').length ?? 0) > 0, 'the page flow');
  await flush();
  void done;
}

test('the page document: one status line, one same-origin classic script, a strict policy', () => {
  const { document } = new JSDOM(html).window;
  assert.equal(document.title, 'Tamblor');
  assert.equal(document.querySelector('meta[http-equiv]').content, "default-src 'none'; script-src 'self'; connect-src ipc: http://ipc.localhost; base-uri 'none'");
  const p = document.getElementById('status');
  assert.equal(p.getAttribute('role'), 'status');
  assert.equal(p.textContent, '');
  const scripts = [...document.querySelectorAll('script')];
  assert.deepEqual(scripts.map((s) => [s.getAttribute('src'), s.type]), [['/migration-target.js', '']]);
  assert.deepEqual(Object.keys(messages.en), Object.keys(messages['zh-CN']));
  assert.equal(Object.keys(messages.en).length, 13);
});

test('two launches: restore and import, then read-back, activation and verification', async () => {
  const run = await stagedRun({ locale: 'en' });
  const storage = new MemoryStorage();
  const factory = newFactory();

  const first = page({ storage });
  const bridge1 = nativeSide(run, { runId: RUN, phase: 'staged', canVerify: false });
  await runPage(first.env(bridge1, factory), bridge1);
  assert.equal(status(first.document), messages.en.restartingTarget);
  assert.equal(first.document.documentElement.lang, 'en');
  assert.equal(first.document.title, 'Tamblor upgrade preparation');
  assert.deepEqual(
    bridge1.calls.map((c) => c.cmd).filter((c) => !c.endsWith('_chunk')),
    ['desktop_migration_target_context', 'desktop_migration_read_manifest', 'desktop_migration_imported', 'desktop_migration_restart'],
  );
  assert.deepEqual(bridge1.callsOf('desktop_migration_restart'), [{ runId: RUN }]);
  assert.deepEqual(bridge1.callsOf('desktop_migration_read_chunk'), [{ runId: RUN, fileId: 0, offset: 0, length: 10 }]);
  assert.equal(storage.getItem('tamblor-desktop-migration:run'), RUN);
  assert.equal(storage.getItem('tamblor-desktop-migration:activated'), null);

  // A reload inside the importing process only asks for the restart.
  const reload = page({ storage });
  const bridge2 = nativeSide(run, { runId: RUN, phase: 'imported', canVerify: false });
  const before = JSON.stringify(storage.entries());
  await runPage(reload.env(bridge2, factory), bridge2);
  assert.equal(status(reload.document), messages.en.restartingToVerify);
  assert.equal(bridge2.callsOf('desktop_migration_imported').length + bridge2.callsOf('desktop_migration_read_chunk').length, 0);
  assert.equal(JSON.stringify(storage.entries()), before);

  const second = page({ storage });
  const bridge3 = nativeSide(run, { runId: RUN, phase: 'imported', canVerify: true });
  await runPage(second.env(bridge3, factory), bridge3);
  assert.equal(status(second.document), messages.en.restartingTarget);
  assert.equal(storage.getItem('tamblor-desktop-migration:activated'), RUN);
  assert.deepEqual(bridge3.callsOf('desktop_migration_verified'), [{ runId: RUN }]);
  assert.deepEqual(second.errors, []);
});

test('failures end in one text and one log line', async () => {
  const run = await stagedRun();
  const cases = [
    ['no page bridge', null, messages.en.nativeUnavailable],
    ['phase exporting', nativeSide(run, { runId: RUN, phase: 'exporting', canVerify: false }), messages.en.targetFailed],
    ['import refused', nativeSide(run, { runId: RUN, phase: 'staged', canVerify: false }).on('desktop_migration_imported', () => {
      throw 'MIGRATION_PHASE_INVALID';
    }), messages.en.targetFailed],
    ['verification of nothing', nativeSide(run, { runId: RUN, phase: 'verified', canVerify: true }), messages.en.targetFailed],
  ];
  for (const [what, bridge, text] of cases) {
    const p = page({ storage: new MemoryStorage({ 'tamblor-calendar-settings': '{"locale":"en-GB"}' }) });
    await runPage(p.env(bridge), bridge);
    assert.equal(status(p.document), text, what);
    assert.equal(p.document.documentElement.lang, 'en', what);
    assert.deepEqual(p.errors, ['[desktop-migration] target preparation failed'], what);
  }

  // A refused restart after a successful report still ends in the failure text.
  const p = page();
  const bridge = nativeSide(run, { runId: RUN, phase: 'staged', canVerify: false }).on('desktop_migration_restart', () => {
    throw 'MIGRATION_PHASE_INVALID';
  });
  await runPage(p.env(bridge), bridge);
  await until(() => status(p.document) === messages['zh-CN'].targetFailed, 'failure text');
  assert.equal(bridge.callsOf('desktop_migration_imported').length, 1);
  assert.equal(status(p.document), messages['zh-CN'].targetFailed);
});

test('until the manifest is loaded the page shows nothing', async () => {
  const run = await stagedRun({ locale: 'fr' });
  let answer;
  const bridge = nativeSide(run, null).on('desktop_migration_target_context', () => new Promise((r) => (answer = r)));
  const p = page({ preferredLanguage: 'en-US' });
  const done = runTargetPage(p.env(bridge));
  await flush();
  assert.equal(status(p.document), '');
  assert.equal(p.document.title, 'Tamblor');
  answer({ runId: RUN, phase: 'imported', canVerify: false });
  await until(() => bridge.callsOf('desktop_migration_restart').length > 0, 'restart');
  void done;
  // An unknown migrationLocale is ignored: the browser's language stays.
  assert.equal(status(p.document), messages.en.restartingToVerify);
});

test('the page language: calendar setting, then cookie, then browser', () => {
  const storage = (locale) => new MemoryStorage(locale === undefined ? {} : { 'tamblor-calendar-settings': locale });
  const cases = [
    [storage('{"locale":"ZH"}'), '', 'en', 'zh-CN'],
    [storage('{"locale":"zh-TW"}'), '', 'en', 'zh-CN'],
    [storage('{"locale":"en-GB"}'), '', 'zh', 'en'],
    [storage('{"locale":"fr"}'), '', 'zh', 'en'],
    [storage('not json'), 'a=1; tamblor-locale=en%2DUS', 'zh', 'en'],
    [storage('{}'), 'tamblor-locale=%E0%A4%A', 'fr', 'en'],
    [storage(), '', 'zh-Hans', 'zh-CN'],
    [storage(), '', undefined, 'zh-CN'],
    [storage('{"locale":""}'), '', 'en', 'zh-CN'],
  ];
  for (const [s, cookie, preferred, expected] of cases) {
    assert.equal(chooseLanguage({ storage: s, cookie, preferred }), expected, JSON.stringify([s.entries(), cookie, preferred]));
  }
});
