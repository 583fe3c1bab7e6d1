// The migration library on fake-indexeddb: snapshot, chunked export, manifest load, restore
// under another origin's storage, and the read-back check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  MemoryStorage,
  Staging,
  addAndReadKey,
  createDatabase,
  getAll,
  newFactory,
  put,
  remove,
} from './support/migration-fixture.mjs';
import {
  chunkBytes,
  decode,
  encode,
  exportChunks,
  exportManifest,
  loadManifest,
  read,
  readSource,
  restore,
  verify,
} from '../../web/src/migration/library.js';

const OWNER = 'user-42';
const RUN = 'a'.repeat(32);
const sha = (bytes) => createHash('sha256').update(Buffer.from(bytes)).digest('hex');
const ownerStorage = (extra = {}) => new MemoryStorage({ 'tamblor-local-tbthings:owner': OWNER, ...extra });

async function stage(snapshot) {
  const staging = new Staging();
  const manifest = await exportChunks(snapshot, staging.sendChunk);
  const descriptor = await exportManifest(manifest, staging.sendManifest);
  return { staging, manifest, descriptor };
}

async function restoreFrom(staging, descriptor, { factory = newFactory(), storage = new MemoryStorage(), runId = RUN } = {}) {
  const loaded = await loadManifest(descriptor, staging.readManifestChunk);
  const summary = await restore(factory, storage, loaded, staging.readChunk, runId);
  return { factory, storage, loaded, summary };
}


