// The engine benchmark: whole transfers and a staged migration through the real application's
// pages in WebKitGTK, each beside the native floor measured in the same run:
// - 64 MiB downloaded by the main page's fetch of the attachment view, and 64 MiB uploaded by
//   the upload module, against our HTTP client alone moving the same bytes to and from the
//   same test service (engine_bench_native); the bytes are checked by SHA-256 on the far side;
// - a staged migration of 64 MiB of blobs in the migration source page (the migration library
//   through the page's bridge) against raw write + fsync of the same bytes, in 256 KiB chunks,
//   in the same home folder's file system.
// Run by bench/engine/engine_bench.sh (an X server and a session bus of its own). Not CI.
//   ENGINE_BENCH_MIB=<n> changes the size (default 64).
//   ENGINE_BENCH_MARK=<file>: before each phase in the page, a line "<phase> <pid of tamblor>"
//   is added to that file (for a profiler to attach to the phase).
import { execFileSync } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { App, Service, injectModules, mainPageLaunch } from '../../tests/engine/harness.mjs';

const MIB = Number(process.env.ENGINE_BENCH_MIB ?? 64);
const SIZE = MIB * 1024 * 1024;
const NATIVE = process.env.ENGINE_BENCH_NATIVE;
const LONG_MS = 600000;
process.env.ENGINE_SERVICE_BENCH_MIB = String(MIB);

const mibps = (bytes, ms) => bytes / 1048576 / (ms / 1000);
const fmt = (x) => x.toFixed(1);
function native(args, env = {}) {
  return JSON.parse(execFileSync(NATIVE, args, { env: { ...process.env, ...env }, encoding: 'utf8' }).trim().split('\n').pop());
}
const mark = (phase) => process.env.ENGINE_BENCH_MARK && appendFileSync(process.env.ENGINE_BENCH_MARK, `${phase} ${app.child.pid}\n`);
const check = (ok, what) => {
  if (!ok) throw new Error(`check failed: ${what}`);
};

