// The host application's local data: the database "db" in the schema the migration carries,
// a minimal item model (id, title, kind, list, time stamps, attachments) kept in memory with
// a queue of pending writes, the flush that writes them, the account switch's stash-and-wipe,
// and the per-user caches.
import { OWNER, WIPE_PENDING, requiredStores } from '../migration/library.js';

export const DB_NAME = 'db';
export const DB_VERSION = 180;
export const INBOX_ID = 'inbox';
export const ACCOUNT_SWITCH_KEY = 'tamblor-local-tbthings:account-switch:v1';
// Keys that belong to one user's view of the data and are dropped when the user changes.
export const USER_CACHE_KEYS = [
  'tamblor-local-tbthings:sync-cursor:v1',
  'tamblor-local-tbthings:last-full-reconcile:v1',
  'tamblor-local-tbthings:pending-positions:v1',
  'tamblor-sidebar:active-list-id:v1',
  'tamblor-sidebar:lists-snapshot:v1',
  'tamblor-tray:selected-list:v1',
];
const WIPED_STORES = requiredStores.filter((s) => s !== 'localAccountSwitchStash');
const MAX_FLUSH_PASSES = 16;

const req = (r) =>
  new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });

const done = (tx) =>
  new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'));
    tx.onerror = () => {};
  });

export function openLocalDatabase(factory) {
  return new Promise((resolve, reject) => {
    const open = factory.open(DB_NAME, DB_VERSION);
    open.onupgradeneeded = () => {
      const db = open.result;
      for (const name of requiredStores) {
        if (db.objectStoreNames.contains(name)) continue;
        if (name === 'localThings') {
          const store = db.createObjectStore(name, { keyPath: 'id' });
          store.createIndex('byList', 'listId');
        } else {
          db.createObjectStore(name);
        }
      }
    };
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
    open.onblocked = () => {};
  });
}

const ITEM_KINDS = ['task', 'note', 'list'];