test('a source survives export, restore and read-back with its values, blobs, keys and generators', async () => {
  const factory = newFactory();
  const db = await createDatabase(factory);
  const big = new Uint8Array(chunkBytes + 1).map((_, i) => i % 251);
  const buffer = new Uint8Array([9, 8, 7, 6, 5, 4, 3, 2]).buffer;
  await put(db, 'localThings', {
    id: 't1',
    listId: 'inbox',
    tags: ['a', 'b'],
    ownerId: OWNER,
    externalId: 'x1',
    numbers: [NaN, Infinity, -Infinity, -0, 1.5],
    big: 12345678901234567890n,
    at: new Date('2026-01-02T03:04:05.678Z'),
    missing: undefined,
    nested: { map: new Map([[1, 'one'], ['k', new Set([true, null])]]) },
    file: new File(['hello'], 'hello.txt', { type: 'text/plain' }),
    empty: new Blob([]),
    large: new Blob([big], { type: 'application/octet-stream' }),
    part: new Uint8Array(buffer, 2, 3),
    raw: buffer,
    view: new DataView(buffer, 4, 4),
  });
  await put(db, 'sessions', { s: 1 }, new Uint8Array([1, 2]).buffer); // a binary key
  for (let i = 1; i <= 9; i++) await put(db, 'messages', { i });
  for (const key of [6, 7, 8, 9]) await remove(db, 'messages', key);
  db.close();
  const storage = ownerStorage({
    theme: 'dark',
    'tamblor-calendar-settings': '{"locale":"en"}',
    'tamblor-local-tbthings:pending-delete:t9': '1',
    unrelated: 'stays',
  });

  const snapshot = await read(factory, storage, OWNER);
  assert.deepEqual(Object.keys(snapshot.manifest), ['schemaVersion', 'databaseVersion', 'ownerId', 'tables', 'localStorage', 'blobs']);
  assert.deepEqual(snapshot.manifest.localStorage, {
    'tamblor-local-tbthings:owner': OWNER,
    theme: 'dark',
    'tamblor-local-tbthings:pending-delete:t9': '1',
  });
  const messages = snapshot.manifest.tables.find((t) => t.name === 'messages');
  assert.equal(messages.nextKey, 10);
  assert.equal(snapshot.manifest.tables.find((t) => t.name === 'events').nextKey, 1);
  assert.deepEqual(
    snapshot.manifest.tables.map((t) => t.name),
    [...snapshot.manifest.tables.map((t) => t.name)].sort(),
  );

  const { staging, manifest, descriptor } = await stage(snapshot);
  // Blobs: key first (the binary key), then the value's blobs depth first.
  const sizes = manifest.blobs.map((b) => [b.size, b.chunks.map((c) => c.size)]);
  assert.deepEqual(sizes, [
    [5, [5]],
    [0, [0]],
    [chunkBytes + 1, [chunkBytes, 1]],
    [3, [3]],
    [8, [8]],
    [4, [4]],
    [2, [2]],
  ]);
  assert.equal(manifest.blobs[1].chunks[0].sha256, sha([]));
  assert.equal(descriptor.size, staging.manifest.length);
  assert.equal(descriptor.sha256, sha(staging.manifest));

  const target = await restoreFrom(staging, descriptor);
  assert.deepEqual(target.summary, { ownerId: OWNER, tableCount: 15, rowCount: 7, blobCount: 7 });
  assert.equal(target.storage.getItem('tamblor-desktop-migration:run'), RUN);
  assert.equal(target.storage.getItem('unrelated'), null);
  const [thing] = await getAll(target.factory, 'localThings');
  assert.ok(Number.isNaN(thing.numbers[0]));
  assert.deepEqual(thing.numbers.slice(1), [Infinity, -Infinity, 0, 1.5]);
  assert.ok(Object.is(thing.numbers[3], 0));
  assert.equal(thing.big, 12345678901234567890n);
  assert.equal(thing.at.toISOString(), '2026-01-02T03:04:05.678Z');
  assert.ok('missing' in thing && thing.missing === undefined);
  assert.deepEqual([...thing.nested.map.get('k')], [true, null]);
  assert.equal(thing.file.size, 5);
  assert.equal(thing.file.type, 'text/plain');
  assert.equal(await thing.file.text(), 'hello');
  assert.equal(thing.empty.size, 0);
  assert.deepEqual(new Uint8Array(await thing.large.arrayBuffer()), big);
  assert.ok(thing.part instanceof Uint8Array);
  assert.deepEqual([...thing.part], [7, 6, 5]);
  assert.equal(thing.part.buffer.byteLength, 3, 'a buffer of its own');
  assert.deepEqual([...new Uint8Array(thing.raw)], [9, 8, 7, 6, 5, 4, 3, 2]);
  assert.equal(thing.view.getUint8(0), 5);
  // The page's second pass, after a restart: the read-back still matches.
  assert.deepEqual(await verify(target.factory, target.storage, target.loaded), target.summary);
  // The generator goes on where the source's would have.
  assert.equal(await addAndReadKey(target.factory, 'messages'), 10);
});

test('a row with its own "__proto__" member migrates and reads back as it was stored', async () => {
  const factory = newFactory();
  const db = await createDatabase(factory);
  const row = JSON.parse('{"id":"p1","__proto__":{"polluted":true},"nested":{"__proto__":[1]}}');
  await put(db, 'localThings', row);
  await put(db, 'events', JSON.parse('{"__proto__":"x"}'));
  db.close();
  const { staging, descriptor } = await stage(await read(factory, ownerStorage(), OWNER));
  const target = await restoreFrom(staging, descriptor);
  assert.deepEqual(await verify(target.factory, target.storage, target.loaded), target.summary);
  const [thing] = await getAll(target.factory, 'localThings');
  assert.equal(Object.getPrototypeOf(thing), Object.prototype, 'a plain object, as stored');
  assert.deepEqual(Object.keys(thing), ['id', '__proto__', 'nested']);
  assert.deepEqual(Object.getOwnPropertyDescriptor(thing, '__proto__').value, { polluted: true });
  assert.deepEqual(Object.getOwnPropertyDescriptor(thing.nested, '__proto__').value, [1]);
  assert.equal(thing.polluted, undefined);
  assert.equal({}.polluted, undefined);
  const decoded = decode(['object', [['__proto__', ['value', 1]]]], []);
  assert.equal(Object.getPrototypeOf(decoded), Object.prototype);
  assert.deepEqual(Object.keys(decoded), ['__proto__']);
});

