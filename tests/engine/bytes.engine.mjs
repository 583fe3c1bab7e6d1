// Every product command that takes bytes from a page, and every one that answers bytes, called
// through the page's own bridge in the real engine: each write once with byte views (one of its
// own buffer, one into a larger buffer, as the web modules' slices are) and once with an array
// of numbers, at 0, 1 and 262,144 bytes (the last covering every byte value), checked where the
// bytes land (the file on disk, the test service's SHA-256, the staged data read back); each
// byte answer checked in the page to be an array of numbers holding the expected bytes. Each
// runs twice: with the byte lane (calls and byte answers carry bytes as bytes) and without it
// (the engine's message channel alone, base64 beside the text), and checks which way every
// call of the launch came.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, OWNER_KEY, Service, mainPageLaunch } from './harness.mjs';

const SIZES = [0, 1, 262144];
const FORMS = ['view', 'slice', 'array'];
const CASES = SIZES.flatMap((size) => FORMS.map((form) => ({ size, form })));
const label = ({ size, form }) => `${size} bytes as ${form}`;

// The bytes every write sends: `size` of them, every value once there are 256 or more, and the
// single byte 0xff (the one a signed reading gets wrong).
function pattern(size) {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 167 + 255) & 0xff;
  return out;
}
// The test service's generated bodies (pattern_byte in tests/support/https_test_server.cpp).
function servicePattern(size) {
  const out = new Uint8Array(size);
  for (let o = 0; o < size; o++) out[o] = (o * 131 + (o >> 8) * 7 + 11) & 0xff;
  return out;
}
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
// What the page holds for a byte answer of `bytes`: an array of numbers, those bytes.
const asAnswer = (bytes) => ({ isArray: true, numbers: true, length: bytes.length, sha256: sha256(bytes) });

// In each page: the forms of a write's bytes, the outcome of a call, and what a byte answer is
// in the page (its SHA-256 only once every element is a number that is a byte).
const PAGE_HELPERS = `
  const bridge = window.__TAMBLOR_INTERNALS__;
  const hex = async (u8) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', u8))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const forms = {
    view: (u8) => u8.slice(),
    slice: (u8) => {
      const whole = new Uint8Array(u8.length + 64).fill(0xee);
      whole.set(u8, 24);
      return whole.subarray(24, 24 + u8.length);
    },
    array: (u8) => Array.from(u8),
  };
  const shape = async (value) => {
    const isArray = Array.isArray(value);
    let numbers = isArray;
    for (let i = 0; numbers && i < value.length; i++) {
      const b = value[i];
      numbers = typeof b === 'number' && Number.isInteger(b) && b >= 0 && b <= 255;
    }
    return { isArray, numbers, length: isArray ? value.length : null, sha256: numbers ? await hex(Uint8Array.from(value)) : null };
  };
  const outcome = async (promise) => {
    try {
      return { ok: true, value: await promise };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };
  window.__bytes = { pattern: ${pattern.toString()}, forms, hex, shape, outcome, invoke: (cmd, args) => bridge.invoke(cmd, args) };
  return true;`;

// Runs `body` in the page of `label` with the helpers in scope (b) and `input` as `input`.
const inPage = (app, label, input, body) =>
  app.eval(label, `const b = window.__bytes; const input = ${JSON.stringify(input)};\n${body}`);

// Launches with or without the byte lane.
const LANES = [
  { lane: true, name: 'over the byte lane', env: {} },
  { lane: false, name: 'over the message channel', env: { TAMBLOR_TEST_NO_BYTE_LANE: '1' } },
];
// Every page call of the launch so far came the way the setting says.
function assertCallsCame(app, lane) {
  const calls = app.lines.filter((l) => l.type === 'page-call');
  assert.ok(calls.length > 0, 'the pages made calls');
  const other = calls.filter((l) => l.binary !== lane);
  assert.deepEqual(other.map((l) => `${l.label}: ${l.cmd}`), [], `every call ${lane ? 'over the byte lane' : 'over the message channel'}`);
}

const restarted = (app, what) => app.next((l) => l.type === 'exit' && l.restart === true, `the restart after ${what}`);
const migrationRoot = (home) => join(home, 'config', 'com.tamblor.app', 'desktop-offline', 'staging');

