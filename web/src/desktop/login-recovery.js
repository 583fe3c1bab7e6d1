// The login recovery of the main window: runs once when its listener is in place and again on
// every "desktop:login-preparation". Runs never overlap; a request during a run makes it
// repeat when it ends.
import { createListenedRun } from './listened-run.js';
import { runLoginRecoveryOnce } from './login-recovery-core.js';

// deps: bridge, the deps of runLoginRecoveryOnce, onView({failed}) for the alert.
export function createLoginRecovery(deps) {
  const log = deps.log ?? console;
  const committedAttempts = deps.committedAttempts ?? new Set();
  const run = createListenedRun({
    bridge: deps.bridge,
    event: 'desktop:login-preparation',
    async runOnce() {
      try {
        await runLoginRecoveryOnce({ ...deps, committedAttempts });
        deps.onView?.({ failed: false });
      } catch {
        log.error('[desktop-login] Local recovery did not complete');
        deps.onView?.({ failed: true });
      }
    },
    onListenFailed: () => deps.onView?.({ failed: true }),
  });
  return {
    mount: () => run.mount(),
    retry: () => run.request(),
    unmount: () => run.unmount(),
    get running() {
      return run.running;
    },
  };
}
