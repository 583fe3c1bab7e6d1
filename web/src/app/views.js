// The host application's plain, labelled views: the shell with its route views, the item
// editor, the quick-add and tray panels, the save overlay, the locked landing page and the
// recovery alert.
import { h, modal } from './dom.js';
import { resolveRoute, UNKNOWN_ROUTE_TEXT } from '../desktop/routes.js';
import { handleLinkClick, navigate } from '../desktop/navigation.js';
import { fetchRemoteAttachment, presentAttachment } from './attachments.js';
import { selectTrayList, selectedTrayList } from '../tray-client.js';

const NAV = ['today', 'plan', 'notes', 'tasks', 'goals', 'events', 'history', 'agent', 'settings'];

export function statusLine(doc, text) {
  return h(doc, 'p', { class: 'status-line', role: 'status' }, text);
}

function taskRow(app, row) {
  const { doc } = app;
  return h(
    doc,
    'li',
    { 'data-thing-id': row.id },
    h(doc, 'button', { type: 'button', class: 'thing', onclick: () => app.openThing(row.id) }, row.title || '—'),
    h(doc, 'small', {}, row.kind),
  );
}

function thingsList(app, rows, label) {
  const { doc } = app;
  if (rows.length === 0) return h(doc, 'p', { class: 'empty' }, app.t('app.empty'));
  return h(doc, 'ul', { class: 'things', 'aria-label': label }, rows.map((r) => taskRow(app, r)));
}

// Kept across renders (per list and locale), so that a render does not drop a title being typed.
function addForm(app, listId) {
  return app.kept(`add-form:${app.locale()}:${listId}`, () => buildAddForm(app, listId));
}

function buildAddForm(app, listId) {
  const { doc } = app;
  const input = h(doc, 'input', { type: 'text', 'aria-label': app.t('things.addTask.quickAddWindowPlaceholder'), placeholder: app.t('things.addTask.quickAddWindowPlaceholder') });
  return h(
    doc,
    'form',
    {
      class: 'add',
      onsubmit: async (e) => {
        e.preventDefault();
        const title = input.value.trim();
        if (!title) return;
        input.value = '';
        await app.createThing({ title, kind: 'task', listId });
      },
    },
    input,
  );
}

export function routeView(app, path) {
  const { doc, t } = app;
  const route = resolveRoute(path);
  if (route.redirect) {
    navigate(app.win, route.redirect, { replace: true });
    return null;
  }
  if (route.unknown !== undefined) return h(doc, 'section', { class: 'view unknown' }, h(doc, 'p', {}, UNKNOWN_ROUTE_TEXT + route.unknown));
  const rows = app.things();
  const title = t(`app.views.${route.view}`);
  const section = h(doc, 'section', { class: `view ${route.view}`, 'aria-label': title }, h(doc, 'h1', {}, title));
  if (route.view === 'today' || route.view === 'tasks') {
    section.append(addForm(app, app.inboxId), thingsList(app, rows.filter((r) => r.kind === 'task'), title));
  } else if (route.view === 'list') {
    section.append(addForm(app, route.params.listId), thingsList(app, rows.filter((r) => r.listId === route.params.listId), title));
  } else if (route.view === 'notes') {
    section.append(thingsList(app, rows.filter((r) => r.kind === 'note'), title));
  } else if (route.view === 'settings') {
    section.append(h(doc, 'button', { type: 'button', onclick: () => app.settings?.open(null) }, t('settings.title')));
  } else {
    section.append(h(doc, 'p', { class: 'empty' }, t('app.empty')));
  }
  return section;
}

