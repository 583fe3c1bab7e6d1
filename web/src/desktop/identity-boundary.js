// The identity boundary of every business window: on a revocation (the event, a locked
// identity found at start, or the runtime signing out) the page becomes inert, its local state
// is flushed, and the locked landing page replaces it; the landing page acknowledges the flush
// epoch that the native side asks for.
import { listenDesktop } from '../desktop-host.js';

// deps: bridge, invoke, state (the runtime state, or null), flush() → true on success,
// onView({phase: "normal" | "saving" | "save-failed" | "locked"}), log.
export function createIdentityBoundary(deps) {
  const log = deps.log ?? console;
  let phase = 'normal';
  let saving = false;
  let mounted = false;
  let stop = null;
  let unsubscribe = null;

  const show = (next) => {
    phase = next;
    deps.onView?.({ phase });
  };

  async function save() {
    if (saving || phase === 'locked' || !mounted) return;
    saving = true;
    show('saving');
    let ok = false;
    try {
      ok = (await deps.flush()) !== false;
    } catch {
      ok = false;
    }
    saving = false;
    if (!mounted) return;
    show(ok ? 'locked' : 'save-failed');
  }

  function revoked() {
    deps.state?.setRemoteAuth('signed-out');
    save();
  }

  return {
    get phase() {
      return phase;
    },
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(deps.bridge, 'desktop:identity-revoked', () => revoked(), { isCurrent: () => mounted });
      } catch {
        log.error('[desktop-entry] identity listener unavailable');
      }
      if (deps.state) {
        const follow = (s) => {
          if (s.disposed || s.remoteAuth === 'signed-out') save();
        };
        unsubscribe = deps.state.subscribe(follow);
        follow(deps.state.getSnapshot());
      }
      if (!mounted) return;
      try {
        const status = await deps.invoke('desktop_identity_status', {});
        if (status?.locked === true) revoked();
      } catch {
        if (phase === 'normal') show('save-failed');
      }
    },
    retrySave: () => save(),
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
  let running = null;
  let again = false;
  let mounted = false;
  let stop = null;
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

  async function loop() {
    do {
      again = false;
      try {
        await acknowledgeOnce();
        if (error === 'saveFailed') show(null);
      } catch {
        show('saveFailed');
      }
    } while (again && mounted);
  }

  function acknowledge() {
    if (!mounted) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = loop().finally(() => {
      running = null;
    });
    return running;
  }

  return {
    get error() {
      return error;
    },
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(deps.bridge, 'desktop:identity-revoked', () => acknowledge(), { isCurrent: () => mounted });
      } catch {
        show('saveStateFailed');
        return;
      }
      await acknowledge();
    },
    retry: () => acknowledge(),
    async openLogin() {
      try {
        await deps.invoke('desktop_open_login', {});
        if (error === 'loginOpenFailed') show(null);
      } catch {
        show('loginOpenFailed');
      }
    },
    unmount() {
      mounted = false;
      stop?.();
    },
  };
}
