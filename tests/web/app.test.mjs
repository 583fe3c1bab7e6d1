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

async function page(bridge, { path = '/today', owner = OWNER, onWindow = () => {} } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html data-desktop><body><div id="root"></div></body></html>', { url: `https://localhost${path}`, pretendToBeVisual: true });
  const win = dom.window;
  onWindow(win);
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

test('the tray page is clear from its first frame, before its bootstrap is answered', async () => {
  const { bridge } = nativeSide();
  let answer;
  bridge.on('desktop_offline_bootstrap_v1', () => new Promise((resolve) => (answer = resolve)));
  let early;
  const started = page(bridge, { path: '/desktop/tray', onWindow: (w) => (early = w) });
  await until(() => answer, 'the bootstrap call');
  try {
    assert.ok(early.document.body.classList.contains('transparent'));
  } finally {
    answer(bootstrap);
  }
  const { doc: loaded, app, win } = await started;
  try {
    assert.ok(loaded.body.classList.contains('transparent'));
  } finally {
    app.uninstall();
    win.close();
  }
});

test('keys typed in a shown panel before its showing is announced stay in the line', async () => {
  const { bridge } = nativeSide();
  const { doc, app, win } = await page(bridge, { path: '/desktop/quick-add' });
  try {
    const line = doc.querySelector('.quick-add-input');
    line.value = 'Call the';
    line.dispatchEvent(new win.Event('input'));
    bridge.emit('quick-add:shown', null);
    await flush();
    assert.equal(doc.querySelector('.quick-add-input'), line, 'the line is the same element');
    assert.equal(line.value, 'Call the');
    assert.equal(doc.activeElement, line);
  } finally {
    app.uninstall();
    win.close();
  }
});

test('the quick-add line is held natively as typed; a page that follows an end of its web process starts with it', async () => {
  const { bridge } = nativeSide();
  let held = { ownerId: OWNER, draft: 'Half typed' };
  bridge.on('get_quick_add_draft', () => held).on('set_quick_add_draft', ({ ownerId, draft }) => ((held = draft ? { ownerId, draft } : null), null));
  const { doc, app, win } = await page(bridge, { path: '/desktop/quick-add' });
  try {
    const line = doc.querySelector('.quick-add-input');
    assert.equal(line.value, 'Half typed', 'the first show of the new page keeps the held draft');
    assert.equal(doc.activeElement, line);
    line.value = 'Half typed more';
    line.dispatchEvent(new win.Event('input'));
    await flush();
    assert.deepEqual(held, { ownerId: OWNER, draft: 'Half typed more' });
    line.value = '';
    line.dispatchEvent(new win.Event('input'));
    await flush();
    assert.equal(held, null, 'an emptied line holds nothing');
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
    const title = doc.querySelector('.quick-add.expanded [aria-label="title"]');
    assert.equal(title.value, 'Buy milk');
    assert.equal(doc.activeElement, title, 'the full editor opens with the focus in its title');
    note.value = 'two litres';
    note.focus();
    // A row written meanwhile changes the store: the panel renders again.
    await app.createThing({ title: 'Elsewhere', kind: 'task', listId: app.inboxId });
    await flush();
    assert.equal(doc.querySelector('.quick-add.expanded [aria-label="note"]'), note);
    assert.equal(note.value, 'two litres');
    assert.equal(doc.activeElement, note);
    // Escape cancels the editor: back to the single line, with the focus in it.
    note.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    assert.equal(doc.querySelector('.quick-add.expanded'), null);
    assert.equal(doc.activeElement, doc.querySelector('.quick-add-input'));
    assert.equal(doc.activeElement.value, 'Buy milk');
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

test('an item editor attaches a file: kept locally, uploaded with a verified session, the key on the row', async () => {
  const { bridge } = nativeSide();
  bridge
    .on('desktop_attachment_upload_begin', () => null)
    .on('desktop_attachment_upload_write', () => null)
    .on('desktop_attachment_upload_finish', ({ uploadId }) => `things/${OWNER}/upload-${uploadId}`);
  const { doc, app, win } = await page(bridge);
  try {
    await until(() => app.state.getSnapshot().remoteAuth === 'verified', 'session verified');
    const row = await app.createThing({ title: 'With a file', kind: 'task', listId: app.inboxId });
    assert.ok(await app.openThing(row.id));
    const picker = doc.querySelector('.editor input[type="file"]');
    assert.equal(picker.closest('label').textContent, '添加附件');
    // jsdom's File has no arrayBuffer(); the web view's has, as node's does.
    const file = new File(['report body'], 'report.txt', { type: 'text/plain' });
    Object.defineProperty(picker, 'files', { value: [file], configurable: true });
    picker.dispatchEvent(new win.Event('change'));
    await until(() => store(app, row.id)?.attachments?.[0]?.storageKey?.startsWith('things/'), 'uploaded');
    const [begin] = bridge.callsOf('desktop_attachment_upload_begin');
    assert.deepEqual(begin.metadata, { thingId: row.id, attachmentId: store(app, row.id).attachments[0].id, fileName: 'report.txt', contentType: 'text/plain', size: 11 });
    assert.deepEqual(bridge.callsOf('desktop_attachment_upload_write').map((w) => w.bytes.length), [11]);
    assert.equal(store(app, row.id).attachments[0].storageKey, `things/${OWNER}/upload-${begin.uploadId}`);
    const local = await app.store.readAttachment(store(app, row.id).attachments[0].id);
    assert.equal(await local.blob.text(), 'report body');
    await until(() => doc.querySelectorAll('.editor .attachments li').length === 1, 'the editor lists it');
    assert.equal(doc.querySelector('.editor .attachments li span').textContent, 'report.txt');
  } finally {
    app.uninstall();
    win.close();
  }
});
const store = (app, id) => app.store.rows.get(id);

test('the AI tools section of the settings: state, connect after the plan, disconnect', async () => {
  const { bridge } = nativeSide();
  let hooks = { claude: false, codex: false, workbuddy: true };
  bridge
    .on('ai_handoff_probe_apps', () => ({ claudeApp: true, claudeCli: true, codex: false, workbuddy: true }))
    .on('ai_handoff_local_status', () => ({ deviceId: 'device-1', deviceName: null, hooks }))
    .on('ai_handoff_plan_install', () => ['/home/u/.claude/settings.json', '/home/u/.tamblor/hooks/tamblor-hook.sh', '/home/u/.tamblor/credentials.json'])
    .on('ai_handoff_install', ({ hooks: installed }) => ((hooks = { ...hooks, [installed[0]]: true }), null))
    .on('ai_handoff_uninstall', ({ hooks: removed }) => ((hooks = { ...hooks, [removed[0]]: false }), null))
    .on('desktop_get_preferences', () => ({ trayVisible: true, autostartEnabled: false, autostartError: null, platform: 'linux', developerMode: false }))
    .on('get_quick_add_shortcut', () => null)
    .on('get_tray_shortcut', () => null);
  const { doc, app, win } = await page(bridge);
  const click = (el) => el.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  const tool = (kind) => doc.querySelector(`.settings [data-tool="${kind}"]`);
  const button = (el, text) => [...el.querySelectorAll('button')].find((b) => b.textContent === text);
  try {
    app.settings.open('general');
    click(doc.querySelector('.settings [role="tab"][data-tab="ai-tools"]'));
    assert.equal(doc.querySelector('.settings [role="tab"][data-tab="ai-tools"]').textContent, 'AI 工具');
    await until(() => tool('codex'), 'tools shown');
    assert.equal(tool('codex').querySelector('.tool-state').textContent, '未找到此应用');
    assert.equal(tool('workbuddy').querySelector('.tool-state').textContent, '已连接');
    click(button(tool('claude-code'), '连接'));
    await until(() => doc.querySelector('.ai-plan'), 'the plan shown');
    assert.deepEqual(bridge.callsOf('ai_handoff_plan_install'), [{ hooks: ['claude'] }]);
    assert.equal(doc.querySelectorAll('.ai-plan li').length, 3);
    click(doc.querySelector('.ai-plan button.confirm'));
    await until(() => tool('claude-code')?.querySelector('.tool-state').textContent === '已连接', 'connected');
    assert.deepEqual(bridge.callsOf('ai_handoff_install'), [{ hooks: ['claude'], deviceId: 'device-1', deviceName: 'Mac', deviceKey: '', apiBase: 'https://tamblor.com' }]);
    click(button(tool('workbuddy'), '断开'));
    await until(() => tool('workbuddy')?.querySelector('.tool-state').textContent === '未连接', 'disconnected');
    assert.deepEqual(bridge.callsOf('ai_handoff_uninstall'), [{ hooks: ['workbuddy'], removeKey: false }]);
  } finally {
    app.uninstall();
    win.close();
  }
});

test('a session the service refuses is recorded as an auth incident with the cookie diagnostics', async () => {
  const { bridge } = nativeSide();
  bridge
    .on('desktop_http_request', () => ({ status: 401, headers: [], body: [] }))
    .on('get_session_cookie_diagnostics', () => ({ present: true, secure: true, expiresAt: null, storeError: null }));
  const { app, win } = await page(bridge);
  try {
    await until(() => app.state.getSnapshot().remoteAuth === 'rejected', 'session refused');
    await until(() => readAuthIncident(win.localStorage)?.sessionCookie, 'incident recorded');
    const incident = readAuthIncident(win.localStorage);
    assert.equal(incident.kind, 'remote-auth-rejected');
    assert.deepEqual(incident.sessionCookie, { present: true, secure: true, expiresAt: null, storeError: null });
    assert.equal(bridge.callsOf('get_session_cookie_diagnostics').length, 1);
  } finally {
    app.uninstall();
    win.close();
  }
});
