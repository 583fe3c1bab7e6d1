// One run of the login recovery: takes over a confirmed login in the main window. Either the
// hand-over is locked first (a new owner, or no runtime to reuse), or the local data is reset
// for the new owner, the owner is saved and the hand-over committed.
import { OWNER_KEY } from './bootstrap.js';

export const FRESH_ENVIRONMENT_KEY = 'tamblor-entry:fresh-environment';
export const RESET_CONFIRM_MS = 3000;

// FNV-1a, 32 bits, over the UTF-16 code units, as eight lowercase hex digits.
export function fnv1a32(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

function withDeadline(promise, ms, timers) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => timers.clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = timers.setTimeout(() => reject(new Error('DESKTOP_LOCAL_RESET_UNCONFIRMED')), ms);
    }),
  ]);
}

// deps: invoke, storage (local), sessionStorage, reusableRuntime() → boolean,
// resetLocalData(ownerId) → "committed" | "skipped" (the data layer's flush, account-switch
// replay and stash-and-wipe), clearUserCaches(ownerId), committedAttempts (a Set kept across
// runs), now(), setTimeout/clearTimeout, log.
export async function runLoginRecoveryOnce(deps) {
  const { invoke, storage } = deps;
  // The window's own timers are called through arrows: WebKit refuses them with another `this`.
  const timers = {
    setTimeout: deps.setTimeout ?? ((fn, ms) => setTimeout(fn, ms)),
    clearTimeout: deps.clearTimeout ?? ((t) => clearTimeout(t)),
  };
  const log = deps.log ?? console;
  const pending = await invoke('desktop_login_pending', {});
  if (pending === null || pending === undefined) return 'idle';
  const { attemptId, ownerId, reload } = pending;

  if (reload !== true && (!deps.reusableRuntime() || storage.getItem(OWNER_KEY) !== ownerId)) {
    await invoke('desktop_login_lock', { attemptId });
    return 'locked';
  }

  let outcome;
  try {
    if (deps.committedAttempts.has(attemptId)) {
      // This attempt's reset already committed; a retry after a failed commit must not
      // downgrade it to "skipped", which the native side would refuse for good.
      await withDeadline(deps.resetLocalData(ownerId, { flushOnly: true }), RESET_CONFIRM_MS, timers);
      outcome = 'committed';
    } else {
      outcome = await withDeadline(deps.resetLocalData(ownerId), RESET_CONFIRM_MS, timers);
    }
    if (outcome !== 'committed' && outcome !== 'skipped') throw new Error('DESKTOP_LOCAL_RESET_UNCONFIRMED');
    if (outcome === 'committed') deps.committedAttempts.add(attemptId);
  } catch (error) {
    if (reload === true) {
      try {
        await invoke('desktop_login_cancel', { attemptId });
      } catch {
        log.error('[desktop-login] Remote cancellation failed; local identity remains locked');
      }
    }
    throw error instanceof Error ? error : new Error('DESKTOP_LOCAL_RESET_UNCONFIRMED');
  }

  const again = await invoke('desktop_login_pending', {});
  if (!again || again.attemptId !== attemptId || again.ownerId !== ownerId) throw new Error('DESKTOP_LOGIN_STALE');

  storage.setItem(OWNER_KEY, ownerId);
  await deps.clearUserCaches?.(ownerId);
  if (outcome === 'committed') {
    deps.sessionStorage?.setItem(FRESH_ENVIRONMENT_KEY, JSON.stringify({ owner: fnv1a32(ownerId), at: (deps.now ?? Date.now)() }));
  }
  await invoke('desktop_login_commit', { attemptId, outcome });
  deps.committedAttempts.delete(attemptId);
  return outcome;
}

// Reads the fresh-environment hint once: valid for 60 s and only for the same owner.
export function takeFreshEnvironmentHint(sessionStorage, ownerId, now = Date.now()) {
  const raw = sessionStorage.getItem(FRESH_ENVIRONMENT_KEY);
  if (raw === null) return false;
  sessionStorage.removeItem(FRESH_ENVIRONMENT_KEY);
  try {
    const hint = JSON.parse(raw);
    return hint?.owner === fnv1a32(ownerId) && typeof hint.at === 'number' && now - hint.at >= 0 && now - hint.at <= 60000;
  } catch {
    return false;
  }
}
