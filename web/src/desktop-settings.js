// The desktop preferences as the settings card sees them, and the two shortcut cards' reads
// and writes.
import { invokeIfDesktop, isUnknownCommandError } from './desktop-host.js';

export function createDesktopSettings(invoke = (cmd, args) => invokeIfDesktop(cmd, args)) {
  let cache = null;
  let writes = 0;
  let writing = null;
  const require = (answer) => {
    if (answer === null || answer === undefined) throw new Error('Desktop settings unavailable');
    return answer;
  };
  const write = (cmd, args) => {
    if (writing) return writing;
    writes += 1;
    writing = (async () => {
      try {
        cache = require(await invoke(cmd, args));
        return cache;
      } finally {
        writing = null;
      }
    })();
    return writing;
  };
  return {
    get cached() {
      return cache;
    },
    get writing() {
      return writing !== null;
    },
    async read() {
      const before = writes;
      const answer = require(await invoke('desktop_get_preferences', {}));
      if (writes === before) cache = answer;
      return answer;
    },
    setTrayVisible: (visible) => write('desktop_set_tray_visible', { visible: visible === true }),
    setAutostart: (enabled) => write('desktop_set_autostart', { enabled: enabled === true }),
  };
}

// What the card shows after a failed read or write.
export function settingsFailureText(error, kind) {
  if (isUnknownCommandError(error)) return 'settings.macDesktop.updateClient';
  return kind === 'read' ? 'settings.macDesktop.readFailed' : 'settings.macDesktop.saveFailed';
}

// One shortcut card's value, read once per page per command and saved one at a time.
const readOnce = new Map();

export function createShortcutSetting(invoke, getCommand, setCommand) {
  let saving = null;
  return {
    read() {
      if (!readOnce.has(getCommand)) {
        const p = Promise.resolve()
          .then(() => invoke(getCommand, {}))
          .then((v) => (typeof v === 'string' && v !== '' ? v : null));
        p.catch(() => readOnce.delete(getCommand));
        readOnce.set(getCommand, p);
      }
      return readOnce.get(getCommand);
    },
    save(shortcut) {
      if (saving) return saving;
      saving = (async () => {
        try {
          await invoke(setCommand, { shortcut: shortcut ?? null });
          readOnce.set(getCommand, Promise.resolve(shortcut ?? null));
          return shortcut ?? null;
        } finally {
          saving = null;
        }
      })();
      return saving;
    },
  };
}

export function forgetShortcutReads() {
  readOnce.clear();
}
