// The local entry of the web application in the desktop's business windows: bootstrap, the
// desktop runtime, and the small host application that wires every desktop module to real
// parts (the local database, the session store, the views).
import { h, modal } from './dom.js';
import { createLocalStore } from './local-store.js';
import { createSessionStore, presentedSession } from './session-store.js';
import { createSettingsDialog } from './settings-dialog.js';
import { editorView, landingView, overlayView, recoveryAlert, sessionExpiredDialog, shellView, statusLine, trayView } from './views.js';
import { createAuthClientOptions, setDesktopSessionStore } from '../desktop-client.js';
import { clipboardPastePlan, readNativeClipboard } from '../desktop-clipboard.js';
import { errorText, pageBridge } from '../desktop-host.js';
import { captureAuthIncident } from '../auth-incident.js';
import { uploadDesktopAttachment } from '../desktop-runtime/attachment-upload.js';
import { checkLocalOwner, validateBootstrap } from '../desktop/bootstrap.js';
import { createIdentityBoundary, createLockedLanding } from '../desktop/identity-boundary.js';
import { createLoginRecovery } from '../desktop/login-recovery.js';
import { takeFreshEnvironmentHint } from '../desktop/login-recovery-core.js';
import { installRouter } from '../desktop/navigation.js';
import { createAppIntentsBridge, createIntentActions } from '../desktop-app-intents.js';
import { emitUpsert, listenUpserts, markDesktop } from '../desktop-bridge.js';
import { createEventSource } from '../desktop-runtime/event-source.js';
import { openDesktopLogin } from '../desktop-runtime/login.js';
import { installDesktopRuntime } from '../desktop-runtime/runtime.js';
import { getInstalledRuntime } from '../desktop-runtime/registry.js';
import { createNotificationClickConsumer, createNotificationService } from '../notification-service.js';
import { createQuickAddSession } from '../quick-add-client.js';
import { createSettingsDialogHost } from '../settings-dialog-host.js';
import { createUpdateManager } from '../desktop-update.js';
import { DEFAULT_LOCALE, normaliseLocale, translate } from '../i18n.js';

const UI_SETTINGS_KEY = 'tamblor-ui-settings';
const PUSH_RESTART_MS = 600000;

function storedLocale(storage) {
  try {
    return normaliseLocale(JSON.parse(storage.getItem(UI_SETTINGS_KEY))?.locale);
  } catch {
    return DEFAULT_LOCALE;
  }
}

function pageKind(path) {
  if (path === '/desktop/quick-add') return 'quick-add';
  if (path === '/desktop/tray') return 'tray';
  return 'main';
}

// Pixels to a PNG through a canvas; null where the page has none.
function encodePng(doc, win, { width, height, rgba }) {
  const canvas = doc.createElement('canvas');
  const context = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!context || typeof win.ImageData !== 'function') return Promise.resolve(null);
  canvas.width = width;
  canvas.height = height;
  context.putImageData(new win.ImageData(Uint8ClampedArray.from(rgba), width, height), 0, 0);
  return new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), 'image/png'));
}

// Typing keys that reach the page while no text field has the focus (the quick-add page
// before its field exists): printable keys without Control, Alt or Meta, Backspace and Enter.
// stop() answers them in order.
function captureEarlyKeys(win) {
  const keys = [];
  const listener = (e) => {
    const doc = win.document;
    if (e.target !== doc.body && e.target !== doc.documentElement && e.target !== doc) return;
    if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key.length !== 1 && e.key !== 'Backspace' && e.key !== 'Enter') return;
    if (keys.length >= 4096) return;
    e.preventDefault();
    keys.push({ key: e.key, shiftKey: e.shiftKey });
  };
  win.addEventListener('keydown', listener, true);
  return {
    stop() {
      win.removeEventListener('keydown', listener, true);
      return keys.splice(0);
    },
  };
}

const nextFrame = (win) => new Promise((resolve) => (win.requestAnimationFrame ? win.requestAnimationFrame(() => resolve()) : setTimeout(resolve, 16)));

