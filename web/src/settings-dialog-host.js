// The settings dialog host of the main window: opens the dialog from the URL's `settings`
// parameter, from the menu's "menu:open-settings" event, and from the destination the native
// side kept until this page declared itself ready.
import { listenDesktop } from './desktop-host.js';

export const ACCEPTED_TABS = ['general', 'about', 'reminders'];

// deps: bridge, invoke, win, open(tab | null) (null: keep the dialog's current tab).
export function createSettingsDialogHost(deps) {
  let mounted = false;
  let stop = null;
  const accepted = (tab) => (ACCEPTED_TABS.includes(tab) ? tab : null);
  const handle = (payload) => deps.open(accepted(payload?.tab));

  return {
    async mount() {
      mounted = true;
      const { win } = deps;
      let urlTab = null;
      const url = new URL(win.location.href);
      const param = url.searchParams.get('settings');
      if (accepted(param)) {
        urlTab = param;
        url.searchParams.delete('settings');
        win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
        deps.open(urlTab);
      }
      try {
        stop = await listenDesktop(deps.bridge, 'menu:open-settings', (event) => handle(event?.payload), { isCurrent: () => mounted });
      } catch {
        return;
      }
      if (!mounted) return;
      try {
        const pending = await deps.invoke('desktop_settings_ready', {});
        if (pending !== null && pending !== undefined && urlTab === null) handle(pending);
      } catch {
        // the dialog still opens on the menu's events
      }
    },
    unmount() {
      mounted = false;
      stop?.();
    },
  };
}
