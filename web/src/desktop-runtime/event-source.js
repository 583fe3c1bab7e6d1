// The sync push channel in the local bundle: an object that behaves like a browser event
// source, fed by `desktop_sync_subscribe` through a page channel. It belongs to the runtime as
// it was at its creation and gives up for good when the owner, the generation or the session
// changes for the worse.
import { errorText, pageBridge } from '../desktop-host.js';
import { getInstalledRuntime } from './registry.js';

export const SYNC_PATH = '/api/sync/events';
export const DEFAULT_RECONNECT_MS = 3000;

const DISPATCHED = new Set(['ping', 'changed', 'capacity', 'reconnect']);
// Codes after which the session is re-verified and the subscription comes back by itself.
const IDENTITY_CODES = new Set(['DESKTOP_REMOTE_AUTH_REQUIRED', 'DESKTOP_ATTACHMENT_IDENTITY_CHANGED', 'DESKTOP_AUTH_CHANGED_DURING_REQUEST']);
const TRANSIENT_CODES = new Set(['DESKTOP_NETWORK_FAILED', 'DESKTOP_SYNC_UNAVAILABLE']);
const REJECTING_CODES = new Set(['DESKTOP_REMOTE_AUTH_REJECTED', 'DESKTOP_OWNER_MISMATCH']);

export class DesktopEventSource {
  #state;
  #invoke;
  #Channel;
  #timers;
  #randomUUID;
  #start;
  #listeners = new Map();
  #subscriptionId = null;
  #attempt = 0;
  #terminal = false;
  #closed = false;
  #timer = null;
  #unfollow;

  constructor(runtime, { Channel, setTimeout: st, clearTimeout: ct, randomUUID } = {}) {
    this.readyState = 0;
    this.reconnectDelay = DEFAULT_RECONNECT_MS;
    this.#state = runtime.state;
    this.#invoke = runtime.invoke;
    this.#Channel = Channel;
    this.#timers = { set: st ?? ((fn, ms) => setTimeout(fn, ms)), clear: ct ?? ((t) => clearTimeout(t)) };
    this.#randomUUID = randomUUID ?? (() => globalThis.crypto.randomUUID());
    this.#start = this.#state.getSnapshot();
    this.#unfollow = this.#state.subscribe(() => this.#follow());
    this.#follow();
  }

  get subscriptionId() {
    return this.#subscriptionId;
  }

  addEventListener(name, listener) {
    if (typeof listener !== 'function') return;
    if (!this.#listeners.has(name)) this.#listeners.set(name, new Set());
    this.#listeners.get(name).add(listener);
  }

  removeEventListener(name, listener) {
    this.#listeners.get(name)?.delete(listener);
  }

  close() {
    this.#closed = true;
    this.readyState = 2;
    this.#drop();
    this.#stopFollowing();
    this.#listeners.clear();
  }

  #dispatch(name, data) {
    const event = { type: name, data };
    for (const listener of [...(this.#listeners.get(name) ?? [])]) {
      try {
        listener(event);
      } catch (error) {
        console.error(error);
      }
    }
  }

  #unchanged(s = this.#state.getSnapshot()) {
    return !s.disposed && s.ownerId === this.#start.ownerId && s.generation === this.#start.generation;
  }

  #stopFollowing() {
    this.#unfollow?.();
    this.#unfollow = null;
  }

