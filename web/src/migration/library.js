// The migration library shared by both sides of the offline migration: the source side takes
// a snapshot of the web application's local database and carried storage keys and streams it
// out chunk by chunk; the target side loads it back, restores it under the local origin and
// proves that what it wrote reads back unchanged.

import { sliceReader } from '../slices.js';

export const DB_NAME = 'db';
export const SCHEMA = 180;
export const MANIFEST_SCHEMA = 1;
export const chunkBytes = 262144;
export const OWNER = 'tamblor-local-tbthings:owner';
export const WIPE_PENDING = 'tamblor-local-tbthings:wipe-pending';
export const WIPE_GUARD_UNTIL = 'tamblor-local-tbthings:wipe-guard-until';
export const RETRY_MARKER = 'tamblor-desktop-migration:run';
export const ACTIVATION_MARKER = 'tamblor-desktop-migration:activated';

export const requiredStores = Object.freeze([
  'events',
  'calendars',
  'localThings',
  'localThingAttachmentBlobs',
  'localThingsSyncMeta',
  'noteConflictCopies',
  'localThingsSyncBase',
  'localThingLifecycleOps',
  'localThingArchives',
  'localSyncAccountMeta',
  'localAccountSwitchStash',
  'localAttachmentDeletions',
  'agentCreateApplied',
  'sessions',
  'messages',
]);

const CARRIED_KEYS = new Set([
  OWNER,
  'tamblor-local-tbthings:v1',
  'tamblor-local-tbthings:pending-deletes:v1',
  'tamblor-local-tbthings:pending-positions:v1',
  'tamblor-local-tbthings:sync-cursor:v1',
  'tamblor-local-tbthings:last-full-reconcile:v1',
  'tamblor-local-tbthings:integrity-probe:v1',
  'tamblor-list-preferences',
  'tamblor-task-creation-preferences',
  'tamblor-sidebar:active-list-section:v1',
  'tamblor-sidebar:active-list-id:v1',
  'tamblor-sidebar:lists-snapshot:v1',
  'tamblor-nav-user-compact:v1',
  'theme',
  'tamblor-ui-settings',
  'tamblor-ui-preferences',
]);
const CARRIED_PREFIXES = ['tamblor-local-tbthings:pending-delete:', 'tamblor-local-tbthings:pending-purge:'];

export function permittedKey(key) {
  return typeof key === 'string' && (CARRIED_KEYS.has(key) || CARRIED_PREFIXES.some((p) => key.startsWith(p)));
}

// The wall clock as the script found it: a replacement installed later by another script is
// never used for the wipe guard.
const capturedNow = Date.now;
const wallClockNow = () => capturedNow.call(Date);

const fail = (code) => new Error(code);

// Types are told by their tags, not by `instanceof`, so that values made by another realm's
// constructors (a database implementation living outside the page's realm) are recognised.
const tagOf = (v) => Object.prototype.toString.call(v);
const isBlob = (v) => (tagOf(v) === '[object Blob]' || tagOf(v) === '[object File]') && typeof v.arrayBuffer === 'function';
const isArrayBuffer = (v) => tagOf(v) === '[object ArrayBuffer]';
const isDate = (v) => tagOf(v) === '[object Date]';
const isMap = (v) => tagOf(v) === '[object Map]';
const isSet = (v) => tagOf(v) === '[object Set]';

function isPlainObject(v) {
  const proto = Object.getPrototypeOf(v);
  if (proto === null || proto === Object.prototype) return true;
  // The plain object prototype of another realm.
  return (
    Object.getPrototypeOf(proto) === null &&
    typeof proto.constructor === 'function' &&
    proto.constructor.name === 'Object' &&
    tagOf(v) === '[object Object]'
  );
}

const VIEW_TYPES = {
  Uint8Array,
  Uint8ClampedArray,
  Int8Array,
  Uint16Array,
  Int16Array,
  Uint32Array,
  Int32Array,
  Float32Array,
  Float64Array,
  DataView,
  BigInt64Array,
  BigUint64Array,
};

function viewTypeName(view) {
  const name = tagOf(view).slice(8, -1);
  return Object.prototype.hasOwnProperty.call(VIEW_TYPES, name) ? name : null;
}

