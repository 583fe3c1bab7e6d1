// Opening the login window, and the listener that confirms the session after a login that
// needed no reload.
import { getDesktopSessionStore } from '../desktop-client.js';
import { listenDesktop } from '../desktop-host.js';
import { getInstalledRuntime } from './registry.js';

export async function openDesktopLogin() {
  const runtime = getInstalledRuntime();
  if (!runtime || runtime.state.getSnapshot().disposed) throw new Error('DESKTOP_RUNTIME_NOT_AVAILABLE');
  return runtime.invoke('desktop_open_login', {});
}

export async function installDesktopLoginCompletionListener(state, { bridge, getSessionStore } = {}) {
  const getStore = getSessionStore ?? getDesktopSessionStore;
  let running = false;
  return listenDesktop(bridge, 'desktop:login-completed', async () => {
    const s = state.getSnapshot();
    if (s.disposed || s.remoteAuth === 'signed-out' || running) return;
    running = true;
    try {
      const store = getStore();
      if (!store) throw new Error('DESKTOP_SESSION_STORE_UNAVAILABLE');
      await store.refetch();
    } catch {
      console.error('[desktop-login] Session confirmation failed');
    } finally {
      running = false;
    }
  });
}