  #follow() {
    if (this.#closed || this.#terminal) return;
    const s = this.#state.getSnapshot();
    if (!this.#unchanged(s) || s.remoteAuth === 'signed-out' || s.remoteAuth === 'rejected') {
      this.#terminal = true;
      this.#drop();
      this.readyState = 2;
      this.#stopFollowing();
      this.#dispatch('error');
      return;
    }
    if (s.remoteAuth !== 'verified') {
      this.#drop();
      this.readyState = 0;
      return;
    }
    if (this.#timer === null) this.#subscribe();
  }

  #subscribe() {
    const s = this.#state.getSnapshot();
    if (this.#closed || this.#terminal || this.#subscriptionId !== null || !this.#unchanged(s) || s.remoteAuth !== 'verified') return;
    const attempt = ++this.#attempt;
    const subscriptionId = this.#randomUUID();
    this.#subscriptionId = subscriptionId;
    this.readyState = 0;
    const channel = new this.#Channel((message) => this.#message(attempt, message));
    let call;
    try {
      call = Promise.resolve(this.#invoke('desktop_sync_subscribe', { generation: this.#start.generation, subscriptionId, channel }));
    } catch (error) {
      call = Promise.reject(error);
    }
    call.catch((error) => {
      if (attempt !== this.#attempt) return;
      const code = errorText(error) || 'DESKTOP_NETWORK_FAILED';
      this.#error({ code, closed: !TRANSIENT_CODES.has(code) });
    });
  }

  #message(attempt, message) {
    if (attempt !== this.#attempt || this.#closed || !this.#unchanged()) return;
    if (message === null || typeof message !== 'object') return;
    switch (message.event) {
      case 'retry': {
        const ms = message.retryMs;
        if (Number.isSafeInteger(ms) && ms >= 1000 && ms <= 600000) this.reconnectDelay = ms;
        return;
      }
      case 'error':
        this.#error({ code: typeof message.code === 'string' ? message.code : '', closed: message.closed === true });
        return;
      case 'open':
        this.readyState = 1;
        this.#dispatch('open');
        return;
      default:
        if (DISPATCHED.has(message.event)) this.#dispatch(message.event, message.data);
    }
  }

  #error({ code, closed }) {
    this.#drop();
    if (IDENTITY_CODES.has(code)) {
      this.readyState = 0;
      this.#state.setRemoteAuth('unavailable');
      this.#dispatch('error');
      return;
    }
    if (closed || REJECTING_CODES.has(code)) {
      this.#terminal = true;
      this.readyState = 2;
      this.#stopFollowing();
    } else {
      this.readyState = 0;
    }
    this.#dispatch('error');
    if (REJECTING_CODES.has(code)) this.#state.setRemoteAuth('rejected');
    if (!this.#terminal && !this.#closed && this.#state.getSnapshot().remoteAuth === 'verified') {
      this.#timer = this.#timers.set(() => {
        this.#timer = null;
        this.#subscribe();
      }, this.reconnectDelay);
    }
  }

  #drop() {
    this.#attempt += 1;
    if (this.#timer !== null) {
      this.#timers.clear(this.#timer);
      this.#timer = null;
    }
    const subscriptionId = this.#subscriptionId;
    if (subscriptionId === null) return;
    this.#subscriptionId = null;
    Promise.resolve()
      .then(() => this.#invoke('desktop_sync_unsubscribe', { generation: this.#start.generation, subscriptionId }))
      .catch(() => {});
  }
}

// A DesktopEventSource for the sync URL while a runtime is installed; a browser event source
// otherwise.
export function createEventSource(url, options = {}) {
  const runtime = options.runtime !== undefined ? options.runtime : getInstalledRuntime();
  if (!runtime) {
    const EventSourceImpl = options.EventSource ?? globalThis.EventSource;
    return new EventSourceImpl(url);
  }
  const text = url instanceof URL ? url.href : String(url);
  const apiUrl = new URL(SYNC_PATH, runtime.state.getSnapshot().apiOrigin).href;
  if (text !== SYNC_PATH && text !== apiUrl) throw new Error('DESKTOP_SYNC_PATH_DENIED');
  const Channel = options.Channel ?? pageBridge(options.window ?? globalThis)?.Channel;
  if (typeof Channel !== 'function') throw new Error('DESKTOP_RUNTIME_NOT_AVAILABLE');
  return new DesktopEventSource(runtime, { ...options, Channel });
}