test('snapshots refused at the source', async () => {
  const withDb = async (setup = async () => {}, options) => {
    const factory = newFactory();
    const db = await createDatabase(factory, options);
    await setup(db);
    db.close();
    return factory;
  };
  const cases = [
    ['owner differs', () => withDb(), ownerStorage({ 'tamblor-local-tbthings:owner': 'other' }), 'MIGRATION_OWNER_MISMATCH'],
    ['owner missing', () => withDb(), new MemoryStorage(), 'MIGRATION_OWNER_MISMATCH'],
    ['wipe pending', () => withDb(), ownerStorage({ 'tamblor-local-tbthings:wipe-pending': '1' }), 'MIGRATION_WIPE_PENDING'],
    ['wipe guard', () => withDb(), ownerStorage({ 'tamblor-local-tbthings:wipe-guard-until': String(Date.now() + 60000) }), 'MIGRATION_WIPE_PENDING'],
    ['no database', async () => newFactory(), ownerStorage(), 'MIGRATION_SOURCE_MISSING'],
    ['old version', () => withDb(undefined, { version: 179 }), ownerStorage(), 'MIGRATION_SCHEMA_UNSUPPORTED'],
    ['store missing', () => withDb(undefined, { skip: ['messages'] }), ownerStorage(), 'MIGRATION_SCHEMA_UNSUPPORTED'],
    ['regular expression', () => withDb((db) => put(db, 'calendars', { re: /x/ }, 'c1')), ownerStorage(), 'MIGRATION_UNSUPPORTED_VALUE'],
  ];
  for (const [what, make, storage, message] of cases) {
    const factory = await make();
    await assert.rejects(read(factory, storage, OWNER), { message }, what);
  }
  await assert.rejects(read(await withDb(), ownerStorage(), ''), { message: 'MIGRATION_OWNER_MISMATCH' });
  const past = await withDb();
  await read(past, ownerStorage({ 'tamblor-local-tbthings:wipe-guard-until': String(Date.now() - 1) }), OWNER);
  // Reading a missing source creates nothing.
  const empty = newFactory();
  await assert.rejects(read(empty, ownerStorage(), OWNER));
  assert.deepEqual(await empty.databases(), []);
});

test('a source without the database exports the empty schema, which the target reads back', async () => {
  const fresh = newFactory();
  (await createDatabase(fresh)).close();
  const emptySchema = { databaseVersion: 180, tables: (await read(fresh, ownerStorage(), OWNER)).manifest.tables };

  await assert.rejects(readSource(newFactory(), ownerStorage({ 'tamblor-local-tbthings:owner': 'x' }), OWNER, emptySchema), {
    message: 'MIGRATION_OWNER_MISMATCH',
  });
  const schemaCases = [
    undefined,
    { ...emptySchema, databaseVersion: 179 },
    { databaseVersion: 180, tables: emptySchema.tables.slice(1) },
    { databaseVersion: 180, tables: [...emptySchema.tables, null] },
    { databaseVersion: 180, tables: [...emptySchema.tables, 'messages'] },
  ];
  for (const bad of schemaCases) {
    await assert.rejects(readSource(newFactory(), new MemoryStorage(), OWNER, bad), { message: 'MIGRATION_SCHEMA_UNSUPPORTED' });
  }
  const withRecord = structuredClone(emptySchema);
  withRecord.tables[0].records.push({ key: ['value', 1], value: ['value', 1] });
  await assert.rejects(readSource(newFactory(), new MemoryStorage(), OWNER, withRecord), { message: 'MIGRATION_SCHEMA_UNSUPPORTED' });

  const snapshot = await readSource(newFactory(), new MemoryStorage({ theme: 'light' }), OWNER, emptySchema);
  assert.deepEqual(snapshot.manifest.localStorage, { theme: 'light', 'tamblor-local-tbthings:owner': OWNER });
  assert.deepEqual(snapshot.manifest.blobs, []);
  const { staging, descriptor } = await stage(snapshot);
  const target = await restoreFrom(staging, descriptor);
  assert.equal(target.summary.rowCount, 0);
  // With the database present, readSource is read.
  await assert.rejects(readSource(fresh, new MemoryStorage(), OWNER, emptySchema), { message: 'MIGRATION_OWNER_MISMATCH' });
});