export function shellView(app, path) {
  const { doc, t, win } = app;
  const nav = h(
    doc,
    'nav',
    { class: 'sidebar', 'aria-label': 'Tamblor', onclick: (e) => handleLinkClick(win, e) },
    NAV.map((name) => h(doc, 'a', { href: `/${name}`, 'aria-current': path === `/${name}` ? 'page' : null }, t(`app.views.${name}`))),
  );
  const session = app.session();
  const header = h(
    doc,
    'header',
    { class: 'top' },
    h(doc, 'span', { class: 'who' }, session?.user?.name ?? session?.user?.email ?? session?.user?.id ?? ''),
    session ? h(doc, 'button', { type: 'button', class: 'sign-out', onclick: () => app.signOut() }, t('app.signOut')) : null,
  );
  return h(doc, 'div', { class: 'shell' }, nav, h(doc, 'main', { class: 'content' }, header, routeView(app, path)));
}

// The item editor: title, note, attachments.
export function editorView(app, row, { onClose }) {
  const { doc, t } = app;
  const title = h(doc, 'input', { type: 'text', value: row.title, 'aria-label': 'title' });
  const note = h(doc, 'textarea', { 'aria-label': 'note' }, (row.note ?? []).filter((b) => b.type === 'paragraph').map((b) => b.text).join('\n'));
  note.addEventListener('paste', (event) => {
    const data = event.clipboardData;
    if (data && (data.files?.length > 0 || data.types?.includes?.('text/html'))) return;
    const pasted = data?.getData?.('text/plain') ?? '';
    setTimeout(() => {
      app.pasteFromNativeClipboard(row.id, pasted).then(
        (plan) => {
          if (plan?.kind === 'redo') note.value = note.value.replace(pasted, plan.text);
        },
        () => {},
      );
    }, 0);
  });
  const shown = h(doc, 'div', { class: 'attachment-view' });
  const attachmentItems = (list) =>
    (list ?? []).map((a) =>
      h(
        doc,
        'li',
        {},
        h(doc, 'span', {}, a.name ?? a.id),
        h(doc, 'button', { type: 'button', onclick: () => showAttachment(app, a, shown, false) }, '👁'),
        h(doc, 'button', { type: 'button', onclick: () => showAttachment(app, a, shown, true) }, '⬇'),
      ),
    );
  const attachments = h(doc, 'ul', { class: 'attachments' }, attachmentItems(row.attachments));
  // The list is updated in place, so that what is typed in the fields stays.
  const picker = h(doc, 'input', {
    type: 'file',
    class: 'attach-file',
    onchange: async (event) => {
      const file = event.target.files?.[0];
      event.target.value = '';
      if (!file) return;
      try {
        const updated = await app.attachFile(row.id, file);
        if (updated) attachments.replaceChildren(...attachmentItems(updated.attachments));
      } catch (error) {
        app.toast(null, String(error?.message ?? error));
      }
    },
  });
  const attach = h(doc, 'label', { class: 'attach' }, t('things.attachments.add'), picker);
  const save = async () => {
    await app.updateThing(row.id, { title: title.value.trim() || row.title, note: note.value.split(/\r?\n/).filter(Boolean).map((text) => ({ type: 'paragraph', text })) });
    onClose();
  };
  return modal(
    doc,
    { class: 'editor', role: 'dialog', 'aria-modal': 'true', 'data-thing-id': row.id, onkeydown: (e) => e.key === 'Escape' && onClose() },
    title,
    note,
    attachments,
    attach,
    shown,
    h(doc, 'button', { type: 'button', onclick: save }, 'OK'),
    h(doc, 'button', { type: 'button', onclick: onClose }, t('settings.close')),
  );
}

async function showAttachment(app, attachment, target, download) {
  const { doc, win } = app;
  try {
    let blob;
    const local = await app.readAttachment(attachment.id);
    if (local?.blob) blob = local.blob;
    else if (typeof attachment.storageKey === 'string' && attachment.storageKey.startsWith('things/')) blob = await fetchRemoteAttachment(win, attachment.storageKey);
    else return;
    const shown = await presentAttachment(win, blob, attachment.name ?? attachment.id, { download, isCurrent: () => target.isConnected });
    if (shown.kind === 'inline') {
      const media = shown.type.startsWith('image/')
        ? h(doc, 'img', { src: shown.url, alt: attachment.name ?? '' })
        : shown.type.startsWith('audio/')
          ? h(doc, 'audio', { src: shown.url, controls: true })
          : shown.type.startsWith('video/')
            ? h(doc, 'video', { src: shown.url, controls: true })
            : h(doc, 'pre', {}, await blob.text());
      target.replaceChildren(media);
    } else if (shown.kind === 'link') {
      target.replaceChildren(h(doc, 'a', { href: shown.url, download: shown.name }, shown.name));
    }
  } catch (error) {
    if (error?.reason !== 'changed') app.toast(null, String(error?.message ?? error));
  }
}

