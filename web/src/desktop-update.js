// Updates: a silent check 6 s after the main window's page first mounts, once per page load,
// and the manual check of the About tab and the menu. Only the main window runs it, so that
// several panels do not prompt at once.
import { errorText } from './desktop-host.js';

export const SILENT_CHECK_DELAY_MS = 6000;

export function parseVersion(text) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)/.exec(typeof text === 'string' ? text.trim() : '');
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function versionAbove(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return false;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

function feedOf(update) {
  if (update && typeof update.rawJson === 'object' && update.rawJson !== null) return update.rawJson;
  if (update && typeof update.rawJson === 'string') {
    try {
      return JSON.parse(update.rawJson);
    } catch {
      return {};
    }
  }
  return {};
}

// "none" | "prompt" | "badge"
export function decideUpdate(update, runningVersion) {
  if (update === null || update === undefined) return 'none';
  const feed = feedOf(update);
  if (versionAbove(feed.minVersion, runningVersion)) return 'prompt';
  if (feed.urgency === 'critical') return 'prompt';
  if (feed.urgency === 'silent') return 'none';
  return 'badge';
}

export function unsupportedUpdater(error) {
  const text = errorText(error).toLowerCase();
  return text.includes('updater') && (text.includes('not found') || text.includes('not allowed') || text.includes('not exist'));
}

// deps: invoke, Channel, isMain, runningVersion(), timers, ui: {badge(on), prompt(update),
// toast(key), progress(percent | null), restarting()}, log.
export function createUpdateManager(deps) {
  // Arrows: WebKit refuses the window's timers called with another `this`.
  const timers = deps.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) };
  const log = deps.log ?? console;
  let started = false;
  let timer = null;
  let checking = null;
  let installing = false;

  async function silentCheck() {
    try {
      const update = await deps.invoke('plugin:updater|check', {});
      const decision = decideUpdate(update, deps.runningVersion());
      if (decision === 'prompt') deps.ui.prompt(update);
      else if (decision === 'badge') deps.ui.badge(true);
    } catch (error) {
      log.error('[desktop-update] check failed', errorText(error));
    }
  }

  return {
    mount() {
      if (!deps.isMain || started) return;
      started = true;
      timer = timers.setTimeout(() => {
        timer = null;
        silentCheck();
      }, SILENT_CHECK_DELAY_MS);
    },
    unmount() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
    manualCheck() {
      if (!deps.isMain) return Promise.resolve();
      if (checking) return checking;
      checking = (async () => {
        deps.ui.badge(false);
        try {
          const update = await deps.invoke('plugin:updater|check', {});
          if (update === null || update === undefined) deps.ui.toast('settings.general.desktopUpdateLatest');
          else deps.ui.prompt(update);
        } catch (error) {
          deps.ui.toast(unsupportedUpdater(error) ? 'settings.general.desktopUpdateUnsupported' : 'settings.general.desktopUpdateCheckFailed');
        } finally {
          checking = null;
        }
      })();
      return checking;
    },
    get installing() {
      return installing;
    },
    async install(update) {
      if (installing) return;
      installing = true;
      let total = 0;
      let downloaded = 0;
      deps.ui.progress(null);
      const channel = new deps.Channel((message) => {
        if (message?.event === 'Started') {
          const length = message.data?.contentLength;
          if (Number.isFinite(length) && length > 0) total = length;
        } else if (message?.event === 'Progress') {
          downloaded += Number(message.data?.chunkLength) || 0;
          if (total > 0) deps.ui.progress(Math.min(100, Math.round((downloaded / total) * 100)));
        } else if (message?.event === 'Finished') {
          deps.ui.progress(100);
        }
      });
      try {
        await deps.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
      } catch {
        installing = false;
        deps.ui.toast('settings.general.desktopUpdateDownloadFailed');
        return;
      }
      deps.ui.restarting();
      try {
        await deps.invoke('plugin:process|restart', {});
      } catch {
        deps.ui.toast('settings.general.desktopUpdateRelaunchFailed');
      }
      installing = false;
    },
  };
}