// env: window (default the global one), indexedDB. Answers the app context (for tests).
export async function startApp(env = {}) {
  const win = env.window ?? window;
  const doc = win.document;
  const storage = win.localStorage;
  let locale = storedLocale(storage);
  doc.documentElement.lang = locale;
  const root = doc.getElementById('root');
  if (!root) throw new Error('Missing desktop application root');
  markDesktop(doc, win);

  const bridge = pageBridge(win);
  const invoke = bridge ? (cmd, args, options) => bridge.invoke(cmd, args ?? {}, options) : null;
  const kind = pageKind(win.location.pathname);
  // Keys that come before the field exists (the page still starting in a shown panel): kept in
  // order from the page's first moment, and replayed into the field once it is there.
  const earlyKeys = kind === 'quick-add' ? captureEarlyKeys(win) : null;
  // A panel's card is all it paints, from its first frame: a panel shown while the bootstrap
  // below is still on its way is read for its shape as it is, and an opaque body there showed
  // the whole window black on a screen without a compositor. Quick add's first frames are
  // painted where nobody sees them once its page has loaded, and at its first showing the
  // engine kept those pixels where the page had turned clear since: an opaque light rectangle
  // around its card on a compositing screen.
  if (kind === 'tray' || kind === 'quick-add') doc.body.classList.add('transparent');
  const t = (key, params) => translate(locale, key, params);
  // Not in quick add: those first frames are its page's first contentful paint, which ends the
  // unseen painting, and the status line's pixels were kept there under its card.
  if (kind !== 'quick-add') root.replaceChildren(statusLine(doc, t('auth.desktopOffline.checkingLocal')));

  // Bootstrap: the answer decides the owner and generation of everything below.
  let config = null;
  let uninstall = null;
  if (bridge) {
    try {
      config = validateBootstrap(await invoke('desktop_offline_bootstrap_v1', {}));
      checkLocalOwner(storage, config.ownerId);
      uninstall = installDesktopRuntime(config, invoke, { window: win, bridge });
    } catch {
      console.error('[desktop-offline] bootstrap blocked');
      config = null;
    }
  }
  const runtime = config ? getInstalledRuntime() : null;
  const state = runtime?.state ?? null;

  const store = createLocalStore({ factory: env.indexedDB ?? win.indexedDB, storage, onChange: () => scheduleRender() });
  let onSessionChange = () => {};
  const sessionStore = createSessionStore({
    win,
    onChange: () => {
      scheduleRender();
      onSessionChange();
    },
  });
  if (runtime) setDesktopSessionStore(sessionStore);

  // Layout: the recovery alert, the page (under the identity boundary), dialogs, toasts.
  const alertSlot = h(doc, 'div', { class: 'alert-slot' });
  const pageSlot = h(doc, 'div', { class: 'page-slot' });
  const overlaySlot = h(doc, 'div', { class: 'overlay-slot' });
  const dialogSlot = h(doc, 'div', { class: 'dialog-slot' });
  const toasts = h(doc, 'div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
  const dragStrip = doc.documentElement.hasAttribute('data-desktop') ? h(doc, 'div', { class: 'drag-strip', 'data-drag-region': true }) : null;
  root.replaceChildren(...[dragStrip, alertSlot, pageSlot, overlaySlot, dialogSlot, toasts].filter(Boolean));
  dragStrip?.addEventListener('mousedown', (e) => {
    if (e.button === 0 && invoke) invoke('plugin:window|start_dragging', {}).catch(() => {});
  });

  let editing = null;
  // The open editor is built once per opened row and kept across renders, so that a render
  // (a sync pass, a session change, another window's upsert) keeps what the user typed.
  let editor = null;
  let updatePrompt = null;
  let expiredDismissed = false;
  let boundaryPhase = 'normal';
  let landing = null;
  let updateBadge = false;
  let renderQueued = false;
  let installButton = null;
  const keptElements = new Map();

  const app = {
    win,
    doc,
    t: (key, params) => t(key, params),
    locale: () => locale,
    invoke,
    inboxId: store.inboxId,
    things: () => [...store.rows.values()].filter((r) => r.kind === 'task' || r.kind === 'note').sort((a, b) => a.createdAt - b.createdAt),
    lists: () => [...store.rows.values()].filter((r) => r.kind === 'list'),
    session: () => presentedSession(state?.getSnapshot(), sessionStore.session) ?? null,
    settings: null,
    updateBadge: () => updateBadge,
    version: () => doc.documentElement.getAttribute('data-desktop-version') ?? '',
    apiOrigin: () => config?.apiOrigin ?? '',
    toast(key, description) {
      const item = h(doc, 'p', { class: 'toast' }, key ? t(key) : '', description ? h(doc, 'small', {}, ` ${description}`) : null);
      toasts.append(item);
      setTimeout(() => item.remove(), 5000);
    },
    setLocale(next) {
      locale = normaliseLocale(next);
      let settings = {};
      try {
        settings = JSON.parse(storage.getItem(UI_SETTINGS_KEY)) ?? {};
      } catch {
        settings = {};
      }
      storage.setItem(UI_SETTINGS_KEY, JSON.stringify({ ...settings, locale }));
      doc.documentElement.lang = locale;
      render();
      app.settings?.rerender();
    },
    async createThing({ title, kind: itemKind, listId }) {
      const id = globalThis.crypto.randomUUID().replace(/-/g, '');
      const row = await store.createThing({ id, kind: itemKind, title, listId, ownerId: store.owner() });
      await store.flush();
      if (invoke) emitUpsert(invoke, row).catch(() => {});
      return row;
    },
    async updateThing(id, patch) {
      const row = await store.updateThing(id, patch);
      await store.flush();
      if (row && invoke) emitUpsert(invoke, row).catch(() => {});
      return row;
    },
    readAttachment: (id) => store.readAttachment(id),
    // A file attached to a row is kept in the local attachment store at once; with a verified
    // session it then goes to the service's storage, and the row keeps the storage key.
    // Answers the row as it is afterwards.
    async attachFile(rowId, file) {
      const id = globalThis.crypto.randomUUID().replace(/-/g, '');
      const mimeType = file.type || 'application/octet-stream';
      const bytes = new Uint8Array(await file.arrayBuffer());
      const local = await store.saveAttachment({ id, thingId: rowId, storageKey: `thing-attachment://${rowId}/${id}`, source: 'local-upload', mimeType, bytes, name: file.name || id });
      const row = store.rows.get(rowId);
      if (!row) return null;
      let updated = await app.updateThing(rowId, { attachments: [...(row.attachments ?? []), local] });
      if (!state || state.getSnapshot().remoteAuth !== 'verified') return updated;
      try {
        const key = await uploadDesktopAttachment({ thingId: rowId, attachmentId: id, file }, invoke, state);
        const current = store.rows.get(rowId);
        if (current) {
          const attachments = (current.attachments ?? []).map((a) => (a.id === id ? { ...a, storageKey: key } : a));
          updated = await app.updateThing(rowId, { attachments });
        }
      } catch (error) {
        app.toast('things.attachments.uploadFailed', errorText(error));
      }
      return updated;
    },
    // The auth client's sign-out through the desktop fetch, given up after 15 s; with a runtime
    // the page stays, and the native side's revocation locks it.
    async signOut() {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), 15000);
      try {
        const auth = createAuthClientOptions(win);
        await auth.fetch(`${auth.basePath}/sign-out`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}', signal: controller.signal });
      } catch {
        // the session state says what became of it
      } finally {
        clearTimeout(timer);
      }
      sessionStore.clear();
      store.clearUserCaches();
    },
    // The note editor's paste: after a plain paste, an image on the system clipboard becomes
    // an attachment of the row (or the paste is redone with the native text and the image).
    async pasteFromNativeClipboard(rowId, pastedText) {
      if (!invoke) return null;
      const snapshot = await readNativeClipboard(invoke, (pixels) => encodePng(doc, win, pixels));
      const plan = clipboardPastePlan(snapshot, pastedText);
      if (plan.kind === 'none') return plan;
      const id = globalThis.crypto.randomUUID().replace(/-/g, '');
      const bytes = new Uint8Array(await plan.image.arrayBuffer());
      const attachment = await store.saveAttachment({ id, thingId: rowId, storageKey: `thing-attachment://${rowId}/${id}`, source: 'local-upload', mimeType: 'image/png', bytes, name: plan.image.name });
      const row = store.rows.get(rowId);
      if (row) await app.updateThing(rowId, { attachments: [...(row.attachments ?? []), attachment] });
      return plan;
    },
    async openThing(id) {
      const row = await store.getThing(id);
      if (!row) return false;
      editing = row;
      render();
      await nextFrame(win);
      return [...dialogSlot.querySelectorAll('[data-thing-id]')].some((el) => el.getAttribute('data-thing-id') === row.id);
    },
    rerender: () => render(),
    // One element per key for the page's lifetime, for views whose input must outlive renders.
    kept(key, build) {
      if (!keptElements.has(key)) keptElements.set(key, build());
      return keptElements.get(key);
    },
    // Ends what this page started (used when a test page goes away).
    uninstall() {
      app.updates?.unmount();
      uninstall?.();
      store.close();
    },
    store,
    sessionStore,
    state,
  };

  function scheduleRender() {
    if (renderQueued) return;
    renderQueued = true;
    queueMicrotask(() => {
      renderQueued = false;
      render();
    });
  }

  function pageContent() {
    if (kind === 'quick-add') return quickAddView();
    if (kind === 'tray') return trayView(app);
    return shellView(app, win.location.pathname);
  }

  // A kept element that had the focus (an editor field, the add box) keeps it, with its
  // selection, although the render moved it.
  function render() {
    const focused = doc.activeElement;
    const selection = focused && typeof focused.selectionStart === 'number' ? [focused.selectionStart, focused.selectionEnd] : null;
    draw();
    if (!focused || focused === doc.body || !focused.isConnected || doc.activeElement === focused) return;
    focused.focus();
    if (selection) focused.setSelectionRange?.(...selection);
  }

  function draw() {
    if (boundaryPhase === 'locked' || (bridge && !config)) {
      pageSlot.replaceChildren(
        landingView(app, landing?.error ?? null, {
          onLogin: () => (landing ? landing.openLogin() : invoke?.('desktop_open_login', {}).catch(() => {})),
          onRetry: () => landing?.retry(),
        }),
      );
      overlaySlot.replaceChildren();
      return;
    }
    const content = pageContent();
    pageSlot.replaceChildren(content);
    pageSlot.inert = boundaryPhase !== 'normal';
    overlaySlot.replaceChildren(...(boundaryPhase === 'normal' ? [] : [overlayView(app, boundaryPhase, () => boundary.retrySave())]));
    const dialogs = [];
    if (app.settings) dialogs.push(app.settings.element);
    if (editing) {
      if (editor?.row !== editing) editor = { row: editing, element: editorView(app, editing, { onClose: () => ((editing = null), render()) }) };
      dialogs.push(editor.element);
    } else {
      editor = null;
    }
    if (updatePrompt) dialogs.push(updatePrompt);
    const snapshot = state?.getSnapshot();
    if (snapshot && snapshot.remoteAuth === 'rejected' && !expiredDismissed && kind === 'main') {
      dialogs.push(
        sessionExpiredDialog(app, {
          onContinue: () => ((expiredDismissed = true), render()),
          onLogin: () => openDesktopLogin().catch(() => app.toast('auth.desktopLoginOpenFailed')),
        }),
      );
    }
    dialogSlot.replaceChildren(...dialogs);
  }

  // --- the quick-add panel
  const quickAdd = invoke ? createQuickAddSession({ invoke, flush: () => store.flush(), telemetry: (name) => console.warn(name) }) : null;
  let quickDraft = '';
  let quickExpanded = false;
  // The panel's fields are rebuilt only when its mode changes or it is reset, so that a render
  // (another window's upsert) keeps the focus and what the user typed in the full editor.
  let quickView = null;
  // The user typed in the panel since it last became visible: a reset for this showing that
  // arrives after the keys ("quick-add:shown" comes after the panel is mapped) keeps them.
  let typedThisShowing = false;
  const noteTyping = () => {
    if (doc.visibilityState === 'visible') typedThisShowing = true;
  };
  // The line's draft, told to the native side as it changes (it outlasts this page's process).
  const setQuickDraft = (text) => {
    quickDraft = text;
    quickAdd?.noteDraft(store.owner(), text);
  };
  function quickAddView() {
    doc.body.classList.add('transparent');
    if (quickView?.expanded !== quickExpanded) quickView = { expanded: quickExpanded, element: buildQuickAddView() };
    return quickView.element;
  }
  // Enter saves the line; Shift+Enter opens the full editor with the line as its title.
  async function quickEnter(shift) {
    if (shift) {
      noteTyping();
      quickExpanded = true;
      render();
      focusQuickField();
      return;
    }
    await quickCreate(quickDraft, '');
  }
  function buildQuickAddView() {
    const input = h(doc, 'input', {
      type: 'text',
      class: 'quick-add-input',
      value: quickDraft,
      'aria-label': t('things.addTask.quickAddWindowPlaceholder'),
      placeholder: t('things.addTask.quickAddWindowPlaceholder'),
      oninput: (e) => {
        setQuickDraft(e.target.value);
        noteTyping();
      },
      onkeydown: async (e) => {
        if (e.key !== 'Enter' || e.isComposing) return;
        e.preventDefault();
        await quickEnter(e.shiftKey);
      },
    });
    if (!quickExpanded) return h(doc, 'section', { class: 'quick-add', 'aria-label': 'quick add' }, input);
    const title = h(doc, 'input', { type: 'text', class: 'quick-add-title', value: quickDraft, 'aria-label': 'title' });
    const note = h(doc, 'textarea', { class: 'quick-add-note', 'aria-label': 'note' });
    title.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing && !(e.metaKey || e.ctrlKey)) {
        e.preventDefault();
        note.focus();
      }
    });
    const editor = h(doc, 'section', { class: 'quick-add expanded dialog', role: 'dialog' }, title, note);
    editor.addEventListener('input', noteTyping);
    editor.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        quickExpanded = false;
        render();
        focusQuickField();
      } else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
        e.preventDefault();
        await quickCreate(title.value, note.value);
      }
    });
    return editor;
  }
  // The keyboard focus in the panel's field (the full editor's title), the caret after its
  // text; a field that has it already keeps its caret.
  function focusQuickField() {
    const field = doc.querySelector('.quick-add-input, .quick-add-title');
    if (!field) return null;
    if (field.classList.contains('quick-add-input') && field.value !== quickDraft) field.value = quickDraft;
    if (doc.activeElement !== field) {
      field.focus();
      field.setSelectionRange?.(field.value.length, field.value.length);
    }
    return field;
  }
  async function quickCreate(titleText, noteText) {
    const title = titleText.trim();
    if (!title || !quickAdd) return;
    const id = globalThis.crypto.randomUUID().replace(/-/g, '');
    const noteBlocks = noteText.split(/\r?\n/).filter(Boolean).map((text) => ({ type: 'paragraph', text }));
    const row = await store.createThing({ id, kind: 'task', title, listId: store.inboxId, note: noteBlocks, ownerId: store.owner() });
    // Written before it is announced, as every creation is: the other windows read it back.
    await store.flush().catch(() => {});
    quickAdd.recordCreated(row);
    setQuickDraft('');
    quickExpanded = false;
    quickView = null;
    render();
    await quickAdd.finish();
    quickAdd.reset({ ownerId: store.owner() });
    focusQuickField();
  }

  // --- the identity boundary and the login recovery
  const flushLocal = () => store.flush();
  const boundary = bridge
    ? createIdentityBoundary({
        bridge,
        invoke,
        state,
        flush: flushLocal,
        onView: ({ phase }) => {
          boundaryPhase = phase;
          if (phase === 'locked' && !landing) mountLanding();
          render();
        },
      })
    : null;
  function mountLanding() {
    landing = createLockedLanding({ bridge, invoke, flush: flushLocal, onView: () => render() });
    landing.mount();
  }
  if (kind === 'main' && bridge) {
    const recovery = createLoginRecovery({
      bridge,
      invoke,
      storage,
      sessionStorage: win.sessionStorage,
      reusableRuntime: () => {
        const s = state?.getSnapshot();
        return Boolean(s && !s.disposed && s.remoteAuth !== 'signed-out');
      },
      resetLocalData: (ownerId, options) => store.resetFor(ownerId, options),
      clearUserCaches: () => store.clearUserCaches(),
      onView: ({ failed }) => alertSlot.replaceChildren(...(failed ? [recoveryAlert(app, () => recovery.retry())] : [])),
    });
    recovery.mount();
  }

  if (!config) {
    earlyKeys?.stop();
    if (bridge) {
      mountLanding();
    } else {
      // An ordinary browser: the application without any desktop feature.
      await store.hydrate().catch(() => {});
      installRouter(win, () => render());
    }
    render();
    return app;
  }

  // --- the application proper
  await store.hydrate().catch(() => {});
  takeFreshEnvironmentHint(win.sessionStorage, config.ownerId);
  boundary?.mount();
  installRouter(win, () => render());
  sessionStore.refetch().catch(() => {});
  const upsertRows = new Map();
  listenUpserts(bridge, { getThing: (id) => store.getThing(id), rows: upsertRows, ownerId: () => store.owner(), onChange: (row) => store.rows.set(row.id, row) && scheduleRender() }, () => true).catch(() => {});

  if (kind === 'quick-add') {
    // A draft typed in this panel's page before its web process ended is the line's again.
    const held = await quickAdd.takeHeldDraft(store.owner());
    if (held) quickDraft = held;
    const shown = () => {
      const restored = quickAdd.onShown(store.owner(), quickDraft);
      if (!typedThisShowing) {
        setQuickDraft(restored);
        if (quickExpanded) {
          quickExpanded = false;
          quickView = null;
        }
      }
      render();
      focusQuickField();
    };
    bridge.listen('quick-add:shown', shown).catch(() => {});
    // The first showing may build the panel and announce itself before this page listens: a
    // page that starts in a shown panel takes that showing as its own, and so does a page that
    // becomes visible before the announcement reaches it.
    if (doc.visibilityState === 'visible') shown();
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') {
        quickAdd.reset({ ownerId: store.owner(), draft: quickDraft, keep: true });
        typedThisShowing = false;
      } else {
        shown();
      }
    });
  }

  if (kind === 'main') {
    const notifications = createNotificationService({ invoke, win });
    const updates = createUpdateManager({
      invoke,
      Channel: bridge.Channel,
      isMain: true,
      runningVersion: () => app.version(),
      ui: {
        badge: (on) => ((updateBadge = on), app.settings?.rerender()),
        prompt: (update) => showUpdatePrompt(update),
        toast: (key) => app.toast(key),
        progress: (percent) => {
          if (!installButton) return;
          installButton.disabled = true;
          installButton.textContent =
            percent === null ? t('settings.general.desktopUpdateDownloading') : t('settings.general.desktopUpdateDownloadingPercent', { percent });
        },
        restarting: () => app.toast('settings.general.desktopUpdateRestarting'),
      },
    });
    app.updates = updates;
    app.notifications = notifications;
    app.settings = createSettingsDialog(app);
    updates.mount();
    bridge.listen('menu:check-update', () => updates.manualCheck()).catch(() => {});
    createSettingsDialogHost({ bridge, invoke, win, open: (tab) => app.settings.open(tab) }).mount();
    createNotificationClickConsumer({
      bridge,
      invoke,
      win,
      isReady: () => store.hydrated && store.owner() === config.ownerId,
      getThing: (id) => store.getThing(id),
      openThing: (id) => app.openThing(id),
    }).mount();
    startAppIntents();
    startPushWatcher();
    recordAuthIncidents();
  }
  render();
  if (kind === 'quick-add') {
    const field = focusQuickField();
    if (field && earlyKeys) replayEarlyKeys(earlyKeys, field);
  }
  return app;

  // Replays the kept keys into the line (a printable key, Backspace, and Enter as the line's
  // own Enter) and stops keeping them.
  function replayEarlyKeys(early, field) {
    const keys = early.stop();
    if (keys.length === 0) return;
    noteTyping();
    let enter = null;
    for (const key of keys) {
      if (enter) break;
      if (key.key === 'Enter') enter = key;
      else if (key.key === 'Backspace') field.value = field.value.slice(0, -1);
      else field.value += key.key;
    }
    setQuickDraft(field.value);
    field.setSelectionRange?.(field.value.length, field.value.length);
    if (enter) quickEnter(enter.shiftKey).catch(() => {});
  }

  function startAppIntents() {
    let intentsBridge = null;
    let identityKey = null;
    const identity = () => {
      const session = app.session();
      return { ownerId: session?.user?.id ?? null, authSessionId: session?.session?.id ?? null, pending: false };
    };
    const runAction = createIntentActions({
      data: store,
      invoke,
      navigate: (path) => win.history.pushState(null, '', path),
      currentPath: () => win.location.pathname,
      openThing: (id) => app.openThing(id),
      inboxTitle: () => (locale === 'zh-CN' ? '收件箱' : 'Inbox'),
      decodeImage: async (blob) => (typeof win.createImageBitmap === 'function' ? Boolean(await win.createImageBitmap(blob)) : true),
    });
    const remount = () => {
      const id = identity();
      const key = `${id.ownerId}|${id.authSessionId}`;
      if (key === identityKey) return;
      identityKey = key;
      intentsBridge?.unmount();
      intentsBridge = createAppIntentsBridge({
        bridge,
        invoke,
        identity,
        isDataReady: (ownerId) => store.hydrated && store.owner() === ownerId,
        runAction,
        // One line of text: the console shows an object as "[object Object]".
        telemetry: (name, data) => console.warn(`${name} ${JSON.stringify(data)}`),
      });
      intentsBridge.mount();
    };
    state.subscribe(() => remount());
    onSessionChange = remount;
    remount();
  }

  // A session the service refused is an auth incident: it is kept with the session cookie's
  // diagnostics, for the support case that may follow.
  function recordAuthIncidents() {
    let last = state.getSnapshot().remoteAuth;
    state.subscribe((snapshot) => {
      const previous = last;
      last = snapshot.remoteAuth;
      if (snapshot.remoteAuth !== 'rejected' || previous === 'rejected') return;
      captureAuthIncident(storage, invoke, { kind: 'remote-auth-rejected', previous }).catch(() => {});
    });
  }

  function startPushWatcher() {
    let source = null;
    let passTimer = null;
    const open = () => {
      // A source that ended because the runtime went (revocation, unload) is not renewed.
      if (state.getSnapshot().disposed || state.getSnapshot().remoteAuth === 'signed-out') return;
      try {
        source = createEventSource('/api/sync/events', { window: win });
      } catch {
        return;
      }
      const replace = (delay) => {
        source.close();
        if (!state.getSnapshot().disposed && state.getSnapshot().remoteAuth !== 'signed-out') win.setTimeout(open, delay);
      };
      source.addEventListener('changed', () => {
        if (passTimer !== null) return;
        passTimer = win.setTimeout(() => {
          passTimer = null;
          store.hydrate().catch(() => {});
        }, 1000);
      });
      source.addEventListener('reconnect', () => replace(0));
      source.addEventListener('capacity', () => replace(PUSH_RESTART_MS));
      source.addEventListener('error', () => {
        if (source.readyState === 2) replace(PUSH_RESTART_MS);
      });
    };
    open();
  }

  function showUpdatePrompt(update) {
    const dialog = modal(
      doc,
      { role: 'dialog' },
      h(doc, 'h2', {}, t('settings.general.desktopUpdateDialogTitle')),
      h(doc, 'p', {}, `${t('settings.general.desktopUpdateCurrentVersion')}: ${app.version() || '—'}`),
      h(doc, 'p', {}, `${t('settings.general.desktopUpdateNewVersion')}: ${update.version ?? ''}`),
      h(doc, 'pre', {}, update.body ?? ''),
      h(doc, 'button', { type: 'button', onclick: () => app.updates.installing || ((updatePrompt = null), render()) }, t('settings.general.desktopUpdateLater')),
      (installButton = h(doc, 'button', { type: 'button', onclick: () => app.updates.install(update) }, t('settings.general.desktopUpdateInstall'))),
    );
    updatePrompt = dialog;
    render();
  }
}