export function encode(value, blobs) {
  if (value === undefined) return ['undefined'];
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return ['value', value];
  if (typeof value === 'number') {
    if (Number.isFinite(value)) return ['value', value === 0 ? 0 : value];
    return ['number', String(value)];
  }
  if (typeof value === 'bigint') return ['bigint', value.toString()];
  if (typeof value !== 'object') throw fail('MIGRATION_UNSUPPORTED_VALUE');
  if (isDate(value)) {
    const time = value.getTime();
    return ['date', Number.isNaN(time) ? 'Invalid Date' : value.toISOString()];
  }
  if (isBlob(value)) {
    const id = blobs.length;
    blobs.push(value);
    return ['blob', id, value.size, value.type];
  }
  if (isArrayBuffer(value)) {
    const id = blobs.length;
    blobs.push(new Blob([new Uint8Array(value.slice(0))]));
    return ['bytes', id, 'ArrayBuffer'];
  }
  if (ArrayBuffer.isView(value)) {
    const name = viewTypeName(value);
    if (name === null) throw fail('MIGRATION_UNSUPPORTED_VALUE');
    const id = blobs.length;
    blobs.push(new Blob([new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice()]));
    return ['bytes', id, name];
  }
  if (Array.isArray(value)) return ['array', value.map((v) => encode(v, blobs))];
  if (isMap(value)) return ['map', [...value].map(([k, v]) => [encode(k, blobs), encode(v, blobs)])];
  if (isSet(value)) return ['set', [...value].map((v) => encode(v, blobs))];
  if (!isPlainObject(value)) throw fail('MIGRATION_UNSUPPORTED_VALUE');
  return ['object', Object.keys(value).map((k) => [k, encode(value[k], blobs)])];
}

function decodeScalar(tag, item, third, fourth, blobs) {
  switch (tag) {
    case 'value':
      return item;
    case 'undefined':
      return undefined;
    case 'number':
      return Number(item);
    case 'bigint':
      return BigInt(item);
    case 'date':
      return new Date(item);
    case 'blob': {
      const blob = Number.isInteger(item) ? blobs[item] : undefined;
      if (!blob || blob.size !== third || blob.type !== fourth) throw fail('MIGRATION_BLOB_MISMATCH');
      return blob;
    }
    default:
      throw fail('MIGRATION_UNKNOWN_VALUE');
  }
}

const pairs = (item) => {
  if (!Array.isArray(item)) throw fail('MIGRATION_UNKNOWN_VALUE');
  return item;
};

// A member set as data whatever its name: assigning "__proto__" would change the object's
// prototype instead of giving it that member.
function setMember(target, name, value) {
  Object.defineProperty(target, name, { value, writable: true, enumerable: true, configurable: true });
}

export function decode(value, blobs) {
  if (!Array.isArray(value)) throw fail('MIGRATION_UNKNOWN_VALUE');
  const [tag, item, third, fourth] = value;
  switch (tag) {
    case 'bytes':
      throw fail('MIGRATION_BINARY_VALUE_REQUIRES_ASYNC_DECODE');
    case 'array':
      return pairs(item).map((v) => decode(v, blobs));
    case 'map':
      return new Map(pairs(item).map(([k, v]) => [decode(k, blobs), decode(v, blobs)]));
    case 'set':
      return new Set(pairs(item).map((v) => decode(v, blobs)));
    case 'object': {
      const out = {};
      for (const [name, v] of pairs(item)) setMember(out, name, decode(v, blobs));
      return out;
    }
    default:
      return decodeScalar(tag, item, third, fourth, blobs);
  }
}

