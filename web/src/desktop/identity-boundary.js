// The identity boundary of every business window. A revocation event (or a locked identity
// found at start) flushes the page's local state under an inert overlay, and then locks the
// page only when the native identity status says locked: events can come from any page, so
// the event alone decides nothing. A runtime that signed out itself locks after its flush.
import { listenDesktop } from '../desktop-host.js';
import { createListenedRun } from './listened-run.js';

// deps: bridge, invoke, state (the runtime state, or null), flush() → true on success,
// onView({phase: "normal" | "saving" | "save-failed" | "locked"}), log.
export function createIdentityBoundary(deps) {
  const log = deps.log ?? console;
  let phase = 'normal';
  let running = null;
  let again = null;
  let mounted = false;
  let stop = null;
  let unsubscribe = null;

  const show = (next) => {
    phase = next;
    deps.onView?.({ phase });
  };

  async function saveOnce(confirm) {
    show('saving');
    let ok = false;
    try {
      ok = (await deps.flush()) !== false;
    } catch {
      ok = false;
    }
    if (!ok) return 'save-failed';
    if (!confirm) return 'locked';
    const status = await deps.invoke('desktop_identity_status', {});
    return status?.locked === true ? 'locked' : 'normal';
  }

  // One save at a time; a request during a save runs once more after it (a confirmation
  // request wins over a plain one only if no plain one, which locks anyway, is waiting).
  function save(confirm) {
    if (phase === 'locked' || !mounted) return Promise.resolve();
    if (running) {
      again = again === false ? false : confirm;
      return running;
    }
    running = (async () => {
      let next = confirm;
      while (next !== null && mounted && phase !== 'locked') {
        again = null;
        let outcome;
        try {
          outcome = await saveOnce(next);
        } catch {
          outcome = 'save-failed';
        }
        if (!mounted) return;
        if (outcome === 'locked') deps.state?.setRemoteAuth('signed-out');
        show(outcome);
        next = again;
      }
    })().finally(() => {
      running = null;
    });
    return running;
  }

  return {
    get phase() {
      return phase;
    },
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(deps.bridge, 'desktop:identity-revoked', () => save(true), { isCurrent: () => mounted });
      } catch {
        log.error('[desktop-entry] identity listener unavailable');
      }
      if (!mounted) return;
      if (deps.state) {
        const follow = (s) => {
          if (s.disposed || s.remoteAuth === 'signed-out') save(false);
        };
        unsubscribe = deps.state.subscribe(follow);
        follow(deps.state.getSnapshot());
      }
      try {
        const status = await deps.invoke('desktop_identity_status', {});
        if (status?.locked === true) await save(true);
      } catch {
        if (phase === 'normal') show('save-failed');
      }
    },
    retrySave: () => save(true),
    unmount() {
      mounted = false;
      stop?.();
      unsubscribe?.();
    },
  };
}

// The locked landing page's acknowledgement: every revocation ends in a fresh one, made after
// a successful flush and naming the epoch that desktop_identity_status reports now. One runs at
// a time, so an older attempt's late failure cannot overwrite a later success.
// deps: bridge, invoke, flush(), onView({error: null | "saveFailed" | "saveStateFailed" |
// "loginOpenFailed"}).
export function createLockedLanding(deps) {
  let error = null;
  const show = (next) => {
    error = next;
    deps.onView?.({ error });
  };

  async function acknowledgeOnce() {
    const status = await deps.invoke('desktop_identity_status', {});
    if (status?.locked !== true) return;
    let flushed = false;
    try {
      flushed = (await deps.flush()) !== false;
    } catch {
      flushed = false;
    }
    if (!flushed) throw new Error('LOCAL_PERSIST_FAILED');
    await deps.invoke('desktop_local_identity_flushed', { epoch: status.epoch });
  }

  const run = createListenedRun({
    bridge: deps.bridge,
    event: 'desktop:identity-revoked',
    async runOnce() {
      try {
        await acknowledgeOnce();
        if (error === 'saveFailed') show(null);
      } catch {
        show('saveFailed');
      }
    },
    onListenFailed: () => show('saveStateFailed'),
  });

  return {
    get error() {
      return error;
    },
    mount: () => run.mount(),
    retry: () => run.request(),
    async openLogin() {
      try {
        await deps.invoke('desktop_open_login', {});
        if (error === 'loginOpenFailed') show(null);
      } catch {
        show('loginOpenFailed');
      }
    },
    unmount: () => run.unmount(),
  };
}