test('manifest loading refuses bad descriptors before loading, and bad pieces', async () => {
  const text = JSON.stringify({ pad: 'x'.repeat(chunkBytes) });
  const bytes = [...Buffer.from(text)];
  const good = { size: bytes.length, sha256: sha(bytes) };
  let loads = 0;
  const load = (offset, length) => {
    loads++;
    return bytes.slice(offset, offset + length);
  };
  for (const descriptor of [null, { size: 0, sha256: good.sha256 }, { size: 1.5, sha256: good.sha256 }, { size: 2 ** 53, sha256: good.sha256 }, { ...good, sha256: good.sha256.toUpperCase() }, { ...good, sha256: 'abc' }]) {
    await assert.rejects(loadManifest(descriptor, load), { message: 'MIGRATION_MANIFEST_DESCRIPTOR_INVALID' });
  }
  assert.equal(loads, 0);
  const short = (offset, length) => bytes.slice(offset, offset + length - 1);
  const over = (offset, length) => Object.assign(bytes.slice(offset, offset + length), { 0: 256 });
  await assert.rejects(loadManifest(good, short), { message: 'MIGRATION_MANIFEST_CHUNK_INVALID' });
  await assert.rejects(loadManifest(good, over), { message: 'MIGRATION_MANIFEST_CHUNK_INVALID' });
  await assert.rejects(loadManifest({ ...good, sha256: sha([1]) }, load), { message: 'MIGRATION_MANIFEST_HASH_MISMATCH' });
  const asked = [];
  assert.equal((await loadManifest(good, (o, l) => (asked.push([o, l]), load(o, l)))).pad.length, chunkBytes);
  assert.deepEqual(asked, [
    [0, chunkBytes],
    [chunkBytes, bytes.length - chunkBytes],
  ]);
  const invalidUtf8 = [0x22, 0xff, 0x22];
  await assert.rejects(loadManifest({ size: 3, sha256: sha(invalidUtf8) }, () => invalidUtf8), TypeError);
});