export async function decodeAsync(value, blobs) {
  if (!Array.isArray(value)) throw fail('MIGRATION_UNKNOWN_VALUE');
  const [tag, item, third] = value;
  switch (tag) {
    case 'bytes': {
      const blob = Number.isInteger(item) ? blobs[item] : undefined;
      if (!blob) throw fail('MIGRATION_BLOB_MISSING');
      if (third !== 'ArrayBuffer' && !Object.prototype.hasOwnProperty.call(VIEW_TYPES, third)) {
        throw fail('MIGRATION_BINARY_TYPE_INVALID');
      }
      const buffer = await blob.arrayBuffer();
      return third === 'ArrayBuffer' ? buffer : new VIEW_TYPES[third](buffer);
    }
    case 'array':
      return Promise.all(pairs(item).map((v) => decodeAsync(v, blobs)));
    case 'map':
      return new Map(await Promise.all(pairs(item).map(async ([k, v]) => [await decodeAsync(k, blobs), await decodeAsync(v, blobs)])));
    case 'set':
      return new Set(await Promise.all(pairs(item).map((v) => decodeAsync(v, blobs))));
    case 'object': {
      const members = await Promise.all(pairs(item).map(async ([name, v]) => [name, await decodeAsync(v, blobs)]));
      const out = {};
      for (const [name, v] of members) setMember(out, name, v);
      return out;
    }
    default:
      return decode(value, blobs);
  }
}

// ---- hashing and bytes

function subtle() {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error('Web Crypto is not available');
  return s;
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', bytes));
  let out = '';
  for (const b of digest) out += b.toString(16).padStart(2, '0');
  return out;
}

const HEX64 = /^[0-9a-f]{64}$/;

async function blobSlice(blob, start, end) {
  return new Uint8Array(await blob.slice(start, end).arrayBuffer());
}

// ---- IndexedDB helpers

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function transactionDone(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'));
    tx.onerror = () => {};
  });
}

async function listsDatabase(factory) {
  const dbs = await factory.databases();
  return dbs.some((d) => d.name === DB_NAME);
}

// Opens "db" as it is; a database that does not exist is not created.
function openExisting(factory) {
  return new Promise((resolve, reject) => {
    const req = factory.open(DB_NAME);
    let creating = false;
    req.onupgradeneeded = () => {
      creating = true;
      req.transaction.abort();
    };
    req.onsuccess = () => {
      if (creating) {
        req.result.close();
        reject(fail('MIGRATION_SOURCE_MISSING'));
      } else resolve(req.result);
    };
    req.onerror = (event) => {
      if (creating) {
        event?.preventDefault?.();
        reject(fail('MIGRATION_SOURCE_MISSING'));
      } else reject(req.error);
    };
  });
}

const keyPathOf = (kp) => (kp === null || kp === undefined ? null : typeof kp === 'string' ? kp : [...kp]);

function describeStore(store) {
  const indexes = [...store.indexNames].map((name) => {
    const index = store.index(name);
    return { name, keyPath: keyPathOf(index.keyPath), unique: index.unique, multiEntry: index.multiEntry };
  });
  return { name: store.name, keyPath: keyPathOf(store.keyPath), autoIncrement: store.autoIncrement, indexes };
}

function checkSchema(db) {
  const names = [...db.objectStoreNames];
  if (db.version !== SCHEMA || requiredStores.some((s) => !names.includes(s))) throw fail('MIGRATION_SCHEMA_UNSUPPORTED');
  return names;
}

// The key the store's generator would hand out next, observed in a transaction that is
// aborted, so that neither a row nor the generator's advance remains.
function nextGeneratedKey(db, name) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction([name], 'readwrite');
    let noted = false;
    let key;
    const req = tx.objectStore(name).add({});
    req.onsuccess = () => {
      key = req.result;
      noted = true;
      tx.abort();
    };
    tx.onabort = () => {
      if (noted) resolve(key);
      else reject(tx.error ?? fail('MIGRATION_KEY_PROBE_FAILED'));
    };
    tx.oncomplete = () => reject(fail('MIGRATION_KEY_PROBE_FAILED'));
  });
}

// ---- source side

function readStorage(storage, key) {
  const v = storage.getItem(key);
  return v === null || v === undefined ? null : String(v);
}

function wipePending(storage) {
  const pending = readStorage(storage, WIPE_PENDING);
  if (pending !== null && pending !== '') return true;
  const guard = readStorage(storage, WIPE_GUARD_UNTIL);
  if (guard === null) return false;
  const until = Number(guard);
  return Number.isFinite(until) && until > wallClockNow();
}

