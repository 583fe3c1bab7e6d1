// The host application in a jsdom page over the fake page bridge: bootstrap, the views, the
// local database and its flush, revocation, notification clicks and a blocked bootstrap.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { IDBFactory } from 'fake-indexeddb';
import { FakeBridge, flush, until } from './support/fake-bridge.mjs';
import { MemoryStorage } from './support/migration-fixture.mjs';
import { presentedSession } from '../../web/src/app/session-store.js';
import { captureAuthIncident, readAuthIncident } from '../../web/src/auth-incident.js';
import { presentAttachment } from '../../web/src/app/attachments.js';

const OWNER = 'owner-1';
const session = { user: { id: OWNER, name: 'Ada' }, session: { id: 'sess-1', userId: OWNER } };
const bootstrap = { schemaVersion: 1, ownerId: OWNER, migrationState: 'verified', hostQualified: true, apiOrigin: 'https://tamblor.com', generation: 2, localSession: session };

function nativeSide() {
  let locked = false;
  let epoch = 0;
  const bridge = new FakeBridge()
    .on('desktop_offline_bootstrap_v1', () => bootstrap)
    .on('desktop_identity_status', () => ({ locked, epoch }))
    .on('desktop_local_identity_flushed', () => null)
    .on('desktop_get_app_offline', () => ({ enabled: false, available: false }))
    .on('desktop_http_request', ({ request }) => ({ status: 200, headers: [['content-type', 'application/json']], body: [...Buffer.from(JSON.stringify(request.path === '/api/auth/get-session' ? session : {}))] }))
    .on('desktop_sync_subscribe', () => null)
    .on('desktop_sync_unsubscribe', () => null)
    .on('desktop_intents_ready', () => [])
    .on('desktop_intents_unready', () => null)
    .on('desktop_settings_ready', () => null)
    .on('desktop_notification_ready', () => null)
    .on('desktop_login_pending', () => null)
    .on('plugin:event|emit', () => null);
  return { bridge, lock: (e) => ((locked = true), (epoch = e)) };
}

async function page(bridge, { path = '/today', owner = OWNER } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html data-desktop><body><div id="root"></div></body></html>', { url: `https://localhost${path}`, pretendToBeVisual: true });
  const win = dom.window;
  win.__TAMBLOR_INTERNALS__ = bridge.internals;
  if (owner) win.localStorage.setItem('tamblor-local-tbthings:owner', owner);
  const errors = [];
  const originalError = console.error;
  console.error = (...args) => errors.push(args.join(' '));
  const { startApp } = await import('../../web/src/app/start.js');
  try {
    const app = await startApp({ window: win, indexedDB: new IDBFactory() });
    await flush();
    return { win, app, doc: win.document, errors };
  } finally {
    console.error = originalError;
  }
}

test('the main window: today view, a new task written to the database and announced, unknown routes', async () => {
  const { bridge } = nativeSide();
  const { doc, app, win } = await page(bridge);
  try {
    assert.equal(doc.querySelector('h1').textContent, '今天');
    await until(() => app.state.getSnapshot().remoteAuth === 'verified', 'session verified');
    const input = doc.querySelector('form.add input');
    input.value = 'Write report';
    doc.querySelector('form.add').dispatchEvent(new win.Event('submit', { cancelable: true }));
    await until(() => doc.querySelector('.things li') && bridge.callsOf('plugin:event|emit').length > 0, 'row shown and announced');
    const id = doc.querySelector('.things li').getAttribute('data-thing-id');
    const stored = await app.store.getThing(id);
    assert.equal(stored.title, 'Write report');
    assert.deepEqual(bridge.callsOf('plugin:event|emit').at(-1).payload.id, id);
    assert.ok(bridge.callsOf('desktop_sync_subscribe').length >= 1, 'the push channel subscribed once verified');
    win.history.pushState(null, '', '/somewhere/else');
    await flush();
    assert.equal(doc.querySelector('.view.unknown p').textContent, '此页面尚未接入桌面本地入口：/somewhere/else');
    assert.ok(await app.openThing(id));
    assert.ok(doc.querySelector(`.editor[data-thing-id="${id}"]`));
  } finally {
    app.uninstall();
    win.close();
  }
});