// The staged run's manifest: the tables and blobs the native staging checks, and a local
// storage entry the target page refuses, so that its import stops at the start and its window
// stays open for the reads (the entry also makes the manifest longer than one chunk).
function stagedManifest(owner) {
  const tables = [
    'events', 'calendars', 'localThings', 'localThingAttachmentBlobs', 'localThingsSyncMeta', 'noteConflictCopies',
    'localThingsSyncBase', 'localThingLifecycleOps', 'localThingArchives', 'localSyncAccountMeta',
    'localAccountSwitchStash', 'localAttachmentDeletions', 'agentCreateApplied', 'sessions', 'messages',
  ].map((name) => ({ name, keyPath: null, autoIncrement: false, indexes: [], records: [] }));
  const blobs = CASES.map(({ size }, id) => ({
    id,
    size,
    type: 'application/octet-stream',
    chunks: [{ offset: 0, size, sha256: sha256(pattern(size)) }],
  }));
  const localStorage = { [OWNER_KEY]: owner, 'engine-bytes:refused-by-the-target': 'x'.repeat(300000) };
  return Buffer.from(JSON.stringify({ schemaVersion: 1, databaseVersion: 180, ownerId: owner, tables, localStorage, blobs }));
}

for (const { lane, name, env } of LANES) {
test(`the migration, ${name}: chunk writes from the source page, chunk reads in the target page`, async () => {
  const service = await Service.start();
  const app = new App({ service, env });
  const owner = service.info.owner;
  const source = 'offline-migration-source';
  const target = 'offline-migration-target';
  try {
    await app.ready();
    await app.window(source, (w) => w.url === 'https://tamblor.com/desktop-migration', 'the source window');
    await app.until(source, `return document.readyState === 'complete' && location.href === 'https://tamblor.com/desktop-migration' && !!window.__TAMBLOR_INTERNALS__`, 'the source page loaded');
    await app.eval(source, PAGE_HELPERS);
    const session = { user: { id: owner, name: 'N' }, session: { id: 's', userId: owner } };
    const begin = () => inPage(app, source, { owner, session }, `return await b.invoke('desktop_migration_begin', { ownerId: input.owner, localSession: input.session });`);

    // The manifest's writes, one after another into the manifest of a run of their own (its
    // bytes are no manifest: that run is never staged).
    const wire = await begin();
    let offset = 0;
    const expectedPart = [];
    for (const c of CASES) {
      const got = await inPage(app, source, { ...c, runId: wire, offset }, `
        const bytes = b.pattern(input.size);
        return await b.outcome(b.invoke('desktop_migration_append_manifest', { runId: input.runId, offset: input.offset, bytes: b.forms[input.form](bytes), sha256: await b.hex(bytes) }));`);
      assert.deepEqual(got, { ok: true, value: null }, `the manifest write of ${label(c)}`);
      offset += c.size;
      expectedPart.push(pattern(c.size));
    }
    assert.equal(sha256(readFileSync(join(migrationRoot(app.home), wire, 'manifest.part'))), sha256(Buffer.concat(expectedPart)), 'the manifest file holds every write in its turn');

    // The staged run: each case's bytes are a blob file of their own.
    const runId = await begin();
    for (const [fileId, c] of CASES.entries()) {
      const got = await inPage(app, source, { ...c, runId, fileId }, `
        const bytes = b.pattern(input.size);
        return await b.outcome(b.invoke('desktop_migration_append', { runId: input.runId, fileId: input.fileId, offset: 0, bytes: b.forms[input.form](bytes), sha256: await b.hex(bytes) }));`);
      assert.deepEqual(got, { ok: true, value: null }, `the blob write of ${label(c)}`);
      assert.equal(sha256(readFileSync(join(migrationRoot(app.home), runId, `blob-${fileId}.bin`))), sha256(pattern(c.size)), `the blob file of ${label(c)}`);
    }
    // Its manifest goes as the migration library sends one: views into the whole text.
    const manifest = stagedManifest(owner);
    const staged = await inPage(app, source, { runId, text: manifest.toString() }, `
      const whole = new TextEncoder().encode(input.text);
      for (const [start, end] of [[0, 1], [1, 262145], [262145, whole.length]]) {
        const piece = whole.subarray(start, end);
        await b.invoke('desktop_migration_append_manifest', { runId: input.runId, offset: start, bytes: piece, sha256: await b.hex(piece) });
      }
      return await b.outcome(b.invoke('desktop_migration_stage', { runId: input.runId, descriptor: { size: whole.length, sha256: await b.hex(whole) } }));`);
    assert.deepEqual(staged, { ok: true, value: null }, 'the run is staged');
    app.send({ type: 'eval', id: 'restart', label: source, script: `window.__TAMBLOR_INTERNALS__.invoke('desktop_migration_source_restart', { runId: ${JSON.stringify(runId)} }).catch(() => {});` });
    await restarted(app, 'the export');

    // The import launch: the target page refuses the manifest and stays.
    app.allow((d) => d.label === target && d.kind === 'console' && d.text === '[desktop-migration] target preparation failed');
    await app.ready();
    await app.window(target, (w) => w.visible, 'the target window');
    const stopped = ['升级准备未完成，原有内容仍保留。请退出应用后重试。', 'Upgrade preparation did not finish. Your existing content is preserved. Quit the app and try again.'];
    await app.until(target, `return ${JSON.stringify(stopped)}.includes(document.getElementById('status')?.textContent)`, 'the target page stopped at the refused manifest');
    await app.eval(target, PAGE_HELPERS);
    for (const [fileId, c] of CASES.entries()) {
      const got = await inPage(app, target, { runId, fileId, length: c.size }, `
        const answer = await b.outcome(b.invoke('desktop_migration_read_chunk', { runId: input.runId, fileId: input.fileId, offset: 0, length: input.length }));
        return answer.ok ? { ok: true, value: await b.shape(answer.value) } : answer;`);
      assert.deepEqual(got, { ok: true, value: asAnswer(pattern(c.size)) }, `the blob read of ${label(c)}`);
    }
    // A read that asks for byte views has the same bytes, as one Uint8Array.
    for (const [fileId, c] of CASES.entries()) {
      const got = await inPage(app, target, { runId, fileId, length: c.size }, `
        const u8 = await window.__TAMBLOR_INTERNALS__.invoke('desktop_migration_read_chunk', { runId: input.runId, fileId: input.fileId, offset: 0, length: input.length }, { byteViews: true });
        return { view: u8 instanceof Uint8Array, length: u8.length, sha256: await b.hex(u8) };`);
      assert.deepEqual(got, { view: true, length: c.size, sha256: sha256(pattern(c.size)) }, `the blob read of ${label(c)} as a view`);
    }
    for (const [start, length] of [[0, 0], [0, 1], [1, 262144]]) {
      const got = await inPage(app, target, { runId, offset: start, length }, `
        const answer = await b.outcome(b.invoke('desktop_migration_read_manifest_chunk', { runId: input.runId, offset: input.offset, length: input.length }));
        return answer.ok ? { ok: true, value: await b.shape(answer.value) } : answer;`);
      assert.deepEqual(got, { ok: true, value: asAnswer(manifest.subarray(start, start + length)) }, `the manifest read of ${length} bytes at ${start}`);
    }
    assertCallsCame(app, lane);
    await app.close();
  } finally {
    app.kill();
    await service.close();
  }
});
}