function assertSource(storage, ownerId, { ownerOptional = false } = {}) {
  if (typeof ownerId !== 'string' || ownerId === '') throw fail('MIGRATION_OWNER_MISMATCH');
  const stored = readStorage(storage, OWNER);
  if (!(ownerOptional && stored === null) && stored !== ownerId) throw fail('MIGRATION_OWNER_MISMATCH');
  if (wipePending(storage)) throw fail('MIGRATION_WIPE_PENDING');
}

function carriedStorage(storage) {
  const out = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && permittedKey(key)) out[key] = readStorage(storage, key);
  }
  return out;
}

function buildManifest(ownerId, tables, localStorage, blobs) {
  return {
    schemaVersion: MANIFEST_SCHEMA,
    databaseVersion: SCHEMA,
    ownerId,
    tables,
    localStorage,
    blobs: blobs.map((blob, id) => ({ id, size: blob.size, type: blob.type, chunks: [] })),
  };
}

export async function read(factory, storage, ownerId) {
  assertSource(storage, ownerId);
  const db = await openExisting(factory);
  try {
    const names = checkSchema(db);
    const tx = db.transaction(names, 'readonly');
    const done = transactionDone(tx);
    const pending = names.map((name) => {
      const store = tx.objectStore(name);
      const description = describeStore(store);
      return { description, values: request(store.getAll()), keys: request(store.getAllKeys()) };
    });
    await done;
    const raw = [];
    for (const p of pending) raw.push({ description: p.description, values: await p.values, keys: await p.keys });
    for (const r of raw) {
      if (r.description.autoIncrement) r.nextKey = await nextGeneratedKey(db, r.description.name);
    }
    assertSource(storage, ownerId);
    const blobs = [];
    const tables = raw.map((r) => {
      const records = r.keys.map((key, i) => ({ key: encode(key, blobs), value: encode(r.values[i], blobs) }));
      const table = { ...r.description, records };
      if (r.description.autoIncrement) table.nextKey = r.nextKey;
      return table;
    });
    return { manifest: buildManifest(ownerId, tables, carriedStorage(storage), blobs), blobs };
  } finally {
    db.close();
  }
}

function validEmptySchema(schema) {
  if (schema === null || typeof schema !== 'object' || schema.databaseVersion !== SCHEMA || !Array.isArray(schema.tables)) {
    return false;
  }
  if (!schema.tables.every((t) => t !== null && typeof t === 'object' && Array.isArray(t.records) && t.records.length === 0)) return false;
  const names = schema.tables.map((t) => t.name);
  return requiredStores.every((s) => names.includes(s));
}

export async function readSource(factory, storage, ownerId, emptySchema) {
  if (await listsDatabase(factory)) return read(factory, storage, ownerId);
  assertSource(storage, ownerId, { ownerOptional: true });
  if (!validEmptySchema(emptySchema)) throw fail('MIGRATION_SCHEMA_UNSUPPORTED');
  const localStorage = carriedStorage(storage);
  localStorage[OWNER] = ownerId;
  const tables = JSON.parse(JSON.stringify(emptySchema.tables));
  return { manifest: buildManifest(ownerId, tables, localStorage, []), blobs: [] };
}

export async function exportChunks(snapshot, send) {
  const { manifest, blobs } = snapshot;
  const pieces = [];
  for (let id = 0; id < blobs.length; id++) {
    for (let offset = 0; offset < Math.max(1, blobs[id].size); offset += chunkBytes) pieces.push({ id, offset });
  }
  // Each chunk is read and digested while the one before it is being sent, and is sent
  // before the answer for the one before it came: the native side takes a page's calls in
  // the order they were posted, so the page's share of a chunk (reading, encoding, posting)
  // overlaps the native side's (decoding, writing, flushing). Two at most are in flight;
  // their answers are taken in order, and the first failure ends the export (a chunk sent
  // after a failed one finds the file short of its offset and is refused). Each blob is read
  // in windows of chunks (slices.js).
  const readers = new Map();
  const load = ({ id, offset }) => {
    const blob = blobs[id];
    if (!readers.has(id)) {
      readers.clear(); // the blobs are read one after another: one reader at a time
      readers.set(id, sliceReader((from, to) => blobSlice(blob, from, to), blob.size, chunkBytes));
    }
    const read = readers
      .get(id)(offset)
      .then(async (bytes) => ({ bytes, sha256: await sha256Hex(bytes) }));
    read.catch(() => {}); // an export that failed meanwhile never reads it
    return read;
  };
  let next = pieces.length ? load(pieces[0]) : null;
  let before = null; // the chunk sent last: { sent, record }
  for (let i = 0; i < pieces.length; i++) {
    const { id, offset } = pieces[i];
    const { bytes, sha256 } = await next;
    next = i + 1 < pieces.length ? load(pieces[i + 1]) : null;
    const sent = Promise.resolve().then(() => send({ fileId: id, offset, bytes, sha256 }));
    sent.catch(() => {}); // taken below, once the chunk before it is answered
    if (before) {
      await before.sent;
      before.record();
    }
    before = { sent, record: () => manifest.blobs[id].chunks.push({ offset, size: bytes.byteLength, sha256 }) };
  }
  if (before) {
    await before.sent;
    before.record();
  }
  return manifest;
}

