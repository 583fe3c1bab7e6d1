// The login recovery of the main window: runs once when its listener is in place and again on
// every "desktop:login-preparation". Runs never overlap; a request during a run makes it
// repeat when it ends.
import { listenDesktop } from '../desktop-host.js';
import { runLoginRecoveryOnce } from './login-recovery-core.js';

// deps: bridge, the deps of runLoginRecoveryOnce, onView({failed}) for the alert.
export function createLoginRecovery(deps) {
  const log = deps.log ?? console;
  const committedAttempts = deps.committedAttempts ?? new Set();
  let running = null;
  let again = false;
  let mounted = false;
  let stop = null;

  async function loop() {
    do {
      again = false;
      try {
        await runLoginRecoveryOnce({ ...deps, committedAttempts });
        deps.onView?.({ failed: false });
      } catch {
        log.error('[desktop-login] Local recovery did not complete');
        deps.onView?.({ failed: true });
      }
    } while (again && mounted);
  }

  function request() {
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
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(deps.bridge, 'desktop:login-preparation', () => request(), { isCurrent: () => mounted });
      } catch {
        deps.onView?.({ failed: true });
        return;
      }
      if (mounted) await request();
    },
    retry: () => request(),
    unmount() {
      mounted = false;
      stop?.();
    },
    get running() {
      return running;
    },
  };
}
