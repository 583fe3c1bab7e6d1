// App Intents in the main window: the bridge takes the pending requests from the native queue
// and answers each once; the actions read and write the local data for the signed-in owner.
import { errorText, listenDesktop } from './desktop-host.js';

export const DATA_READY_TIMEOUT_MS = 15000;
export const DATA_READY_POLL_MS = 50;
export const NAVIGATION_TIMEOUT_MS = 5000;
export const NAVIGATION_POLL_MS = 30;
export const MAX_PHOTOS = 5;
export const MAX_PHOTO_BASE64 = 14680064;
export const MAX_PHOTO_BYTES = 10485760;

const ITEM_ID = /^[A-Za-z0-9_-]{1,128}$/;
export const isValidItemId = (id) => typeof id === 'string' && ITEM_ID.test(id);
// An item created for a request takes the request's UUID without dashes as its id.
const CREATED_ITEM_ID = /^[0-9a-f]{32}$/;

const errorResult = (code) => ({ status: 'error', data: null, error: { code, message: code } });
class IntentError extends Error {}
const refuse = (code) => new IntentError(code);

// A failed bridge call as telemetry reads it: the native error's code (its own `code`, or the
// upper-case word a native error text starts with) and its message.
const CODED_TEXT = /^([A-Z][A-Z0-9_]{2,})(?::|$)/;
export function bridgeFailure(step, error) {
  let message = errorText(error);
  if (!message) {
    try {
      message = JSON.stringify(error) ?? String(error);
    } catch {
      message = String(error);
    }
  }
  const code = typeof error?.code === 'string' && error.code ? error.code : (CODED_TEXT.exec(message)?.[1] ?? 'UNKNOWN');
  return { step, code, message };
}

const sleep = (timers, ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));

async function pollUntil(check, timeoutMs, pollMs, timers, now) {
  const end = now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (now() >= end) return false;
    await sleep(timers, pollMs);
  }
}

// ---- the bridge

// deps: bridge, invoke, identity() → {ownerId, authSessionId, pending}, isDataReady(ownerId),
// runAction(request, isCurrent) → result, telemetry(name, data), randomUUID, timers, now.
export function createAppIntentsBridge(deps) {
  // Arrows: WebKit refuses the window's timers called with another `this`.
  const timers = deps.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) };
  const now = deps.now ?? Date.now;
  const telemetry = deps.telemetry ?? (() => {});
  const start = deps.identity();
  const sessionId = (deps.randomUUID ?? (() => globalThis.crypto.randomUUID()))();
  const ownerId = start.ownerId ?? null;
  const executions = new Map();
  let mounted = false;
  let stop = null;

  const current = () => {
    const id = deps.identity();
    return mounted && !id.pending && (id.ownerId ?? null) === ownerId && id.authSessionId === start.authSessionId;
  };

  async function execute(request) {
    if (ownerId === null) return errorResult('LOGIN_REQUIRED');
    const ready = await pollUntil(() => current() && deps.isDataReady(ownerId), DATA_READY_TIMEOUT_MS, DATA_READY_POLL_MS, timers, now);
    if (!ready) return errorResult(current() ? 'DATA_NOT_READY' : 'SESSION_CHANGED');
    try {
      return await deps.runAction(request, current);
    } catch (error) {
      const code = error instanceof Error && error.message ? error.message : 'UNKNOWN';
      telemetry('desktop-app-intent.failed', { action: request.action, code });
      return errorResult(code);
    }
  }

  async function handle(list) {
    // The sign-in page's bridge only declares the page; the native side answers the requests.
    if (deps.executes === false || !Array.isArray(list)) return;
    for (const request of list) {
      if (!current()) return;
      if (!request || request.ownerId !== ownerId || request.sessionId !== sessionId) continue;
      let entry = executions.get(request.requestId);
      if (!entry) {
        entry = { result: execute(request), resolved: false };
        executions.set(request.requestId, entry);
      }
      const result = await entry.result;
      if (entry.resolved || !current()) continue;
      // A pull that finds the result already on its way waits for that send instead of
      // sending it again; a send that failed leaves the request to a later pull.
      if (!entry.sending) {
        entry.sending = Promise.resolve()
          .then(() => deps.invoke('desktop_intents_resolve', { requestId: request.requestId, ownerId, sessionId, result }))
          .then(
            () => {
              entry.resolved = true;
            },
            (error) => telemetry('desktop-app-intent.bridge-failed', bridgeFailure('resolve', error)),
          )
          .then(() => {
            entry.sending = null;
          });
      }
      await entry.sending;
    }
  }

  const pull = async (command) => {
    try {
      await handle(await deps.invoke(command, { ownerId, sessionId }));
    } catch (error) {
      telemetry('desktop-app-intent.bridge-failed', bridgeFailure(command, error));
    }
  };

  return {
    sessionId,
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(deps.bridge, 'tamblor:app-intent-pending', () => pull('desktop_intents_pull'), {
          isCurrent: () => mounted,
        });
      } catch (error) {
        telemetry('desktop-app-intent.bridge-failed', bridgeFailure('listen', error));
        return;
      }
      if (mounted) await pull('desktop_intents_ready');
    },
    unmount() {
      if (!mounted) return;
      mounted = false;
      stop?.();
      Promise.resolve()
        .then(() => deps.invoke('desktop_intents_unready', { sessionId }))
        .catch((error) => telemetry('desktop-app-intent.bridge-failed', bridgeFailure('unready', error)));
    },
  };
}