export async function exportManifest(manifest, send) {
  let text;
  try {
    text = JSON.stringify(manifest);
  } catch {
    throw fail('MIGRATION_MANIFEST_INVALID');
  }
  if (typeof text !== 'string') throw fail('MIGRATION_MANIFEST_INVALID');
  const bytes = new TextEncoder().encode(text);
  for (let offset = 0; offset < bytes.byteLength; offset += chunkBytes) {
    const piece = bytes.subarray(offset, Math.min(offset + chunkBytes, bytes.byteLength));
    await send({ offset, bytes: piece, sha256: await sha256Hex(piece) });
  }
  return { size: bytes.byteLength, sha256: await sha256Hex(bytes) };
}

// ---- target side

function asBytes(answer, length) {
  if (answer instanceof Uint8Array || tagOf(answer) === '[object Uint8Array]') {
    return answer.length === length ? answer : null;
  }
  if (!Array.isArray(answer) || answer.length !== length) return null;
  for (const b of answer) if (!Number.isInteger(b) || b < 0 || b > 255) return null;
  return Uint8Array.from(answer);
}

export async function loadManifest(descriptor, load) {
  if (
    descriptor === null ||
    typeof descriptor !== 'object' ||
    !Number.isSafeInteger(descriptor.size) ||
    descriptor.size < 1 ||
    typeof descriptor.sha256 !== 'string' ||
    !HEX64.test(descriptor.sha256)
  ) {
    throw fail('MIGRATION_MANIFEST_DESCRIPTOR_INVALID');
  }
  const { size } = descriptor;
  const all = new Uint8Array(size);
  for (let offset = 0; offset < size; offset += chunkBytes) {
    const length = Math.min(chunkBytes, size - offset);
    const piece = asBytes(await load(offset, length), length);
    if (piece === null) throw fail('MIGRATION_MANIFEST_CHUNK_INVALID');
    all.set(piece, offset);
  }
  if ((await sha256Hex(all)) !== descriptor.sha256) throw fail('MIGRATION_MANIFEST_HASH_MISMATCH');
  return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(all));
}

const RUN_ID = /^[0-9a-f]{32}$/;

function checkManifest(manifest, runId) {
  if (manifest === null || typeof manifest !== 'object') throw fail('MIGRATION_MANIFEST_INVALID');
  const ls = manifest.localStorage;
  if (ls === null || typeof ls !== 'object' || Array.isArray(ls)) throw fail('MIGRATION_STORAGE_KEY_DENIED');
  for (const [key, value] of Object.entries(ls)) {
    if (!permittedKey(key) || typeof value !== 'string') throw fail('MIGRATION_STORAGE_KEY_DENIED');
  }
  const names = Array.isArray(manifest.tables) ? manifest.tables.map((t) => t?.name) : null;
  if (
    typeof runId !== 'string' ||
    !RUN_ID.test(runId) ||
    manifest.schemaVersion !== MANIFEST_SCHEMA ||
    manifest.databaseVersion !== SCHEMA ||
    typeof manifest.ownerId !== 'string' ||
    manifest.ownerId === '' ||
    ls[OWNER] !== manifest.ownerId ||
    names === null ||
    requiredStores.some((s) => !names.includes(s)) ||
    !Array.isArray(manifest.blobs) ||
    manifest.tables.some((t) => t === null || typeof t !== 'object' || !Array.isArray(t.records))
  ) {
    throw fail('MIGRATION_MANIFEST_INVALID');
  }
}

