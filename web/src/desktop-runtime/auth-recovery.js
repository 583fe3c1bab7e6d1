// Session recovery: while the page cannot tell whether the service still accepts its
// session, it asks again, at growing intervals, through the session store's refetch (which
// sends get-session through the desktop fetch and so decides "verified" or "rejected").
import { getDesktopSessionStore } from '../desktop-client.js';

export const RECHECK_DELAYS_MS = [1000, 4000, 15000, 60000];

const recoveries = new WeakMap();

// options: getSessionStore, setTimeout/clearTimeout, window (online/offline events and
// navigator.onLine).
export function startAuthRecovery(state, options = {}) {
  const getStore = options.getSessionStore ?? getDesktopSessionStore;
  const setTimer = options.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimeout ?? ((t) => clearTimeout(t));
  const win = options.window ?? (typeof window !== 'undefined' ? window : null);
  const start = state.getSnapshot();
  let stopped = false;
  let timer = null;
  let failures = 0;
  let running = null;

  function browserOffline() {
    return win?.navigator?.onLine === false;
  }

  function status(ownerId = start.ownerId) {
    const s = state.getSnapshot();
    if (
      stopped ||
      s.disposed ||
      s.remoteAuth === 'signed-out' ||
      s.ownerId !== start.ownerId ||
      s.generation !== start.generation ||
      ownerId !== start.ownerId
    ) {
      return 'superseded';
    }
    if (s.appOffline) return 'offline';
    if (s.remoteAuth === 'verified' || s.remoteAuth === 'rejected') return s.remoteAuth;
    if (browserOffline()) return 'offline';
    return 'unavailable';
  }

  function cancelTimer() {
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function plan() {
    if (status() !== 'unavailable') {
      cancelTimer();
      return;
    }
    if (timer !== null || running) return;
    const delay = RECHECK_DELAYS_MS[Math.min(failures, RECHECK_DELAYS_MS.length - 1)];
    timer = setTimer(() => {
      timer = null;
      check();
    }, delay);
  }

  function check() {
    if (running) return running;
    if (stopped) return Promise.resolve();
    cancelTimer();
    running = (async () => {
      await null; // `running` is set before the refetch can change the state
      try {
        const store = getStore();
        if (!store) throw new Error('DESKTOP_SESSION_STORE_UNAVAILABLE');
        await store.refetch();
      } catch {
        // the outcome is read from the state, not from the refetch
      }
    })().finally(() => {
      running = null;
      if (status() === 'unavailable') failures += 1;
      else failures = 0;
      plan();
    });
    return running;
  }

  let last = start.remoteAuth;
  const unsubscribe = state.subscribe((s) => {
    if (s.remoteAuth !== last && (s.remoteAuth === 'verified' || s.remoteAuth === 'rejected')) failures = 0;
    last = s.remoteAuth;
    plan();
  });
  const online = () => {
    cancelTimer();
    check();
  };
  const offline = () => cancelTimer();
  win?.addEventListener?.('online', online);
  win?.addEventListener?.('offline', offline);

  const recovery = {
    status,
    check,
    stop() {
      stopped = true;
      cancelTimer();
      unsubscribe();
      win?.removeEventListener?.('online', online);
      win?.removeEventListener?.('offline', offline);
      if (recoveries.get(state) === recovery) recoveries.delete(state);
    },
  };
  recoveries.set(state, recovery);
  plan();
  return recovery;
}

// Waits for the session to be checked and answers "verified", "rejected", "offline",
// "unavailable" or "superseded".
export async function ensureRemoteAuth(state, ownerId) {
  const recovery = state ? recoveries.get(state) : undefined;
  if (!recovery) return 'superseded';
  if (recovery.status(ownerId) === 'unavailable') await recovery.check();
  return recovery.status(ownerId);
}