// deps: factory, storage (local storage), now(), onChange(). The store belongs to one owner.
export function createLocalStore({ factory, storage, now = Date.now, onChange = () => {} }) {
  let db = null;
  let hydrated = false;
  const rows = new Map();
  const pending = new Map(); // id -> row, or null for a deletion
  let chain = Promise.resolve();
  let flushTimer = null;

  const enqueue = (fn) => {
    const next = chain.then(fn, fn);
    chain = next.catch(() => {});
    return next;
  };

  async function database() {
    if (!db) db = await openLocalDatabase(factory);
    return db;
  }

  async function hydrate() {
    const d = await database();
    const tx = d.transaction(['localThings'], 'readonly');
    const all = await req(tx.objectStore('localThings').getAll());
    rows.clear();
    for (const row of all) if (row && typeof row.id === 'string') rows.set(row.id, row);
    hydrated = true;
    onChange();
  }

  function schedule() {
    if (flushTimer !== null) return;
    flushTimer = setTimeout(() => {
      flushTimer = null;
      store.flush();
    }, 250);
  }

  function write(row) {
    rows.set(row.id, row);
    pending.set(row.id, row);
    schedule();
    onChange(row);
    return row;
  }

  // Writes every pending change, repeating until a pass finds nothing new.
  async function flushOnce() {
    const d = await database();
    for (let pass = 0; pass < MAX_FLUSH_PASSES && pending.size > 0; pass++) {
      const batch = [...pending.entries()];
      const tx = d.transaction(['localThings'], 'readwrite');
      const s = tx.objectStore('localThings');
      for (const [id, row] of batch) {
        if (row === null) s.delete(id);
        else s.put(row);
      }
      await done(tx);
      for (const [id, row] of batch) if (pending.get(id) === row) pending.delete(id);
    }
    return pending.size === 0;
  }

  const store = {
    inboxId: INBOX_ID,
    get hydrated() {
      return hydrated;
    },
    owner: () => storage.getItem(OWNER),
    hydrate: () => enqueue(hydrate),
    rows,
    flush() {
      return enqueue(() => flushOnce()).catch(() => false);
    },
    // Settles when the writes queued so far have run.
    whenIdle: () => enqueue(() => {}),
    listThings: async () => [...rows.values()].filter((r) => r.kind === 'task' || r.kind === 'note'),
    listLists: async () => [...rows.values()].filter((r) => r.kind === 'list'),
    hasList: async (id) => id === INBOX_ID || (rows.get(id)?.kind === 'list' && !rows.get(id).archived),
    // Read again from the database (or the write not flushed yet), never from an event.
    async getThing(id) {
      if (pending.has(id)) return pending.get(id);
      const d = await database();
      const row = await req(d.transaction(['localThings'], 'readonly').objectStore('localThings').get(id));
      return row ?? null;
    },
    async createThing({ id, externalId, kind, title, listId = INBOX_ID, note = [], attachments = [], ownerId }) {
      if (typeof id !== 'string' || !ITEM_KINDS.includes(kind)) throw new Error('INVALID_INPUT');
      const at = now();
      return write({ id, externalId: externalId ?? id, kind, title, listId, note, attachments, ownerId: ownerId ?? store.owner(), createdAt: at, updatedAt: at });
    },
    async updateThing(id, patch) {
      const row = rows.get(id);
      if (!row) return null;
      return write({ ...row, ...patch, id, updatedAt: Math.max(now(), row.updatedAt + 1) });
    },
    async deleteThing(id) {
      rows.delete(id);
      pending.set(id, null);
      schedule();
      onChange();
    },
    async saveAttachment({ id, thingId, storageKey, source, mimeType, bytes, name }) {
      const d = await database();
      const tx = d.transaction(['localThingAttachmentBlobs'], 'readwrite');
      const record = { id, thingId, storageKey, source, mimeType, name: name ?? id, blob: new Blob([bytes], { type: mimeType }), createdAt: now() };
      tx.objectStore('localThingAttachmentBlobs').put(record, id);
      await done(tx);
      return { id, storageKey, mimeType, name: record.name };
    },
    async readAttachment(id) {
      const d = await database();
      return (await req(d.transaction(['localThingAttachmentBlobs'], 'readonly').objectStore('localThingAttachmentBlobs').get(id))) ?? null;
    },
    async deleteAttachment(id) {
      const d = await database();
      const tx = d.transaction(['localThingAttachmentBlobs'], 'readwrite');
      tx.objectStore('localThingAttachmentBlobs').delete(id);
      await done(tx);
    },

    // The account switch: the previous owner's rows go into the stash, every other store is
    // cleared, and the switch stays marked unfinished until the wipe has committed, so that an
    // interrupted switch is run again.
    async stashAndWipe(previousOwner, nextOwner, trigger) {
      storage.setItem(ACCOUNT_SWITCH_KEY, JSON.stringify({ from: previousOwner, to: nextOwner, trigger }));
      storage.setItem(WIPE_PENDING, '1');
      await enqueue(async () => {
        await flushOnce().catch(() => false);
        const d = await database();
        const tx = d.transaction(requiredStores, 'readwrite');
        const things = await req(tx.objectStore('localThings').getAll());
        if (previousOwner && things.length > 0) {
          tx.objectStore('localAccountSwitchStash').put({ ownerId: previousOwner, things, at: now() }, `${previousOwner}:${now()}`);
        }
        for (const name of WIPED_STORES) tx.objectStore(name).clear();
        await done(tx);
        rows.clear();
        pending.clear();
      });
      storage.removeItem(WIPE_PENDING);
      storage.removeItem(ACCOUNT_SWITCH_KEY);
      onChange();
    },

    // The reset of the login recovery: "committed" after a stash-and-wipe, "skipped" when the
    // data already belongs to the new owner.
    async resetFor(ownerId, { flushOnly = false } = {}) {
      await store.whenIdle();
      if (flushOnly) {
        if (!(await store.flush())) throw new Error('LOCAL_PERSIST_FAILED');
        return 'committed';
      }
      const unfinished = storage.getItem(ACCOUNT_SWITCH_KEY);
      if (unfinished !== null) {
        let from = null;
        try {
          from = JSON.parse(unfinished)?.from ?? null;
        } catch {
          from = null;
        }
        await store.stashAndWipe(from, ownerId, 'claim');
        return 'committed';
      }
      if (store.owner() === ownerId) {
        if (!(await store.flush())) throw new Error('LOCAL_PERSIST_FAILED');
        return 'skipped';
      }
      await store.stashAndWipe(store.owner(), ownerId, 'switch');
      return 'committed';
    },

    clearUserCaches() {
      for (const key of USER_CACHE_KEYS) storage.removeItem(key);
      onChange();
    },

    close() {
      if (flushTimer !== null) clearTimeout(flushTimer);
      flushTimer = null;
      db?.close();
      db = null;
    },
  };
  return store;
}