const schemaOf = (t) => JSON.stringify([t.keyPath ?? null, t.autoIncrement === true, t.indexes ?? []]);

async function checkTarget(factory, manifest, retrying) {
  if (!(await listsDatabase(factory))) return;
  const db = await openExisting(factory);
  try {
    const names = [...db.objectStoreNames];
    const expected = manifest.tables.map((t) => t.name);
    if (db.version !== SCHEMA || JSON.stringify(names) !== JSON.stringify(expected)) throw fail('MIGRATION_TARGET_SCHEMA_MISMATCH');
    if (names.length === 0) return;
    const tx = db.transaction(names, 'readonly');
    const done = transactionDone(tx);
    const mismatched = manifest.tables.some((t) => schemaOf(describeStore(tx.objectStore(t.name))) !== schemaOf(t));
    const counts = retrying ? [] : names.map((n) => request(tx.objectStore(n).count()));
    await done;
    if (mismatched) throw fail('MIGRATION_TARGET_SCHEMA_MISMATCH');
    for (const c of counts) if ((await c) > 0) throw fail('MIGRATION_TARGET_NOT_EMPTY');
  } finally {
    db.close();
  }
}

async function loadBlobs(manifest, loadChunk) {
  const blobs = [];
  for (let position = 0; position < manifest.blobs.length; position++) {
    const d = manifest.blobs[position];
    if (d === null || typeof d !== 'object' || d.id !== position || !Array.isArray(d.chunks) || d.chunks.length === 0) {
      throw fail('MIGRATION_BLOB_INVALID');
    }
    if (!Number.isSafeInteger(d.size) || d.size < 0 || typeof d.type !== 'string') throw fail('MIGRATION_BLOB_INVALID');
    const parts = [];
    let loaded = 0;
    for (const c of d.chunks) {
      if (
        c === null ||
        typeof c !== 'object' ||
        c.offset !== loaded ||
        !Number.isSafeInteger(c.size) ||
        c.size < 0 ||
        c.size > chunkBytes ||
        typeof c.sha256 !== 'string'
      ) {
        throw fail('MIGRATION_CHUNK_INVALID');
      }
      const bytes = asBytes(await loadChunk(position, c.offset, c.size), c.size);
      if (bytes === null || (await sha256Hex(bytes)) !== c.sha256) throw fail('MIGRATION_CHUNK_INVALID');
      parts.push(bytes);
      loaded += c.size;
    }
    if (loaded !== d.size) throw fail('MIGRATION_BLOB_SIZE');
    blobs.push(new Blob(parts, { type: d.type }));
  }
  return blobs;
}

