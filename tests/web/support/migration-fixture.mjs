// Fixtures of the migration tests: a web storage over a Map, a source database of the
// required schema, and a native staging area that keeps what the source sends and serves it
// back to the target as the native read commands do.
import { IDBFactory } from 'fake-indexeddb';
import { requiredStores } from '../../../web/src/migration/library.js';

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
  entries() {
    return Object.fromEntries(this.map);
  }
}

const req = (r) =>
  new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });

// Opens "db" at `version`, creating the required stores (and `extra`) on first open. Stores
// named in `autoIncrement` get a key generator; "localThings" has an in-line key and indexes.
export async function createDatabase(factory, { version = 180, skip = [], autoIncrement = ['messages', 'events'] } = {}) {
  const open = factory.open('db', version);
  open.onupgradeneeded = () => {
    const db = open.result;
    for (const name of requiredStores) {
      if (skip.includes(name)) continue;
      if (name === 'localThings') {
        const store = db.createObjectStore(name, { keyPath: 'id' });
        store.createIndex('byList', 'listId');
        store.createIndex('byTags', 'tags', { multiEntry: true });
        store.createIndex('byExternal', ['ownerId', 'externalId'], { unique: true });
      } else if (name === 'events') {
        db.createObjectStore(name, { keyPath: 'meta.seq', autoIncrement: true });
      } else {
        db.createObjectStore(name, { autoIncrement: autoIncrement.includes(name) });
      }
    }
  };
  return req(open);
}

export async function put(db, store, value, key) {
  const tx = db.transaction([store], 'readwrite');
  const r = key === undefined ? tx.objectStore(store).put(value) : tx.objectStore(store).put(value, key);
  const result = await req(r);
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onabort = () => reject(tx.error);
  });
  return result;
}

export async function remove(db, store, key) {
  const tx = db.transaction([store], 'readwrite');
  tx.objectStore(store).delete(key);
  await new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onabort = () => reject(tx.error);
  });
}

export async function getAll(factory, store) {
  const db = await req(factory.open('db'));
  try {
    return await req(db.transaction([store]).objectStore(store).getAll());
  } finally {
    db.close();
  }
}

// What a fresh store hands out next: added and read back in a committed transaction.
export async function addAndReadKey(factory, store, value = {}) {
  const db = await req(factory.open('db'));
  try {
    return await put(db, store, value);
  } finally {
    db.close();
  }
}

// The native staging area: blob files and the manifest as the source appended them.
export class Staging {
  constructor() {
    this.files = new Map();
    this.manifest = [];
    this.sent = [];
  }
  sendChunk = async ({ fileId, offset, bytes, sha256 }) => {
    this.sent.push({ fileId, offset, size: bytes.length, sha256 });
    const file = this.files.get(fileId) ?? [];
    if (offset !== file.length) throw 'MIGRATION_CHUNK_GAP';
    for (const b of bytes) file.push(b);
    this.files.set(fileId, file);
  };
  sendManifest = async ({ offset, bytes }) => {
    if (offset !== this.manifest.length) throw 'MIGRATION_CHUNK_GAP';
    for (const b of bytes) this.manifest.push(b);
  };
  readManifestChunk = (offset, length) => this.manifest.slice(offset, offset + length);
  readChunk = (fileId, offset, length) => (this.files.get(fileId) ?? []).slice(offset, offset + length);
}

export const newFactory = () => new IDBFactory();