const service = await Service.start();
const seams = { TAMBLOR_HEADLESS_CONNECT_TO: service.info.connectTo, TAMBLOR_HEADLESS_CA_FILE: service.info.ca };
const bench = service.info.bench;
const objectUrl = (key) => `https://${service.info.objectHost}/${key}?q-sign-algorithm=sha1&q-ak=test&q-signature=0123abcd`;
const expected = native(['digest', String(SIZE)]).sha256;
const out = {};
let app = null;
try {
  // --- transfers, in the main page of a returning user
  app = await mainPageLaunch(service, ['desktop_sync_subscribe']);
  await injectModules(app, 'main', '../../bench/engine/page-bench.js');

  const boot = await app.call('main', 'desktop_offline_bootstrap_v1');
  check(boot.ok, 'the bootstrap');
  const config = { ownerId: boot.value.ownerId, generation: boot.value.generation, apiOrigin: boot.value.apiOrigin };

  const clientDown = native(['download', objectUrl(bench.key)], seams);
  check(clientDown.sha256 === bench.sha256 && clientDown.bytes === SIZE, 'the client download bytes');
  // The launch's first transfer warms the engine up (its heaps grow, its compiler runs): one
  // page download first, not counted (its figure is printed as the first).
  const first = await app.eval('main', `return await window.__tamblorEngineBench.download(${JSON.stringify(bench.key)});`, LONG_MS);
  check(first.sha256 === bench.sha256, 'the first download bytes');
  const modules = {};
  for (const arrays of [true, false]) {
    const m = await app.eval('main', `return await window.__tamblorEngineBench.downloadModule(${JSON.stringify(config)}, ${JSON.stringify(bench.key)}, ${arrays});`, LONG_MS);
    check(m.sha256 === bench.sha256 && m.size === SIZE, 'the download module bytes');
    modules[arrays ? 'arrays' : 'views'] = mibps(SIZE, m.ms);
  }

  mark('download');
  const pageDown = await app.eval('main', `return await window.__tamblorEngineBench.download(${JSON.stringify(bench.key)});`, LONG_MS);
  check(pageDown.status === 200 && pageDown.sha256 === bench.sha256 && pageDown.size === SIZE, `the page download bytes ${JSON.stringify(pageDown)}`);

  const rawKey = `things/${service.info.owner}/thing-bench/raw-bench`;
  const clientUp = native(['upload', objectUrl(rawKey), String(SIZE)], seams);
  const clientStored = await service.stored(rawKey);
  check(clientStored.sha256 === expected && clientStored.size === SIZE && clientStored.complete, 'the client upload bytes');
  mark('upload');
  const pageUp = await app.eval('main', `return await window.__tamblorEngineBench.upload(${JSON.stringify(config)}, ${SIZE});`, LONG_MS);
  const pageStored = await service.stored(pageUp.key);
  check(pageStored.sha256 === expected && pageStored.size === SIZE && pageStored.complete, `the page upload bytes ${JSON.stringify(pageStored)}`);
  const pieces = await app.eval('main', `return window.__tamblorEngineBench.pieces();`, LONG_MS);
  const profile = await app.eval('main', `return await window.__tamblorEngineBench.profile(${config.generation}, ${JSON.stringify(bench.key)});`, LONG_MS);
  await app.close();
  app = null;

  out.download = { client: mibps(SIZE, clientDown.seconds * 1000), page: mibps(SIZE, pageDown.ms), first: mibps(SIZE, first.ms), modules };
  out.upload = { client: mibps(SIZE, clientUp.seconds * 1000), page: mibps(SIZE, pageUp.ms), writes: pageUp.writes };
  out.pieces = pieces;
  out.profile = profile;

  // --- the staged migration, in the source page of a first launch
  app = new App({ service });
  await app.ready();
  await app.window('offline-migration-source', (w) => w.url === 'https://tamblor.com/desktop-migration', 'the source window');
  await app.until('offline-migration-source', `return document.readyState === 'complete' && !!window.__TAMBLOR_INTERNALS__`, 'the source page loaded');
  await injectModules(app, 'offline-migration-source', '../../bench/engine/page-bench.js');
  mark('migration');
  const migration = await app.eval(
    'offline-migration-source',
    `return await window.__tamblorEngineBench.migrate(${JSON.stringify(service.info.owner)}, ${SIZE}, 4);`,
    LONG_MS,
  );
  check(migration.blobBytes === SIZE, 'the staged blob bytes');
  const raw = native(['fsync', app.home, String(SIZE)]);
  await app.close();
  app = null;
  out.migration = {
    raw: mibps(SIZE, raw.seconds * 1000),
    chunks: mibps(SIZE, migration.chunksMs),
    staged: mibps(SIZE, migration.stagedMs),
    readMs: migration.readMs,
    appends: migration.appends,
  };

  const d = out.download;
  const u = out.upload;
  const m = out.migration;
  console.log(`engine bench, ${MIB} MiB each (load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()})`);
  console.log(
    `download: page fetch ${fmt(d.page)} MiB/s, HTTP client alone ${fmt(d.client)} MiB/s: ${(d.page / d.client).toFixed(3)}x` +
      ` (the launch's first: ${fmt(d.first)} MiB/s, ${(d.first / d.client).toFixed(3)}x)`,
  );
  console.log(
    `          the download module alone: chunks as byte views ${fmt(d.modules.views)} MiB/s (${(d.modules.views / d.client).toFixed(3)}x),` +
      ` as arrays of numbers ${fmt(d.modules.arrays)} MiB/s (${(d.modules.arrays / d.client).toFixed(3)}x)`,
  );
  console.log(
    `upload:   upload module ${fmt(u.page)} MiB/s, HTTP client alone ${fmt(u.client)} MiB/s: ${(u.page / u.client).toFixed(3)}x` +
      ` (a chunk's write call: median ${u.writes.median.toFixed(2)} ms, ${u.writes.n} calls, ${(u.writes.total / 1000).toFixed(2)} s of ${(SIZE / 1048576 / u.page).toFixed(2)} s)`,
  );
  console.log(
    `migration: staged ${fmt(m.staged)} MiB/s (chunks alone ${fmt(m.chunks)}), raw write+fsync ${fmt(m.raw)} MiB/s: ${(m.staged / m.raw).toFixed(3)}x` +
      ` (an append call: median ${m.appends.median.toFixed(2)} ms, ${m.appends.n} calls; reading the source ${(m.readMs / 1000).toFixed(2)} s, not counted)`,
  );
  console.log(
    `the page's share of a 256 KiB chunk: up ${profile.invokeSync.toFixed(2)} ms (invoke to its return; toBase64 alone ${pieces.toBase64.toFixed(2)} ms),` +
      ` down: the answer's base64 to a Uint8Array ${pieces.answerToView.toFixed(2)} ms (to an array of numbers and back ${pieces.answerToArray.toFixed(2)} ms)`,
  );
  console.log(
    `a call's time in the page, alone: empty ${profile.emptyCall.toFixed(2)} ms, with a 256 KiB byte view ${profile.byteViewCall.toFixed(2)} ms,` +
      ` an attachment read ${profile.readCall.toFixed(2)} ms (as byte views ${profile.readCallViews.toFixed(2)} ms); a File slice read ${profile.fileSlice.toFixed(2)} ms (${profile.fileSliceLarge.toFixed(2)} ms a 256 KiB in 4 MiB slices), a digest ${profile.digest.toFixed(2)} ms; a stream's chunk read by a Response ${profile.streamOnly.toFixed(2)} ms, by a reader ${profile.streamReader.toFixed(2)} ms`,
  );
  console.log(JSON.stringify(out));
} finally {
  app?.kill();
  await service.close();
}