export function overlayView(app, phase, onRetry) {
  const { doc, t } = app;
  const failed = phase === 'save-failed';
  return h(
    doc,
    'div',
    { class: 'overlay', role: 'alertdialog', 'aria-live': 'assertive' },
    h(doc, 'p', {}, t(failed ? 'auth.desktopOffline.saveFailed' : 'auth.desktopOffline.saving')),
    failed ? h(doc, 'button', { type: 'button', onclick: onRetry }, t('auth.desktopOffline.retrySave')) : null,
  );
}

export function landingView(app, error, { onLogin, onRetry }) {
  const { doc, t } = app;
  const errorText = error === 'loginOpenFailed' ? t('auth.desktopLoginOpenFailed') : error === 'saveStateFailed' ? t('auth.desktopOffline.saveStateFailed') : error ? t('auth.desktopOffline.saveFailed') : null;
  return h(
    doc,
    'section',
    { class: 'landing', 'aria-labelledby': 'landing-title' },
    h(doc, 'h1', { id: 'landing-title' }, t('auth.desktopOffline.landingTitle')),
    h(doc, 'p', {}, t('auth.desktopOffline.landingDescription')),
    h(doc, 'button', { type: 'button', onclick: onLogin }, t('auth.sessionRevokedAction')),
    errorText ? h(doc, 'p', { class: 'error', role: 'alert' }, errorText) : null,
    error === 'saveFailed' || error === 'saveStateFailed' ? h(doc, 'button', { type: 'button', onclick: onRetry }, t('auth.desktopOffline.retrySave')) : null,
  );
}

export function recoveryAlert(app, onRetry) {
  const { doc, t } = app;
  return h(
    doc,
    'div',
    { class: 'recovery-alert', role: 'alert' },
    h(doc, 'span', {}, t('auth.desktopOffline.recoveryFailed')),
    h(doc, 'button', { type: 'button', onclick: onRetry }, t('auth.desktopOffline.retryRecovery')),
  );
}

export function sessionExpiredDialog(app, { onContinue, onLogin }) {
  const { doc, t } = app;
  return modal(
    doc,
    { role: 'alertdialog', 'aria-labelledby': 'expired-title' },
    h(doc, 'h2', { id: 'expired-title' }, t('auth.sessionRevokedTitle')),
    h(doc, 'p', {}, t('auth.desktopSessionExpiredDescription')),
    h(doc, 'button', { type: 'button', onclick: onContinue }, t('auth.continueOffline')),
    h(doc, 'button', { type: 'button', onclick: onLogin }, t('auth.sessionRevokedAction')),
  );
}

export function trayView(app) {
  const { doc, t, win } = app;
  const lists = app.lists();
  const selected = selectedTrayList(win.localStorage, lists);
  const select = h(
    doc,
    'select',
    {
      'aria-label': t('app.views.list'),
      onchange: (e) => {
        selectTrayList(win.localStorage, e.target.value === '' ? null : e.target.value);
        app.rerender();
      },
    },
    h(doc, 'option', { value: '', selected: selected === null }, t('app.tray.allTasks')),
    lists.map((l) => h(doc, 'option', { value: l.id, selected: selected === l.id }, l.title)),
  );
  const rows = app.things().filter((r) => r.kind === 'task' && (selected === null || r.listId === selected));
  return h(doc, 'section', { class: 'tray card', 'aria-label': 'tray' }, select, thingsList(app, rows, t('app.views.today')));
}