// The bridge of the sign-in page: ready and pull with no owner, never executing anything.
export function createAppIntentsLoginBridge(deps) {
  return createAppIntentsBridge({ ...deps, identity: () => ({ ownerId: null, authSessionId: null, pending: false }), isDataReady: () => false, runAction: null, executes: false });
}

// ---- the actions

const URL_NAMESPACE = '6ba7b811-9dad-11d1-80b4-00c04fd430c8';

// A name-based UUID (version 5) in the URL namespace, without dashes.
export async function uuidV5Hex(name, namespace = URL_NAMESPACE) {
  const ns = Uint8Array.from(namespace.replace(/-/g, '').match(/../g).map((h) => parseInt(h, 16)));
  const bytes = new TextEncoder().encode(name);
  const input = new Uint8Array(ns.length + bytes.length);
  input.set(ns);
  input.set(bytes, ns.length);
  const hash = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-1', input)).slice(0, 16);
  hash[6] = (hash[6] & 0x0f) | 0x50;
  hash[8] = (hash[8] & 0x3f) | 0x80;
  return [...hash].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function decodeBase64(text) {
  try {
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

const PNG = [137, 80, 78, 71];
const JPEG = [255, 216, 255];
const startsWith = (bytes, sig) => sig.every((b, i) => bytes[i] === b);

// The photo's bytes when it passes every check, else null.
export async function checkPhoto(photo, decodeImage) {
  if (!photo || (photo.mimeType !== 'image/jpeg' && photo.mimeType !== 'image/png')) return null;
  if (typeof photo.dataBase64 !== 'string' || photo.dataBase64.length > MAX_PHOTO_BASE64) return null;
  const bytes = decodeBase64(photo.dataBase64);
  if (!bytes || bytes.length < 1 || bytes.length > MAX_PHOTO_BYTES) return null;
  if (!startsWith(bytes, photo.mimeType === 'image/png' ? PNG : JPEG)) return null;
  try {
    if ((await decodeImage(new Blob([bytes], { type: photo.mimeType }))) === false) return null;
  } catch {
    return null;
  }
  return bytes;
}

function entitiesFrom(candidates, payload, kind) {
  let chosen;
  if (Array.isArray(payload?.ids)) {
    const ids = new Set(payload.ids);
    chosen = candidates.filter((c) => ids.has(c.id)).slice(0, 100);
  } else if (typeof payload?.query === 'string' && payload.query !== '') {
    const q = payload.query.toLowerCase();
    chosen = candidates.filter((c) => String(c.title).toLowerCase().includes(q)).slice(0, 50);
  } else {
    chosen = candidates.slice(0, 50);
  }
  return chosen.map((c) => (kind ? { id: c.id, title: c.title, kind: c.kind, ownerId: c.ownerId } : { id: c.id, title: c.title, ownerId: c.ownerId }));
}

const isNativeItem = (t) => t && (t.kind === 'task' || t.kind === 'note') && !t.deleted && !t.purged;

// deps: data (the local item model), invoke, navigate(path), currentPath(), openThing(id) →
// true when the editor shows it, inboxTitle(), decodeImage(blob), timers, now.
export function createIntentActions(deps) {
  // Arrows: WebKit refuses the window's timers called with another `this`.
  const timers = deps.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) };
  const now = deps.now ?? Date.now;
  const decodeImage = deps.decodeImage ?? (async () => true);

  return async function runAction(request, isCurrent) {
    const { requestId, action, payload = {}, ownerId, sessionId } = request;
    const currentNow = () =>
      isCurrent() &&
      (payload.expectedOwnerId === undefined || payload.expectedOwnerId === ownerId) &&
      (payload.expectedSessionId === undefined || payload.expectedSessionId === sessionId);
    const check = () => {
      if (!currentNow()) throw refuse('SESSION_CHANGED');
    };
    const authorize = async () => {
      check();
      await deps.invoke('desktop_intents_validate', { requestId, ownerId, sessionId });
      check();
    };
    const { data } = deps;
    check();

    switch (action) {
      case 'query_lists': {
        const lists = await data.listLists();
        check();
        const candidates = [{ id: data.inboxId, title: deps.inboxTitle(), ownerId }].concat(
          lists.filter((l) => l.ownerId === ownerId && !l.readOnly && !l.smart && !l.archived && !l.completed && l.id !== data.inboxId),
        );
        return { status: 'success', data: { ownerId, entities: entitiesFrom(candidates.map((c) => ({ ...c, ownerId })), payload, false) } };
      }
      case 'query_things': {
        const things = (await data.listThings()).filter((t) => t.ownerId === ownerId && isNativeItem(t));
        check();
        return { status: 'success', data: { ownerId, entities: entitiesFrom(things, payload, true) } };
      }
      case 'open_today': {
        await authorize();
        deps.navigate('/today');
        const reached = await pollUntil(() => deps.currentPath() === '/today', NAVIGATION_TIMEOUT_MS, NAVIGATION_POLL_MS, timers, now);
        check();
        return reached ? { status: 'success', data: { ownerId } } : errorResult('NAVIGATION_FAILED');
      }
      case 'open_thing': {
        if (!isValidItemId(payload.thingId)) return errorResult('INVALID_ITEM');
        const thing = await data.getThing(payload.thingId);
        check();
        if (!thing || thing.ownerId !== ownerId || !isNativeItem(thing)) return errorResult('ITEM_UNAVAILABLE');
        await authorize();
        const shown = await deps.openThing(thing.id);
        check();
        return shown ? { status: 'success', data: { id: thing.id, title: thing.title, kind: thing.kind, ownerId } } : errorResult('NAVIGATION_FAILED');
      }
      case 'create_thing':
        return createThing();
      default:
        return errorResult('UNSUPPORTED_ACTION');
    }

    async function createThing() {
      const id = String(requestId ?? '').replace(/-/g, '').toLowerCase();
      const title = typeof payload.title === 'string' ? payload.title.trim() : '';
      const photos = payload.photos === undefined ? [] : payload.photos;
      if (!CREATED_ITEM_ID.test(id) || title === '' || (payload.kind !== 'task' && payload.kind !== 'note') || !Array.isArray(photos) || photos.length > MAX_PHOTOS) {
        return errorResult('INVALID_INPUT');
      }
      const photoIds = await Promise.all(photos.map((_, i) => uuidV5Hex(`${requestId}:${i}`)));
      const existing = await data.getThing(id);
      check();
      if (existing) {
        if (existing.ownerId !== ownerId || !isNativeItem(existing)) return errorResult('ITEM_UNAVAILABLE');
        const persisted = (await data.flush()) !== false;
        check();
        const saved = photoIds.filter((p) => (existing.attachments ?? []).some((a) => a.id === p)).length;
        return answer(existing, saved, photos.length - saved, persisted);
      }
      const listId = payload.listId ?? data.inboxId;
      if (!(await data.hasList(listId))) return errorResult('LIST_UNAVAILABLE');
      check();
      const checked = [];
      for (const photo of photos) {
        const bytes = await checkPhoto(photo, decodeImage);
        if (bytes === null) return errorResult('INVALID_PHOTO');
        checked.push(bytes);
      }
      check();
      const attachments = [];
      let failed = 0;
      for (let i = 0; i < photos.length; i++) {
        const bytes = checked[i];
        await authorize();
        try {
          const attachment = await data.saveAttachment({
            id: photoIds[i],
            thingId: id,
            storageKey: `thing-attachment://${id}/${photoIds[i]}`,
            source: 'local-upload',
            mimeType: photos[i].mimeType,
            bytes,
          });
          attachments.push(attachment);
        } catch {
          failed += 1;
        }
      }
      const body = typeof payload.body === 'string' && payload.body !== '' ? payload.body.split(/\r?\n/) : [];
      const note = body.map((text) => ({ type: 'paragraph', text })).concat(attachments.map((a) => ({ type: 'image', attachmentId: a.id })));
      let created = null;
      try {
        await authorize();
        if (!(await data.hasList(listId))) return errorResult('LIST_UNAVAILABLE');
        created = await data.createThing({ id, externalId: id, kind: payload.kind, title, listId, note, attachments, ownerId });
      } finally {
        if (!created) for (const a of attachments) await data.deleteAttachment(a.id).catch(() => {});
      }
      if (!created) return errorResult('CREATE_REVERTED');
      const persisted = (await data.flush()) !== false && (await data.getThing(id)) !== null;
      return answer(created, attachments.length, failed, persisted);
    }

    function answer(thing, photosSaved, photosFailed, persisted) {
      const result = {
        status: !persisted ? 'error' : photosFailed > 0 ? 'partial' : 'success',
        data: { id: thing.id, title: thing.title, kind: thing.kind, ownerId, photosSaved, photosFailed, persistence: persisted ? 'persisted' : 'unknown' },
      };
      if (!persisted) result.error = { code: 'PERSISTENCE_UNKNOWN', message: 'PERSISTENCE_UNKNOWN' };
      return result;
    }
  };
}

export { IntentError };
