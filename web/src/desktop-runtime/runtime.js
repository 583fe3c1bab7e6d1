// installDesktopRuntime: what the local entry does once the bootstrap answer is accepted. The
// page's fetch becomes the desktop fetch, the session recovery starts, and (with the page
// bridge) the app-offline flag and the login-completion listener are followed.
import { registerDesktopAuthTransport, unregisterDesktopAuthTransport } from '../desktop-client.js';
import { pageBridge } from '../desktop-host.js';
import { exactOrigin, isSafeGeneration } from '../desktop/bootstrap.js';
import { startAuthRecovery } from './auth-recovery.js';
import { createDesktopFetch } from './fetch.js';
import { installDesktopLoginCompletionListener } from './login.js';
import { installDesktopOfflineMode } from './offline-mode.js';
import { clearInstalledRuntime, getInstalledRuntime, setInstalledRuntime } from './registry.js';
import { createDesktopRuntimeState } from './state.js';

export { createDesktopRuntimeState } from './state.js';
export { createDesktopFetch } from './fetch.js';
export {
  getDesktopApiUrl,
  getDesktopRuntimeState,
  getDesktopRuntimeTransport,
  isDesktopHostQualified,
  isDesktopRuntimeInstalled,
} from './registry.js';

function validConfig(config) {
  return (
    config !== null &&
    typeof config === 'object' &&
    typeof config.ownerId === 'string' &&
    config.ownerId !== '' &&
    isSafeGeneration(config.generation) &&
    exactOrigin(config.apiOrigin) !== null
  );
}

// options: window (whose fetch is replaced; default the global object), bridge, randomUUID,
// getSessionStore, setTimeout/clearTimeout (session recovery).
export function installDesktopRuntime(config, invoke, options = {}) {
  if (!validConfig(config)) throw new Error('DESKTOP_RUNTIME_CONFIG_INVALID');
  if (getInstalledRuntime()) throw new Error('DESKTOP_RUNTIME_ALREADY_INSTALLED');
  const win = options.window ?? globalThis;
  const bridge = options.bridge !== undefined ? options.bridge : pageBridge(win);

  const original = win.fetch;
  const builtinFetch = (input, init) => original.call(win, input, init);
  const state = createDesktopRuntimeState(config);
  let recovery = null;
  const desktopFetch = createDesktopFetch(config, invoke, builtinFetch, state, {
    randomUUID: options.randomUUID,
    onSessionSuspect: () => recovery?.check(),
  });
  const runtime = { state, invoke, fetch: desktopFetch };
  setInstalledRuntime(runtime);
  win.fetch = desktopFetch;
  registerDesktopAuthTransport(desktopFetch);
  recovery = startAuthRecovery(state, {
    getSessionStore: options.getSessionStore,
    setTimeout: options.setTimeout,
    clearTimeout: options.clearTimeout,
    window: win,
  });

  let disposed = false;
  const removals = [];
  const keep = (promise, failure) =>
    promise.then(
      (remove) => {
        if (disposed) remove();
        else removals.push(remove);
      },
      () => console.error(failure),
    );
  if (bridge) {
    keep(installDesktopOfflineMode(state, invoke, { bridge, window: win }), '[desktop-offline] Native offline status unavailable');
    keep(
      installDesktopLoginCompletionListener(state, { bridge, getSessionStore: options.getSessionStore }),
      '[desktop-login] Completion listener unavailable',
    );
  }

  return function uninstall() {
    if (disposed) return;
    disposed = true;
    recovery.stop();
    state.dispose();
    unregisterDesktopAuthTransport(desktopFetch);
    for (const remove of removals.splice(0)) remove();
    if (win.fetch === desktopFetch) win.fetch = original;
    clearInstalledRuntime(runtime);
  };
}
