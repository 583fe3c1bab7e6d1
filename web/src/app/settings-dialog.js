// The settings dialog: General (language, the Mac desktop card, the two shortcut cards), About
// (version and the update check) and Reminders (notification permission and a test).
import { h } from './dom.js';
import { createDesktopSettings, createShortcutSetting, settingsFailureText } from '../desktop-settings.js';
import { shortcutFromKeyEvent, shortcutSymbols } from '../shortcut.js';
import { isUnknownCommandError } from '../desktop-host.js';
import { createAiToolsSection } from './ai-tools.js';

// The tabs another page or the menu may name; the AI tools tab is only reached in the dialog.
export const TABS = ['general', 'about', 'reminders'];
const AI_TOOLS_TAB = 'ai-tools';

// app: {doc, win, t, invoke, locale, setLocale(locale), toast(key, description), version(),
// updates (the update manager or null), notifications (the notification service or null)}.
export function createSettingsDialog(app) {
  const { doc } = app;
  const dialog = h(doc, 'div', { class: 'dialog-backdrop', hidden: true, role: 'presentation' });
  const panel = h(doc, 'section', { class: 'dialog settings', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'settings-title' });
  dialog.append(panel);
  let tab = 'general';
  let open = false;
  const desktopSettings = app.invoke ? createDesktopSettings(app.invoke) : null;
  let prefs = null;
  let prefsError = null;
  let readingAutostart = false;
  let unsupported = false;
  const aiTools = app.invoke ? createAiToolsSection(app, () => open && tab === AI_TOOLS_TAB && render()) : null;
  const shownTabs = aiTools ? [...TABS, AI_TOOLS_TAB] : TABS;

  async function readPrefs() {
    if (!desktopSettings) return;
    try {
      prefs = await desktopSettings.read();
      prefsError = null;
    } catch (error) {
      prefsError = settingsFailureText(error, 'read');
      unsupported = isUnknownCommandError(error);
    }
    render();
  }

  async function writePref(kind, value) {
    try {
      prefs = kind === 'tray' ? await desktopSettings.setTrayVisible(value) : await desktopSettings.setAutostart(value);
      prefsError = null;
    } catch (error) {
      prefsError = settingsFailureText(error, 'write');
      unsupported = isUnknownCommandError(error);
      await readPrefs();
      return;
    }
    render();
  }

  function desktopCard() {
    if (!desktopSettings) return null;
    const t = app.t;
    const card = h(doc, 'section', { class: 'card', 'aria-label': t('settings.macDesktop.trayVisible') });
    if (prefsError) {
      card.append(h(doc, 'p', { class: 'error', role: 'alert' }, t(prefsError)));
      if (!unsupported) card.append(h(doc, 'button', { type: 'button', onclick: () => readPrefs() }, t('settings.macDesktop.retry')));
    }
    if (!prefs || prefs.platform !== 'macos') return prefsError ? card : null;
    const disabled = desktopSettings.writing || unsupported;
    const toggle = (label, description, checked, onchange) =>
      h(doc, 'label', { class: 'switch' }, h(doc, 'input', { type: 'checkbox', role: 'switch', checked: checked === true, disabled, onchange }), h(doc, 'span', {}, label), h(doc, 'small', {}, description));
    card.append(
      toggle(t('settings.macDesktop.trayVisible'), t('settings.macDesktop.trayVisibleDescription'), prefs.trayVisible, (e) => writePref('tray', e.target.checked)),
    );
    if (typeof prefs.autostartEnabled === 'boolean') {
      card.append(
        toggle(t('settings.macDesktop.autostart'), t('settings.macDesktop.autostartDescription'), prefs.autostartEnabled, (e) => writePref('autostart', e.target.checked)),
      );
    } else {
      card.append(
        h(doc, 'p', {}, t('settings.macDesktop.autostartUnknown')),
        h(
          doc,
          'button',
          {
            type: 'button',
            disabled: readingAutostart,
            onclick: async () => {
              readingAutostart = true;
              render();
              try {
                const next = await desktopSettings.read();
                prefs = next;
                if (typeof next.autostartEnabled === 'boolean') app.toast('settings.macDesktop.autostartRefreshed');
                else app.toast('settings.macDesktop.autostartRetryFailed', next.autostartError ?? undefined);
              } catch {
                app.toast('settings.macDesktop.autostartRetryFailed');
              }
              readingAutostart = false;
              render();
            },
          },
          readingAutostart ? t('settings.macDesktop.readingAutostart') : t('settings.macDesktop.retry'),
        ),
      );
    }
    return card;
  }

  function shortcutCard(labelKey, getCmd, setCmd) {
    if (!app.invoke) return null;
    const t = app.t;
    const setting = createShortcutSetting(app.invoke, getCmd, setCmd);
    const value = h(doc, 'kbd', {}, '…');
    const error = h(doc, 'p', { class: 'error', role: 'alert', hidden: true });
    const fail = (key) => {
      error.textContent = t(key);
      error.hidden = false;
    };
    setting.read().then(
      (v) => (value.textContent = v ? shortcutSymbols(v) : t('settings.shortcutsPage.none')),
      () => fail('settings.shortcutsPage.loadFailed'),
    );
    const save = async (shortcut) => {
      try {
        await setting.save(shortcut);
        value.textContent = shortcut ? shortcutSymbols(shortcut) : t('settings.shortcutsPage.none');
        error.hidden = true;
      } catch {
        fail('settings.shortcutsPage.saveFailed');
      }
    };
    const record = h(doc, 'button', { type: 'button', class: 'record' }, t('settings.shortcutsPage.record'));
    record.addEventListener('click', () => {
      value.textContent = t('settings.shortcutsPage.record');
      const end = () => {
        doc.removeEventListener('keydown', onKey, true);
        doc.removeEventListener('pointerdown', onOutside, true);
      };
      const onKey = (event) => {
        event.preventDefault();
        if (event.key === 'Escape' && !event.metaKey && !event.ctrlKey && !event.altKey) {
          end();
          setting.read().then((v) => (value.textContent = v ? shortcutSymbols(v) : t('settings.shortcutsPage.none')));
          return;
        }
        const text = shortcutFromKeyEvent(event);
        if (text === null) return;
        end();
        save(text);
      };
      const onOutside = (event) => {
        if (record.contains(event.target)) return;
        end();
        setting.read().then((v) => (value.textContent = v ? shortcutSymbols(v) : t('settings.shortcutsPage.none')));
      };
      doc.addEventListener('keydown', onKey, true);
      doc.addEventListener('pointerdown', onOutside, true);
    });
    return h(
      doc,
      'section',
      { class: 'card shortcut', 'aria-label': t(labelKey) },
      h(doc, 'span', {}, t(labelKey)),
      value,
      record,
      h(doc, 'button', { type: 'button', onclick: () => save(null) }, t('settings.shortcutsPage.clear')),
      error,
    );
  }

  function general() {
    const t = app.t;
    const select = h(
      doc,
      'select',
      { 'aria-label': 'Language / 语言', onchange: (e) => app.setLocale(e.target.value) },
      h(doc, 'option', { value: 'zh-CN', selected: app.locale() === 'zh-CN' }, '简体中文'),
      h(doc, 'option', { value: 'en-US', selected: app.locale() === 'en-US' }, 'English'),
    );
    return [
      h(doc, 'label', { class: 'field' }, 'Language / 语言', select),
      desktopCard(),
      shortcutCard('settings.shortcutsPage.quickAdd', 'get_quick_add_shortcut', 'set_quick_add_shortcut'),
      shortcutCard('settings.shortcutsPage.tray', 'get_tray_shortcut', 'set_tray_shortcut'),
    ];
  }

  function about() {
    const t = app.t;
    return [
      h(doc, 'p', {}, `${t('settings.general.desktopUpdateCurrentVersion')}: ${app.version() || '—'}`),
      app.updates
        ? h(doc, 'button', { type: 'button', class: app.updateBadge?.() ? 'badge' : null, onclick: () => app.updates.manualCheck() }, t('settings.about.checkClientUpdate'))
        : null,
    ];
  }

  // The permission as the native side has it now: read each time the tab opens and after a
  // request, never the service's first cached value. null while a read is under way.
  let permission = null;
  let permissionFailed = false;
  let permissionRead = 0;
  async function readPermission(read) {
    const ticket = ++permissionRead;
    permission = null;
    permissionFailed = false;
    if (open && tab === 'reminders') render();
    try {
      const answer = await read();
      if (ticket === permissionRead) permission = answer;
    } catch {
      if (ticket === permissionRead) permissionFailed = true;
    }
    if (ticket === permissionRead && open && tab === 'reminders') render();
  }
  const PERMISSION_TEXT = { granted: 'permissionGranted', denied: 'permissionDenied', default: 'permissionDefault' };

  function reminders() {
    const t = app.t;
    const service = app.notifications;
    if (!service) return [h(doc, 'p', {}, t('app.empty'))];
    const state = permissionFailed
      ? t('settings.notifications.permissionReadFailed')
      : t(`settings.notifications.${permission === null ? 'permissionReading' : PERMISSION_TEXT[permission]}`);
    return [
      h(doc, 'p', {}, `${t('settings.notifications.permission')}: `, h(doc, 'span', { class: 'permission', 'data-permission': permission ?? '' }, state)),
      h(doc, 'button', { type: 'button', onclick: () => readPermission(() => service.requestPermission()) }, t('settings.notifications.requestPermission')),
      h(doc, 'button', { type: 'button', onclick: () => service.openSettings().catch(() => {}) }, t('settings.notifications.openSettings')),
      h(
        doc,
        'button',
        {
          type: 'button',
          onclick: () =>
            service
              .sendTest({ title: t('settings.notifications.testTitle'), body: t('settings.notifications.testBody') })
              .catch((e) => app.toast(null, e.message)),
        },
        t('settings.notifications.testTitle'),
      ),
    ];
  }

  function render() {
    const t = app.t;
    const tabs = h(
      doc,
      'nav',
      { role: 'tablist' },
      shownTabs.map((name) =>
        h(doc, 'button', { type: 'button', role: 'tab', 'aria-selected': name === tab ? 'true' : 'false', 'data-tab': name, onclick: () => show(name) }, t(name === AI_TOOLS_TAB ? 'settings.tab.aiTools' : `settings.tab.${name}`)),
      ),
    );
    const content = tab === 'general' ? general() : tab === 'about' ? about() : tab === AI_TOOLS_TAB ? aiTools.render() : reminders();
    const body = h(doc, 'div', { role: 'tabpanel', 'data-tab': tab }, ...content);
    panel.replaceChildren(
      h(doc, 'h2', { id: 'settings-title' }, t('settings.title')),
      tabs,
      body,
      h(doc, 'button', { type: 'button', class: 'close', onclick: () => close() }, t('settings.close')),
    );
  }

  function show(next) {
    const switched = Boolean(next && shownTabs.includes(next) && next !== tab);
    if (next && shownTabs.includes(next)) tab = next;
    const opening = !open;
    open = true;
    dialog.hidden = false;
    if (tab === AI_TOOLS_TAB && (opening || switched)) aiTools.shown();
    if (tab === 'reminders' && (opening || switched) && app.notifications) {
      readPermission(() => app.notifications.readPermission());
      return;
    }
    render();
    if (tab === 'general' && prefs === null && prefsError === null) readPrefs();
  }

  function close() {
    open = false;
    dialog.hidden = true;
  }

  return {
    element: dialog,
    open: (next) => show(next),
    close,
    get isOpen() {
      return open;
    },
    get tab() {
      return tab;
    },
    rerender: () => open && render(),
  };
}