test('renders keep the open editor, the add box with their unsaved typing and focus, and the update prompt', async () => {
  const { bridge } = nativeSide();
  bridge.on('plugin:updater|check', () => ({ rid: 7, version: '0.7.0', body: 'notes' }));
  const { doc, app, win } = await page(bridge);
  try {
    const row = await app.createThing({ title: 'Draft', kind: 'task', listId: app.inboxId });
    assert.ok(await app.openThing(row.id));
    const editor = doc.querySelector('.editor');
    editor.querySelector('[aria-label="title"]').value = 'Draft, retitled';
    const note = editor.querySelector('[aria-label="note"]');
    note.value = 'typed but not saved';
    note.focus();
    note.setSelectionRange(5, 5);
    doc.querySelector('form.add input').value = 'half a tit';
    bridge.emit('menu:check-update', null);
    await until(() => doc.querySelector('.dialog-slot pre')?.textContent === 'notes', 'update prompt');
    // A row written elsewhere changes the store: the page renders again.
    await app.createThing({ title: 'Another', kind: 'task', listId: app.inboxId });
    await until(() => doc.querySelectorAll('.things li').length === 2, 'second row shown');
    assert.equal(doc.querySelector('.editor'), editor);
    assert.equal(editor.querySelector('[aria-label="title"]').value, 'Draft, retitled');
    assert.equal(note.value, 'typed but not saved');
    assert.equal(doc.activeElement, note, 'the field being typed in keeps the focus');
    assert.equal(note.selectionStart, 5);
    assert.equal(doc.querySelector('form.add input').value, 'half a tit');
    assert.equal(doc.querySelector('.dialog-slot pre')?.textContent, 'notes', 'the prompt stays');
    const later = [...doc.querySelectorAll('.dialog-slot button')].find((b) => b.textContent === '稍后再说');
    later.dispatchEvent(new win.MouseEvent('click'));
    assert.equal(doc.querySelector('.dialog-slot pre'), null);
    assert.equal(doc.querySelector('.editor'), editor);
    // Closed and opened again, the editor shows the stored row afresh.
    editor.querySelector('[aria-label="title"]').dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    assert.equal(doc.querySelector('.editor'), null);
    assert.ok(await app.openThing(row.id));
    assert.equal(doc.querySelector('.editor [aria-label="title"]').value, 'Draft');
  } finally {
    app.uninstall();
    win.close();
  }
});

test('a quick-add page that starts in a shown panel has its field focused: the showing came before it listened', async () => {
  const { bridge } = nativeSide();
  const { doc, app, win } = await page(bridge, { path: '/desktop/quick-add' });
  try {
    assert.equal(doc.visibilityState, 'visible');
    assert.equal(doc.activeElement, doc.querySelector('.quick-add-input'));
  } finally {
    app.uninstall();
    win.close();
  }
});

test('the quick-add panel keeps its full editor and focus across a render', async () => {
  const { bridge } = nativeSide();
  const { doc, app, win } = await page(bridge, { path: '/desktop/quick-add' });
  try {
    const line = doc.querySelector('.quick-add-input');
    line.value = 'Buy milk';
    line.dispatchEvent(new win.Event('input'));
    line.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', shiftKey: true }));
    const note = doc.querySelector('.quick-add.expanded [aria-label="note"]');
    assert.equal(doc.querySelector('.quick-add.expanded [aria-label="title"]').value, 'Buy milk');
    note.value = 'two litres';
    note.focus();
    // A row written meanwhile changes the store: the panel renders again.
    await app.createThing({ title: 'Elsewhere', kind: 'task', listId: app.inboxId });
    await flush();
    assert.equal(doc.querySelector('.quick-add.expanded [aria-label="note"]'), note);
    assert.equal(note.value, 'two litres');
    assert.equal(doc.activeElement, note);
  } finally {
    app.uninstall();
    win.close();
  }
});

test('a confirmed revocation flushes, shows the landing page and acknowledges the epoch', async () => {
  const native = nativeSide();
  const { doc, app, win } = await page(native.bridge);
  try {
    native.lock(4);
    native.bridge.emit('desktop:identity-revoked', { epoch: 4 });
    await until(() => native.bridge.callsOf('desktop_local_identity_flushed').length > 0, 'acknowledged');
    assert.deepEqual(native.bridge.callsOf('desktop_local_identity_flushed'), [{ epoch: 4 }]);
    assert.equal(doc.querySelector('.landing h1').textContent, '请登录以继续使用 Tamblor');
    assert.equal(app.state.getSnapshot().remoteAuth, 'signed-out');
  } finally {
    app.uninstall();
    win.close();
  }
});