for (const { lane, name, env } of LANES) {
test(`the main page, ${name}: uploads, local attachment writes, bridged requests and answers, downloads`, async () => {
  const service = await Service.start();
  let app = null;
  try {
    app = await mainPageLaunch(service, undefined, { env });
    const boot = await app.call('main', 'desktop_offline_bootstrap_v1');
    assert.equal(boot.ok, true);
    const { generation, ownerId } = boot.value;
    await app.eval('main', PAGE_HELPERS);
    const refused = (error) => ({ ok: false, error });

    // Each write case: what the page's call gave, then where its bytes landed.
    const writes = [
      {
        cmd: 'desktop_attachment_upload_write',
        // An upload's chunk is never empty.
        expect: (c) => (c.size === 0 ? refused('DESKTOP_UPLOAD_CHUNK_INVALID') : { ok: true, value: `things/${ownerId}/thing-bytes/upload-${c.form}-${c.size}` }),
        run: (c) =>
          inPage(app, 'main', { ...c, generation }, `
            const uploadId = crypto.randomUUID();
            const call = (cmd, args) => b.invoke(cmd, { generation: input.generation, uploadId, ...args });
            await call('desktop_attachment_upload_begin', { metadata: { thingId: 'thing-bytes', attachmentId: 'upload-' + input.form + '-' + input.size, fileName: 'bytes.bin', contentType: 'application/octet-stream', size: input.size } });
            const wrote = await b.outcome(call('desktop_attachment_upload_write', { offset: 0, bytes: b.forms[input.form](b.pattern(input.size)) }));
            if (!wrote.ok) {
              await call('desktop_attachment_upload_cancel', {});
              return wrote;
            }
            return await b.outcome(call('desktop_attachment_upload_finish', {}));`),
        landed: async (c, got) => {
          const stored = await service.stored(got.value);
          return { size: stored.size, sha256: stored.sha256, complete: stored.complete };
        },
      },
      {
        cmd: 'desktop_local_attachment_write',
        // A local file's chunk is never empty either.
        expect: (c) => (c.size === 0 ? refused('DESKTOP_LOCAL_FILE_CHUNK_INVALID') : { ok: true, value: 'written' }),
        run: (c) =>
          inPage(app, 'main', { ...c, generation }, `
            const { id } = await b.invoke('desktop_local_attachment_begin', { generation: input.generation, name: 'bytes.bin', size: input.size, download: false });
            const wrote = await b.outcome(b.invoke('desktop_local_attachment_write', { generation: input.generation, id, offset: 0, bytes: b.forms[input.form](b.pattern(input.size)) }));
            window.__bytesLocal = id;
            return wrote.ok ? { ok: true, value: 'written' } : wrote;`),
        // The staged file, read before the write is cancelled (its finish would open the file).
        landed: async () => {
          const id = await app.eval('main', 'return window.__bytesLocal');
          const file = readFileSync(join(app.home, 'cache', 'com.tamblor.app', 'local-attachment-exports', id, 'payload.part'));
          await app.eval('main', `await window.__bytes.invoke('desktop_local_attachment_cancel', { generation: ${generation}, id: ${JSON.stringify(id)} }); return true;`);
          return { size: file.length, sha256: sha256(file), complete: true };
        },
      },
      {
        cmd: 'desktop_http_request (its body)',
        expect: () => ({ ok: true, value: 200 }),
        run: (c) =>
          inPage(app, 'main', { ...c, generation }, `
            const request = { requestId: 'bytes:' + input.form + ':' + input.size, generation: input.generation, path: '/api/trpc/engine.received', method: 'POST', headers: [['content-type', 'application/octet-stream']], body: b.forms[input.form](b.pattern(input.size)) };
            const answer = await b.outcome(b.invoke('desktop_http_request', { request }));
            if (!answer.ok) return answer;
            window.__bytesReceived = JSON.parse(new TextDecoder().decode(Uint8Array.from(answer.value.body)));
            return { ok: true, value: answer.value.status };`),
        landed: async () => {
          const received = await app.eval('main', 'return window.__bytesReceived');
          return { size: received.size, sha256: received.sha256, complete: true };
        },
      },
    ];
    for (const w of writes) {
      for (const c of CASES) {
        const got = await w.run(c);
        assert.deepEqual(got, w.expect(c), `${w.cmd} of ${label(c)}`);
        if (got.ok) assert.deepEqual(await w.landed(c, got), { size: c.size, sha256: sha256(pattern(c.size)), complete: true }, `where ${w.cmd} of ${label(c)} landed`);
      }
    }

    // Each answer case: every byte array the page got, and all of them together.
    const answers = [
      {
        cmd: 'desktop_http_request (its answer)',
        run: (size) =>
          inPage(app, 'main', { size, generation }, `
            const request = { requestId: 'bytes:answer:' + input.size, generation: input.generation, path: '/api/trpc/engine.bytes?size=' + input.size, method: 'GET', headers: [], body: null };
            const answer = await b.invoke('desktop_http_request', { request });
            return { status: answer.status, body: await b.shape(answer.body) };`),
        expect: (bytes) => ({ status: 200, body: asAnswer(bytes) }),
      },
      {
        cmd: 'desktop_attachment_read',
        run: (size) =>
          inPage(app, 'main', { size, generation, ownerId }, `
            const downloadId = crypto.randomUUID();
            const call = (cmd, args) => b.invoke(cmd, { generation: input.generation, downloadId, ...args });
            await call('desktop_attachment_begin', { storageKey: 'things/' + input.ownerId + '/thing-bytes/object-' + input.size });
            // The chunks hold what has come from the network so far: how many there are varies.
            const whole = [];
            let chunks = 0;
            let eachAnArray = true;
            for (;;) {
              const chunk = await call('desktop_attachment_read', {});
              const part = await b.shape(chunk.bytes);
              eachAnArray = eachAnArray && part.isArray && part.numbers;
              if (part.isArray) for (const n of chunk.bytes) whole.push(n);
              if (chunk.done === true) break;
              if (++chunks > 1000) throw new Error('no end after 1000 chunks');
            }
            return { eachAnArray, whole: await b.shape(whole) };`),
        expect: (bytes) => ({ eachAnArray: true, whole: asAnswer(bytes) }),
      },
    ];
    for (const a of answers) {
      for (const size of SIZES) {
        assert.deepEqual(await a.run(size), a.expect(servicePattern(size)), `${a.cmd} of ${size} bytes`);
      }
    }
    assertCallsCame(app, lane);
    await app.close();
  } finally {
    app?.kill();
    await service.close();
  }
});
}