function openForRestore(factory, tables) {
  return new Promise((resolve, reject) => {
    const req = factory.open(DB_NAME, SCHEMA);
    req.onupgradeneeded = (event) => {
      if (event.oldVersion !== 0) return; // an existing database keeps its stores; the write checks them
      const db = req.result;
      for (const t of tables) {
        const store = db.createObjectStore(t.name, { keyPath: t.keyPath ?? null, autoIncrement: t.autoIncrement === true });
        for (const index of t.indexes ?? []) {
          store.createIndex(index.name, index.keyPath, { unique: index.unique === true, multiEntry: index.multiEntry === true });
        }
      }
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => {};
  });
}

// An object whose members along the dot-separated key path end in `key`.
function placeholderFor(keyPath, key) {
  const root = {};
  const parts = keyPath.split('.');
  let at = root;
  for (let i = 0; i < parts.length - 1; i++) {
    const next = {};
    setMember(at, parts[i], next);
    at = next;
  }
  setMember(at, parts[parts.length - 1], key);
  return root;
}

function writeTables(db, tables, decoded) {
  return new Promise((resolve, reject) => {
    const tx = db.transaction(
      tables.map((t) => t.name),
      'readwrite',
    );
    let queueError = null;
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(queueError ?? tx.error ?? new Error('Transaction aborted'));
    tx.onerror = () => {};
    try {
      tables.forEach((t, i) => {
        const store = tx.objectStore(t.name);
        const names = [...store.indexNames];
        const expectedNames = (t.indexes ?? []).map((x) => x.name);
        if (
          JSON.stringify(keyPathOf(store.keyPath)) !== JSON.stringify(t.keyPath ?? null) ||
          store.autoIncrement !== (t.autoIncrement === true) ||
          JSON.stringify(names) !== JSON.stringify(expectedNames)
        ) {
          throw fail('MIGRATION_TARGET_SCHEMA_MISMATCH');
        }
        store.clear();
        const outOfLine = store.keyPath === null;
        for (const { key, value } of decoded[i]) {
          if (outOfLine) store.put(value, key);
          else store.put(value);
        }
        const next = t.nextKey;
        if (t.autoIncrement === true && typeof next === 'number' && next > 1) {
          const last = next - 1;
          const taken = decoded[i].some(({ key }) => key === last);
          if (!taken) {
            if (outOfLine) store.put({}, last);
            else store.put(placeholderFor(store.keyPath, last));
            store.delete(last);
          }
        }
      });
    } catch (error) {
      queueError = error;
      tx.abort();
    }
  });
}

export async function restore(factory, storage, manifest, loadChunk, runId) {
  checkManifest(manifest, runId);
  const activated = readStorage(storage, ACTIVATION_MARKER);
  if (activated !== null && activated !== '') throw fail('MIGRATION_TARGET_ALREADY_ACTIVE');
  // Any retry marker means an earlier restore began writing here. A marker of another run is a
  // retry too: that run can never finish any more, and without an activation marker nothing
  // of this origin has been put to use.
  const retrying = readStorage(storage, RETRY_MARKER) !== null;
  await checkTarget(factory, manifest, retrying);
  if (!retrying && readStorage(storage, OWNER) !== null) throw fail('MIGRATION_TARGET_NOT_EMPTY');

  const blobs = await loadBlobs(manifest, loadChunk);
  const decoded = await Promise.all(
    manifest.tables.map((t) =>
      Promise.all(t.records.map(async (r) => ({ key: await decodeAsync(r.key, blobs), value: await decodeAsync(r.value, blobs) }))),
    ),
  );

  storage.setItem(RETRY_MARKER, runId);
  const db = await openForRestore(factory, manifest.tables);
  try {
    await writeTables(db, manifest.tables, decoded);
  } finally {
    db.close();
  }
  for (const [key, value] of Object.entries(manifest.localStorage)) if (key !== OWNER) storage.setItem(key, value);
  storage.setItem(OWNER, manifest.ownerId);
  return verify(factory, storage, manifest);
}

function normalForm(manifest) {
  const ls = manifest.localStorage ?? {};
  const sorted = {};
  for (const key of Object.keys(ls).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))) setMember(sorted, key, ls[key]);
  const { migrationLocale, ...rest } = manifest;
  return JSON.stringify({
    ...rest,
    localStorage: sorted,
    blobs: (manifest.blobs ?? []).map((b) => ({ id: b.id, size: b.size, type: b.type })),
  });
}

export async function verify(factory, storage, expected) {
  const current = await read(factory, storage, expected?.ownerId);
  if (normalForm(current.manifest) !== normalForm(expected)) throw fail('MIGRATION_READBACK_MISMATCH');
  for (const d of expected.blobs) {
    const blob = current.blobs[d.id];
    for (const c of d.chunks ?? []) {
      const bytes = await blobSlice(blob, c.offset, c.offset + c.size);
      if (bytes.byteLength !== c.size || (await sha256Hex(bytes)) !== c.sha256) throw fail('MIGRATION_READBACK_BLOB_MISMATCH');
    }
  }
  return {
    ownerId: expected.ownerId,
    tableCount: expected.tables.length,
    rowCount: expected.tables.reduce((n, t) => n + t.records.length, 0),
    blobCount: expected.blobs.length,
  };
}

// The library object as the migration pages find it on their global object.
export function createLibrary() {
  return Object.freeze({
    read,
    readSource,
    restore,
    exportChunks,
    exportManifest,
    loadManifest,
    verify,
    decode,
    requiredStores,
    chunkBytes,
  });
}