test('signing out goes through the desktop fetch and locks the page after its flush', async () => {
  const { bridge } = nativeSide();
  const { doc, app, win } = await page(bridge);
  try {
    await until(() => doc.querySelector('button.sign-out'), 'sign-out button');
    doc.querySelector('button.sign-out').click();
    await until(() => doc.querySelector('.landing'), 'landing page');
    const signOut = bridge.callsOf('desktop_http_request').find((c) => c.request.path === '/api/auth/sign-out');
    assert.equal(signOut.request.method, 'POST');
    assert.equal(app.state.getSnapshot().remoteAuth, 'signed-out');
  } finally {
    app.uninstall();
    win.close();
  }
});

test('attachments show inline only for passive types; markup and the rest leave as downloads', async () => {
  const urls = [];
  const win = { URL: { createObjectURL: (blob) => (urls.push(blob.type), `blob:${urls.length}`) } };
  const cases = [
    ['image/png', 'inline'],
    ['image/jpeg; charset=binary', 'inline'],
    ['text/plain', 'inline'],
    ['text/html', 'link'],
    ['image/svg+xml', 'link'],
    ['application/pdf', 'link'],
    ['', 'link'],
  ];
  for (const [type, kind] of cases) {
    const shown = await presentAttachment(win, new Blob(['x'], { type }), 'a', { isCurrent: () => true });
    assert.equal(shown.kind, kind, type);
  }
  // A download link never carries the markup's own type, so the page cannot render it.
  assert.deepEqual(urls.filter((t) => t !== 'image/png' && t !== 'image/jpeg' && t !== 'text/plain'), Array(4).fill('application/octet-stream'));
  assert.equal((await presentAttachment(win, new Blob(['x'], { type: 'image/png' }), 'a', { download: true })).kind, 'link');
});

test('the session shown to the application', () => {
  const snap = (patch) => ({ ownerId: OWNER, localSession: session, remoteAuth: 'unknown', disposed: false, ...patch });
  const fetched = { user: { id: OWNER, name: 'fresh' }, session: { id: 'sess-2' } };
  assert.equal(presentedSession(snap(), fetched), session);
  assert.equal(presentedSession(snap({ remoteAuth: 'verified' }), fetched), fetched);
  assert.equal(presentedSession(snap({ remoteAuth: 'verified' }), { user: { id: 'other' } }), session);
  assert.equal(presentedSession(snap({ remoteAuth: 'signed-out' }), fetched), null);
  assert.equal(presentedSession(snap({ disposed: true }), fetched), null);
});

test('an auth incident keeps the cookie diagnostics only for itself', async () => {
  const storage = new MemoryStorage();
  const stored = await captureAuthIncident(storage, async () => ({ present: true, secure: true, expiresAt: null, storeError: null }), { kind: 'sync-401' }, 1000);
  assert.deepEqual(stored.sessionCookie, { present: true, secure: true, expiresAt: null, storeError: null });
  let release;
  const slow = captureAuthIncident(storage, () => new Promise((r) => (release = r)), { kind: 'first' }, 2000);
  await flush();
  await captureAuthIncident(storage, null, { kind: 'second' }, 3000);
  release({ present: false });
  await slow;
  const last = readAuthIncident(storage, 3000);
  assert.equal(last.kind, 'second');
  assert.equal(last.sessionCookie, null);
  assert.equal(readAuthIncident(storage, 3000 + 15 * 24 * 3600 * 1000), null);
});

test('in an ordinary browser the application runs without any desktop feature', async () => {
  const dom = new JSDOM('<!DOCTYPE html><html><body><div id="root"></div></body></html>', { url: 'https://localhost/notes', pretendToBeVisual: true });
  const { startApp } = await import('../../web/src/app/start.js');
  const app = await startApp({ window: dom.window, indexedDB: new IDBFactory() });
  assert.equal(dom.window.document.querySelector('h1').textContent, '笔记');
  assert.equal(dom.window.document.documentElement.hasAttribute('data-desktop'), false);
  assert.equal(app.state, null);
  app.uninstall();
  dom.window.close();
});

test('a stored owner that differs blocks the bootstrap: no runtime, the landing page only', async () => {
  const { bridge } = nativeSide();
  const { doc, errors, app, win } = await page(bridge, { owner: 'someone-else' });
  assert.ok(errors.includes('[desktop-offline] bootstrap blocked'));
  assert.ok(doc.querySelector('.landing'));
  assert.equal(bridge.callsOf('desktop_http_request').length, 0);
  assert.equal(app.state, null);
  app.uninstall();
  win.close();
});