test('restore refuses what it may not write, before its first write', async () => {
  const source = newFactory();
  const db = await createDatabase(source);
  await put(db, 'calendars', { name: 'c' }, 'c1');
  db.close();
  const { staging, descriptor } = await stage(await read(source, ownerStorage(), OWNER));
  const manifest = await loadManifest(descriptor, staging.readManifestChunk);
  const edit = (fn) => {
    const m = structuredClone(manifest);
    fn(m);
    return m;
  };
  const occupied = async () => {
    const f = newFactory();
    const d = await createDatabase(f);
    await put(d, 'calendars', { name: 'old' }, 'old');
    d.close();
    return f;
  };
  const cases = [
    ['uncarried key', edit((m) => (m.localStorage.unrelated = 'x')), {}, 'MIGRATION_STORAGE_KEY_DENIED'],
    ['non-string value', edit((m) => (m.localStorage.theme = 1)), {}, 'MIGRATION_STORAGE_KEY_DENIED'],
    ['owner entry', edit((m) => (m.localStorage['tamblor-local-tbthings:owner'] = 'x')), {}, 'MIGRATION_MANIFEST_INVALID'],
    ['version', edit((m) => (m.databaseVersion = 181)), {}, 'MIGRATION_MANIFEST_INVALID'],
    ['table missing', edit((m) => m.tables.splice(0, 1)), {}, 'MIGRATION_MANIFEST_INVALID'],
    ['null table', edit((m) => m.tables.push(null)), {}, 'MIGRATION_MANIFEST_INVALID'],
    ['run id', manifest, { runId: 'A'.repeat(32) }, 'MIGRATION_MANIFEST_INVALID'],
    ['activated', manifest, { storage: new MemoryStorage({ 'tamblor-desktop-migration:activated': RUN }) }, 'MIGRATION_TARGET_ALREADY_ACTIVE'],
    ['owner set', manifest, { storage: ownerStorage() }, 'MIGRATION_TARGET_NOT_EMPTY'],
    ['record present', manifest, { factory: await occupied() }, 'MIGRATION_TARGET_NOT_EMPTY'],
    ['schema differs', manifest, { factory: await (async () => { const f = newFactory(); (await createDatabase(f, { autoIncrement: [] })).close(); return f; })() }, 'MIGRATION_TARGET_SCHEMA_MISMATCH'],
    ['blob chunk', edit((m) => m.blobs.push({ id: 0, size: 0, type: '', chunks: [] })), {}, 'MIGRATION_BLOB_INVALID'],
  ];
  for (const [what, m, options, message] of cases) {
    const storage = options.storage ?? new MemoryStorage();
    const factory = options.factory ?? newFactory();
    const before = JSON.stringify(storage.entries());
    await assert.rejects(restore(factory, storage, m, staging.readChunk, options.runId ?? RUN), { message }, what);
    assert.equal(JSON.stringify(storage.entries()), before, `${what}: storage untouched`);
  }

  // A chunk that loads wrong: short, or with other bytes.
  const withBlob = newFactory();
  const d = await createDatabase(withBlob);
  await put(d, 'calendars', { b: new Blob(['abc']) }, 'c1');
  d.close();
  const blobRun = await stage(await read(withBlob, ownerStorage(), OWNER));
  const blobManifest = await loadManifest(blobRun.descriptor, blobRun.staging.readManifestChunk);
  await assert.rejects(restore(newFactory(), new MemoryStorage(), blobManifest, () => [1, 2], RUN), { message: 'MIGRATION_CHUNK_INVALID' });
  await assert.rejects(restore(newFactory(), new MemoryStorage(), blobManifest, () => [1, 2, 3], RUN), { message: 'MIGRATION_CHUNK_INVALID' });
  const sized = structuredClone(blobManifest);
  sized.blobs[0].size = 4;
  await assert.rejects(restore(newFactory(), new MemoryStorage(), sized, blobRun.staging.readChunk, RUN), { message: 'MIGRATION_BLOB_SIZE' });
});

test('a retry marker lets restore start over, whichever run wrote it', async () => {
  const source = newFactory();
  const db = await createDatabase(source);
  await put(db, 'calendars', { name: 'new' }, 'c1');
  db.close();
  const { staging, descriptor } = await stage(await read(source, ownerStorage({ theme: 'dark' }), OWNER));
  for (const marker of [RUN, 'b'.repeat(32)]) {
    const factory = newFactory();
    const d = await createDatabase(factory);
    await put(d, 'calendars', { name: 'half-written' }, 'old');
    d.close();
    const storage = ownerStorage({ 'tamblor-desktop-migration:run': marker });
    await restoreFrom(staging, descriptor, { factory, storage });
    assert.deepEqual(await getAll(factory, 'calendars'), [{ name: 'new' }], marker);
    assert.equal(storage.getItem('tamblor-desktop-migration:run'), RUN);
    assert.equal(storage.getItem('theme'), 'dark');
  }
});

