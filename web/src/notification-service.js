// Notifications: permission, delivery and the main window's consumption of a notification
// click. A click names only a thing id; the thing is read again from the local database
// before anything opens, since the event that announces a click carries nothing to trust.
import { listenDesktop } from './desktop-host.js';
import { isValidItemId } from './desktop-app-intents.js';

const PERMISSIONS = ['default', 'granted', 'denied'];

export function createNotificationService({ invoke, win = globalThis, randomUUID = () => globalThis.crypto.randomUUID() }) {
  let cached = 'default';
  const checkPermission = (answer) => {
    if (!PERMISSIONS.includes(answer)) throw new Error('Invalid native notification permission response');
    cached = answer;
    return answer;
  };
  const service = {
    get permission() {
      return cached;
    },
    async readPermission() {
      return checkPermission(await invoke('desktop_notification_permission', {}));
    },
    async requestPermission() {
      const answer = checkPermission(await invoke('desktop_request_notification_permission', {}));
      win.dispatchEvent?.(new win.Event('tamblor:notification-permission-changed'));
      return answer;
    },
    async openSettings() {
      if (!invoke) throw new Error('Native notification settings unavailable');
      await invoke('desktop_open_notification_settings', {});
    },
    // False from the native side means "already delivered", which counts as delivered.
    async send({ id, title, body, thingId }) {
      const args = { id, title, body: body ?? '' };
      if (thingId !== undefined) args.thingId = thingId;
      const answer = await invoke('desktop_send_notification', args);
      if (typeof answer !== 'boolean') throw new Error('Invalid native notification delivery response');
      return true;
    },
    async sendTest(texts) {
      if ((await service.readPermission()) !== 'granted') throw new Error('Notification permission not granted');
      return service.send({ id: `test:${randomUUID()}`, title: texts.title, body: texts.body });
    },
  };
  return service;
}

// The reminder notification of one occurrence.
export const reminderNotificationId = (thingId, ruleKey, occurrence) => `${thingId}|${ruleKey}|${occurrence}`;

// deps: bridge, invoke, win, isReady() (local data hydrated and owned by the signed-in user),
// getThing(id), openThing(id), log.
export function createNotificationClickConsumer(deps) {
  const log = deps.log ?? console;
  let running = null;
  let again = false;
  let mounted = false;
  let stop = null;

  async function pass() {
    for (;;) {
      const click = await deps.invoke('desktop_notification_ready', {});
      if (click === null || click === undefined) return;
      if (!Number.isSafeInteger(click.token) || typeof click.thingId !== 'string') throw new Error('Invalid pending notification click');
      if (isValidItemId(click.thingId)) {
        const thing = await deps.getThing(click.thingId);
        if (thing) await deps.openThing(thing.id);
      }
      await deps.invoke('desktop_notification_acknowledge', { token: click.token });
    }
  }

  function consume() {
    if (!mounted || !deps.isReady()) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        try {
          await pass();
        } catch {
          log.error('[reminders] notification click could not be consumed');
        }
      } while (again && mounted);
    })().finally(() => {
      running = null;
    });
    return running;
  }

  const onFocus = () => consume();
  return {
    consume,
    async mount() {
      mounted = true;
      deps.win?.addEventListener?.('focus', onFocus);
      try {
        stop = await listenDesktop(deps.bridge, 'tamblor:notification-click', () => consume(), { isCurrent: () => mounted });
      } catch {
        log.error('[reminders] notification click listener failed');
        return;
      }
      await consume();
    },
    unmount() {
      mounted = false;
      stop?.();
      deps.win?.removeEventListener?.('focus', onFocus);
    },
  };
}