test('the read-back compares carried keys in any order but every extra one', async () => {
  const source = newFactory();
  (await createDatabase(source)).close();
  const { staging, descriptor } = await stage(await read(source, ownerStorage({ theme: 'dark', 'tamblor-ui-settings': '{}' }), OWNER));
  const target = await restoreFrom(staging, descriptor);
  const reordered = structuredClone(target.loaded);
  reordered.localStorage = Object.fromEntries(Object.entries(reordered.localStorage).reverse());
  await verify(target.factory, target.storage, reordered);
  const tables = structuredClone(target.loaded);
  tables.tables.reverse();
  await assert.rejects(verify(target.factory, target.storage, tables), { message: 'MIGRATION_READBACK_MISMATCH' });
  // A member named "__proto__" is compared as the member it is.
  const named = JSON.parse(JSON.stringify(target.loaded).replace('"localStorage":{', '"localStorage":{"__proto__":"x",'));
  await assert.rejects(verify(target.factory, target.storage, named), { message: 'MIGRATION_READBACK_MISMATCH' });
  target.storage.setItem('tamblor-list-preferences', '{}');
  await assert.rejects(verify(target.factory, target.storage, target.loaded), { message: 'MIGRATION_READBACK_MISMATCH' });
});

test('decoding: synchronous refusals and unknown tags', () => {
  const blobs = [];
  const encoded = encode({ b: new Blob(['ab'], { type: 't/x' }) }, blobs);
  assert.equal(decode(encoded, blobs).b, blobs[0]);
  assert.throws(() => decode(encoded, [new Blob(['abc'], { type: 't/x' })]), { message: 'MIGRATION_BLOB_MISMATCH' });
  assert.throws(() => decode(encoded, []), { message: 'MIGRATION_BLOB_MISMATCH' });
  assert.throws(() => decode(encode(new Uint8Array(2), []), blobs), { message: 'MIGRATION_BINARY_VALUE_REQUIRES_ASYNC_DECODE' });
  assert.throws(() => decode(['symbol', 'x'], []), { message: 'MIGRATION_UNKNOWN_VALUE' });
  assert.deepEqual(encode(Object.create(null), []), ['object', []]);
});

test('the chunk export keeps two chunks in flight, in order, and ends at the first failure', async () => {
  const size = 3 * 262144 + 10;
  const bytes = new Uint8Array(size).map((_, i) => (i * 13) % 251);
  const snapshot = () => ({ manifest: { blobs: [{ chunks: [] }, { chunks: [] }] }, blobs: [new Blob([bytes]), new Blob([])] });
  const expected = [
    [0, 0, 262144],
    [0, 262144, 262144],
    [0, 524288, 262144],
    [0, 786432, 10],
    [1, 0, 0],
  ];

  let open = 0;
  let most = 0;
  const started = [];
  const staged = await exportChunks(snapshot(), async (c) => {
    started.push([c.fileId, c.offset, c.bytes.byteLength]);
    assert.equal(c.sha256, sha(c.bytes));
    open++;
    most = Math.max(most, open);
    await new Promise((resolve) => setTimeout(resolve, 5));
    open--;
  });
  assert.deepEqual(started, expected);
  assert.equal(most, 2, 'the next chunk is sent before the one before it is answered, and no more');
  assert.deepEqual(
    staged.blobs.flatMap((b, id) => b.chunks.map((c) => [id, c.offset, c.size])),
    expected,
  );
  assert.equal(staged.blobs[0].chunks[1].sha256, sha(bytes.subarray(262144, 524288)));

  const sent = [];
  await assert.rejects(
    exportChunks(snapshot(), async (c) => {
      sent.push(c.offset);
      if (c.offset === 262144) throw 'MIGRATION_WRITE_FAILED';
    }),
    (e) => e === 'MIGRATION_WRITE_FAILED',
  );
  assert.deepEqual(sent.slice(0, 2), [0, 262144]);
  assert.ok(sent.length <= 3, `nothing is sent after the chunk that followed the failure: ${sent}`);
});
