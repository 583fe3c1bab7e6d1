// The desktop integrations of the web application over a fake page bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, flush, until } from './support/fake-bridge.mjs';
import { bridgeFailure, createAppIntentsBridge, createAppIntentsLoginBridge, createIntentActions, uuidV5Hex } from '../../web/src/desktop-app-intents.js';
import { createNotificationClickConsumer, createNotificationService } from '../../web/src/notification-service.js';
import { shortcutFromKeyEvent, shortcutSymbols } from '../../web/src/shortcut.js';
import { createDesktopSettings, createShortcutSetting, settingsFailureText } from '../../web/src/desktop-settings.js';
import { createSettingsDialogHost } from '../../web/src/settings-dialog-host.js';
import { createUpdateManager, decideUpdate } from '../../web/src/desktop-update.js';
import { mergeUpsert } from '../../web/src/desktop-bridge.js';
import { createQuickAddSession } from '../../web/src/quick-add-client.js';
import { clipboardPastePlan, readNativeClipboard } from '../../web/src/desktop-clipboard.js';
import { createHandoffBridge, newConversationUrl, resumeConversationUrl } from '../../web/src/ai-handoff/desktop-bridge.js';
import { selectTrayList, selectedTrayList } from '../../web/src/tray-client.js';
import { MemoryStorage } from './support/migration-fixture.mjs';

const OWNER = 'user-1';

// A clock whose timers fire at once, moving time forward by their delay.
function fastClock() {
  let now = 0;
  return {
    now: () => now,
    timers: {
      setTimeout: (fn, ms) => {
        now += ms;
        queueMicrotask(fn);
        return 0;
      },
      clearTimeout: () => {},
    },
  };
}

const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
const JPEG = [255, 216, 255, 224];
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

function memoryData() {
  const things = new Map();
  const attachments = new Map();
  let creates = 0;
  return {
    inboxId: 'inbox',
    things,
    attachments,
    creates: () => creates,
    flushOk: true,
    saveFails: new Set(),
    listLists: async () => [
      { id: 'work', title: 'Work', ownerId: OWNER },
      { id: 'smart', title: 'Smart', ownerId: OWNER, smart: true },
      { id: 'theirs', title: 'Theirs', ownerId: 'other' },
    ],
    hasList: async (id) => id === 'inbox' || id === 'work',
    listThings: async () => [...things.values()],
    getThing: async (id) => things.get(id) ?? null,
    async createThing(row) {
      creates++;
      const thing = { ...row, updatedAt: 1 };
      things.set(row.id, thing);
      return thing;
    },
    async saveAttachment(a) {
      if (this.saveFails.has(a.id)) throw new Error('disk full');
      attachments.set(a.id, a);
      return { id: a.id };
    },
    async deleteAttachment(id) {
      attachments.delete(id);
    },
    async flush() {
      return this.flushOk;
    },
  };
}

function intents(data = memoryData(), patch = {}) {
  const bridge = new FakeBridge()
    .on('desktop_intents_validate', () => null)
    .on('desktop_intents_resolve', () => null)
    .on('desktop_intents_unready', () => null);
  const clock = fastClock();
  let path = '/plan';
  const runAction = createIntentActions({
    data,
    invoke: bridge.invoke,
    navigate: (p) => (path = p),
    currentPath: () => path,
    openThing: async () => true,
    inboxTitle: () => '收件箱',
    ...clock,
    ...patch,
  });
  const request = (action, payload = {}, requestId = '0b8e3b9e-1d2c-4b6a-9f00-0123456789ab') =>
    runAction({ requestId, action, payload, ownerId: OWNER, sessionId: 's' }, () => true);
  return { bridge, data, request, runAction };
}

test('App Intents bridge: its own requests only, each executed once, resolved until it sticks', async () => {
  let resolveFails = true;
  const bridge = new FakeBridge().on('desktop_intents_resolve', () => {
    if (resolveFails) {
      resolveFails = false;
      throw 'Intent queue unavailable';
    }
    return null;
  });
  const clock = fastClock();
  let runs = 0;
  let identity = { ownerId: OWNER, authSessionId: 'auth-1', pending: false };
  const request = (id, sessionId = 'session-1') => ({ requestId: id, action: 'query_lists', payload: {}, ownerId: OWNER, sessionId });
  bridge.on('desktop_intents_ready', () => [request('r1'), request('r2', 'someone-else')]);
  bridge.on('desktop_intents_pull', () => [request('r1')]);
  bridge.on('desktop_intents_unready', () => null);
  const telemetry = [];
  const intentsBridge = createAppIntentsBridge({
    bridge,
    invoke: bridge.invoke,
    identity: () => identity,
    isDataReady: () => true,
    runAction: async () => {
      runs++;
      return { status: 'success', data: { ownerId: OWNER, entities: [] } };
    },
    telemetry: (name, data) => telemetry.push([name, data]),
    randomUUID: () => 'session-1',
    ...clock,
  });
  await intentsBridge.mount();
  assert.deepEqual(bridge.callsOf('desktop_intents_ready'), [{ ownerId: OWNER, sessionId: 'session-1' }]);
  assert.equal(runs, 1, 'the other session is skipped');
  bridge.emit('tamblor:app-intent-pending', null, 'main');
  await until(() => bridge.callsOf('desktop_intents_resolve').length === 2, 'second resolve');
  assert.equal(runs, 1, 'a repeated request reuses its execution');
  bridge.emit('tamblor:app-intent-pending', null, 'main');
  await flush();
  assert.equal(bridge.callsOf('desktop_intents_resolve').length, 2, 'resolved once it succeeded');
  assert.deepEqual(telemetry, [['desktop-app-intent.bridge-failed', { step: 'resolve', code: 'UNKNOWN', message: 'Intent queue unavailable' }]]);
  intentsBridge.unmount();
  await flush();
  assert.deepEqual(bridge.callsOf('desktop_intents_unready'), [{ sessionId: 'session-1' }]);

  // A pull while the request is still executing waits for that execution's one resolve.
  let finish;
  const busy = new FakeBridge().on('desktop_intents_ready', () => [request('r6')]).on('desktop_intents_pull', () => [request('r6')]).on('desktop_intents_resolve', () => null);
  const busyBridge = createAppIntentsBridge({
    bridge: busy,
    invoke: busy.invoke,
    identity: () => identity,
    isDataReady: () => true,
    runAction: () => new Promise((resolve) => (finish = () => resolve({ status: 'success', data: null }))),
    randomUUID: () => 'session-1',
    ...fastClock(),
  });
  const mounted = busyBridge.mount();
  await until(() => finish, 'execution started');
  busy.emit('tamblor:app-intent-pending', null, 'main');
  await until(() => busy.callsOf('desktop_intents_pull').length === 1, 'pull during the execution');
  await flush();
  finish();
  await mounted;
  await flush();
  assert.equal(busy.callsOf('desktop_intents_resolve').length, 1, 'the result is sent once');
  busyBridge.unmount();

  // Data that never becomes ready, and a page without a signed-in user.
  const notReady = new FakeBridge().on('desktop_intents_ready', () => [request('r3')]).on('desktop_intents_resolve', () => null);
  identity = { ownerId: OWNER, authSessionId: 'a', pending: false };
  await createAppIntentsBridge({ bridge: notReady, invoke: notReady.invoke, identity: () => identity, isDataReady: () => false, runAction: () => assert.fail(), randomUUID: () => 'session-1', ...fastClock() }).mount();
  assert.equal(notReady.callsOf('desktop_intents_resolve')[0].result.error.code, 'DATA_NOT_READY');
  const failing = new FakeBridge().on('desktop_intents_ready', () => [request('r4')]).on('desktop_intents_resolve', () => null);
  await createAppIntentsBridge({ bridge: failing, invoke: failing.invoke, identity: () => identity, isDataReady: () => true, runAction: async () => {
    throw 'Unknown or expired request';
  }, randomUUID: () => 'session-1', ...fastClock() }).mount();
  assert.deepEqual(failing.callsOf('desktop_intents_resolve')[0].result.error, { code: 'UNKNOWN', message: 'UNKNOWN' });

  // The sign-in page declares itself with no owner and answers nothing.
  const login = new FakeBridge().on('desktop_intents_ready', () => [{ ...request('r5'), ownerId: null }]).on('desktop_intents_unready', () => null);
  const loginBridge = createAppIntentsLoginBridge({ bridge: login, invoke: login.invoke, randomUUID: () => 'session-1' });
  await loginBridge.mount();
  assert.deepEqual(login.callsOf('desktop_intents_ready'), [{ ownerId: null, sessionId: 'session-1' }]);
  assert.equal(login.callsOf('desktop_intents_resolve').length, 0);
  loginBridge.unmount();
});

test('a failed bridge call is told by its code and message', () => {
  const cases = [
    ['DESKTOP_CALLER_DENIED', 'DESKTOP_CALLER_DENIED', 'DESKTOP_CALLER_DENIED'],
    ['DESKTOP_NOT_BUILT: desktop_intents_ready', 'DESKTOP_NOT_BUILT', 'DESKTOP_NOT_BUILT: desktop_intents_ready'],
    [{ code: 'E_QUEUE', message: 'queue full' }, 'E_QUEUE', 'queue full'],
    [new Error('Command desktop_intents_ready not found'), 'UNKNOWN', 'Command desktop_intents_ready not found'],
    [{ status: 500 }, 'UNKNOWN', '{"status":500}'],
  ];
  for (const [error, code, message] of cases) assert.deepEqual(bridgeFailure('pull', error), { step: 'pull', code, message }, JSON.stringify(error));
});

test('App Intents actions: queries, opening, and creating once with checked photos', async () => {
  const { request, data, bridge } = intents();
  for (let i = 0; i < 150; i++) data.things.set(`t${i}`, { id: `t${i}`, title: `Thing ${i}`, kind: i % 2 ? 'task' : 'note', ownerId: OWNER });
  data.things.set('gone', { id: 'gone', title: 'Thing gone', kind: 'task', ownerId: OWNER, deleted: true });
  const ids = [...Array(150).keys()].map((i) => `t${i}`).concat('gone');
  assert.equal((await request('query_things', { ids })).data.entities.length, 100);
  assert.deepEqual((await request('query_things', { query: 'THING 14' })).data.entities.map((e) => e.id), ['t14', 't140', 't141', 't142', 't143', 't144', 't145', 't146', 't147', 't148', 't149']);
  assert.equal((await request('query_things', {})).data.entities.length, 50);
  assert.deepEqual((await request('query_lists')).data.entities.map((e) => e.id), ['inbox', 'work']);

  assert.equal((await request('open_thing', { thingId: 'bad id!' })).error.code, 'INVALID_ITEM');
  assert.equal((await request('open_thing', { thingId: 'gone' })).error.code, 'ITEM_UNAVAILABLE');
  assert.equal((await request('open_thing', { thingId: 't1' })).status, 'success');
  assert.deepEqual((await request('open_today')).data, { ownerId: OWNER });
  assert.equal((await request('dance')).error.code, 'UNSUPPORTED_ACTION');

  const photo = { mimeType: 'image/png', dataBase64: b64(PNG) };
  const created = await request('create_thing', { title: '  Buy milk ', kind: 'task', body: 'a\r\nb', photos: [photo, photo] });
  assert.equal(created.status, 'success');
  assert.deepEqual(created.data, { id: '0b8e3b9e1d2c4b6a9f000123456789ab', title: 'Buy milk', kind: 'task', ownerId: OWNER, photosSaved: 2, photosFailed: 0, persistence: 'persisted' });
  const row = data.things.get(created.data.id);
  assert.deepEqual(row.note.map((b) => b.type), ['paragraph', 'paragraph', 'image', 'image']);
  const photoId = await uuidV5Hex('0b8e3b9e-1d2c-4b6a-9f00-0123456789ab:0');
  assert.equal(data.attachments.get(photoId).storageKey, `thing-attachment://${created.data.id}/${photoId}`);
  assert.ok(bridge.callsOf('desktop_intents_validate').length >= 3, 'authorised before each write');
  // The same request again answers from the existing item.
  const again = await request('create_thing', { title: 'Buy milk', kind: 'task', photos: [photo, photo] });
  assert.equal(data.creates(), 1);
  assert.equal(again.data.photosSaved, 2);

  const cases = [
    [{ title: ' ', kind: 'task' }, 'INVALID_INPUT'],
    [{ title: 'x', kind: 'event' }, 'INVALID_INPUT'],
    [{ title: 'x', kind: 'task', photos: Array(6).fill(photo) }, 'INVALID_INPUT'],
    [{ title: 'x', kind: 'task', listId: 'nowhere' }, 'LIST_UNAVAILABLE'],
    [{ title: 'x', kind: 'task', photos: [{ mimeType: 'image/png', dataBase64: b64(JPEG) }] }, 'INVALID_PHOTO'],
    [{ title: 'x', kind: 'task', photos: [{ mimeType: 'image/gif', dataBase64: b64(PNG) }] }, 'INVALID_PHOTO'],
    [{ title: 'x', kind: 'task', photos: [{ mimeType: 'image/jpeg', dataBase64: '' }] }, 'INVALID_PHOTO'],
  ];
  for (const [payload, code] of cases) {
    assert.equal((await request('create_thing', payload, 'ffffffff-0000-0000-0000-000000000001')).error?.code, code, JSON.stringify(payload).slice(0, 80));
  }
  // The item id is the request's UUID without dashes: 32 hexadecimal digits, nothing else.
  for (const requestId of ['r1', 'ffffffff-0000-0000-0000-00000000000g', 'ffffffff-0000-0000-0000-0000000000011', 'ffffffff_0000-0000-0000-000000000001', null]) {
    assert.equal((await request('create_thing', { title: 'x', kind: 'task' }, requestId)).error?.code, 'INVALID_INPUT', String(requestId));
  }
  assert.equal(data.creates(), 1);

  data.flushOk = false;
  const unknown = await request('create_thing', { title: 'x', kind: 'note' }, 'ffffffff-0000-0000-0000-000000000002');
  assert.equal(unknown.status, 'error');
  assert.equal(unknown.error.code, 'PERSISTENCE_UNKNOWN');
  assert.equal(unknown.data.persistence, 'unknown');
  data.flushOk = true;
  data.saveFails.add(await uuidV5Hex('ffffffff-0000-0000-0000-000000000003:1'));
  const partial = await request('create_thing', { title: 'x', kind: 'task', photos: [photo, photo] }, 'ffffffff-0000-0000-0000-000000000003');
  assert.equal(partial.status, 'partial');
  assert.equal(partial.data.photosFailed, 1);

  // A request of another session than the expected one is refused before anything happens.
  await assert.rejects(request('open_today', { expectedSessionId: 'other' }), { message: 'SESSION_CHANGED' });
});

test('notifications: delivery answers, the test notification, and click consumption', async () => {
  const bridge = new FakeBridge()
    .on('desktop_send_notification', () => false)
    .on('desktop_notification_permission', () => 'denied');
  const service = createNotificationService({ invoke: bridge.invoke, win: {}, randomUUID: () => 'u' });
  assert.equal(await service.send({ id: 'n', title: 't', thingId: 'x' }), true, 'already delivered counts');
  assert.deepEqual(bridge.callsOf('desktop_send_notification'), [{ id: 'n', title: 't', body: '', thingId: 'x' }]);
  bridge.on('desktop_send_notification', () => 'yes');
  await assert.rejects(service.send({ id: 'n', title: 't' }), { message: 'Invalid native notification delivery response' });
  await assert.rejects(service.sendTest({ title: 'T', body: 'B' }), { message: 'Notification permission not granted' });
  bridge.on('desktop_notification_permission', () => 'maybe');
  await assert.rejects(service.readPermission(), { message: 'Invalid native notification permission response' });

  const clicks = [{ token: 1, thingId: 'known' }, { token: 2, thingId: 'unknown' }, { token: 3, thingId: '../../etc' }];
  const native = new FakeBridge()
    .on('desktop_notification_ready', () => clicks[0] ?? null)
    .on('desktop_notification_acknowledge', ({ token }) => {
      clicks.splice(clicks.findIndex((c) => c.token === token), 1);
      return null;
    });
  const opened = [];
  const read = [];
  const consumer = createNotificationClickConsumer({
    bridge: native,
    invoke: native.invoke,
    isReady: () => true,
    getThing: async (id) => (read.push(id), id === 'known' ? { id: 'known' } : null),
    openThing: async (id) => opened.push(id),
    log: { error: () => {} },
  });
  await consumer.mount();
  assert.deepEqual(opened, ['known']);
  assert.deepEqual(read, ['known', 'unknown'], 'an id that is not an item id is not even looked up');
  assert.deepEqual(native.callsOf('desktop_notification_acknowledge').map((a) => a.token), [1, 2, 3]);
  const errors = [];
  native.on('desktop_notification_ready', () => ({ token: 'x', thingId: 'known' }));
  const bad = createNotificationClickConsumer({ bridge: native, invoke: native.invoke, isReady: () => true, getThing: async () => null, openThing: async () => {}, log: { error: (l) => errors.push(l) } });
  await bad.mount();
  assert.deepEqual(errors, ['[reminders] notification click could not be consumed']);
});

test('shortcut recording needs Command/Control or Alt; Shift alone only with a function key', () => {
  const cases = [
    [{ code: 'KeyK', key: 'k' }, null],
    [{ code: 'KeyK', key: 'K', shiftKey: true }, null],
    [{ code: 'KeyK', key: 'K', metaKey: true, shiftKey: true }, 'CmdOrCtrl+Shift+K'],
    [{ code: 'KeyK', key: 'k', ctrlKey: true, altKey: true }, 'CmdOrCtrl+Alt+K'],
    [{ code: 'Digit1', key: '!', altKey: true, shiftKey: true }, 'Alt+Shift+1'],
    [{ code: 'F5', key: 'F5', shiftKey: true }, 'Shift+F5'],
    [{ code: 'F5', key: 'F5' }, null],
    [{ code: 'ArrowUp', key: 'ArrowUp', metaKey: true }, 'CmdOrCtrl+Up'],
    [{ code: 'Space', key: ' ', altKey: true }, 'Alt+Space'],
    [{ code: 'ShiftLeft', key: 'Shift', shiftKey: true, metaKey: true }, null],
    [{ code: 'Backquote', key: '`', metaKey: true }, null],
  ];
  for (const [event, expected] of cases) assert.equal(shortcutFromKeyEvent(event), expected, JSON.stringify(event));
});

test('a shortcut is shown with Linux names, whatever spelling of a modifier its text has', () => {
  const cases = [
    ['CmdOrCtrl+Alt+K', 'Ctrl+Alt+K'],
    ['CmdOrCtrl+Shift+Space', 'Ctrl+Shift+Space'],
    ['Control+Option+Up', 'Ctrl+Alt+Up'],
    ['Super+Shift+F5', 'Super+Shift+F5'],
    ['Cmd+Escape', 'Super+Esc'],
    ['Alt+Enter', 'Alt+Enter'],
    ['', ''],
  ];
  for (const [text, shown] of cases) assert.equal(shortcutSymbols(text), shown, text);
  for (const [text] of cases) assert.doesNotMatch(shortcutSymbols(text), /[⌘⌥⇧⌃↩⌫⌦⇥␣]/u, text);
});

test('desktop settings: the cache, the unavailable answer, the client-update text; shortcut reads once', async () => {
  let answer = { trayVisible: true, autostartEnabled: null, autostartError: 'x', platform: 'macos', developerMode: false };
  let release;
  const invoke = async (cmd, args) => {
    if (cmd === 'desktop_get_preferences') return new Promise((r) => (release = () => r(answer)));
    return { ...answer, trayVisible: args.visible };
  };
  const settings = createDesktopSettings(invoke);
  const reading = settings.read();
  await settings.setTrayVisible(false);
  release();
  await reading;
  assert.equal(settings.cached.trayVisible, false, 'a read that a write overtook does not replace the cache');
  await assert.rejects(createDesktopSettings(async () => null).read(), { message: 'Desktop settings unavailable' });
  assert.equal(settingsFailureText('Command desktop_get_preferences not found', 'read'), 'settings.macDesktop.updateClient');
  assert.equal(settingsFailureText('此页面无权访问桌面设置', 'write'), 'settings.macDesktop.saveFailed');

  const bridge = new FakeBridge().on('get_tray_shortcut', () => 'CmdOrCtrl+Shift+T').on('set_tray_shortcut', () => null);
  const card = createShortcutSetting(bridge.invoke, 'get_tray_shortcut', 'set_tray_shortcut');
  assert.equal(await card.read(), 'CmdOrCtrl+Shift+T');
  assert.equal(await createShortcutSetting(bridge.invoke, 'get_tray_shortcut', 'set_tray_shortcut').read(), 'CmdOrCtrl+Shift+T');
  assert.equal(bridge.callsOf('get_tray_shortcut').length, 1);
  await card.save(null);
  assert.deepEqual(bridge.callsOf('set_tray_shortcut'), [{ shortcut: null }]);
  assert.equal(await card.read(), null);
});

test('settings dialog host: the URL tab, the menu event, and the kept destination', async () => {
  const run = async (href, ready) => {
    const bridge = new FakeBridge().on('desktop_settings_ready', ready);
    const opened = [];
    const replaced = [];
    const win = { location: { href }, history: { state: null, replaceState: (s, t, url) => replaced.push(url) } };
    const host = createSettingsDialogHost({ bridge, invoke: bridge.invoke, win, open: (tab) => opened.push(tab) });
    await host.mount();
    return { bridge, opened, replaced };
  };
  assert.deepEqual((await run('tamblor://localhost/today', () => ({ tab: 'about' }))).opened, ['about']);
  assert.deepEqual((await run('tamblor://localhost/today', () => ({ tab: 'billing' }))).opened, [null]);
  assert.deepEqual((await run('tamblor://localhost/today', () => null)).opened, []);
  const fromUrl = await run('tamblor://localhost/today?settings=reminders&x=1', () => ({ tab: 'about' }));
  assert.deepEqual(fromUrl.opened, ['reminders']);
  assert.deepEqual(fromUrl.replaced, ['/today?x=1']);
  const events = await run('tamblor://localhost/today', () => {
    throw 'DESKTOP_CALLER_DENIED';
  });
  events.bridge.emit('menu:open-settings', { tab: 'general' });
  assert.deepEqual(events.opened, ['general']);
});

test('updates: the decision, the unsupported client, the progress, main window only', async () => {
  const feed = (raw) => ({ rid: 'r', version: '0.7.0', rawJson: raw });
  assert.equal(decideUpdate(null, '0.6.1'), 'none');
  assert.equal(decideUpdate(feed({ minVersion: 'v0.7.0', urgency: 'silent' }), '0.6.1'), 'prompt');
  assert.equal(decideUpdate(feed({ minVersion: '0.6.1', urgency: 'silent' }), '0.6.1'), 'none');
  assert.equal(decideUpdate(feed({ urgency: 'critical' }), '0.6.1'), 'prompt');
  assert.equal(decideUpdate(feed(JSON.stringify({ minVersion: 'x' })), '0.6.1'), 'badge');

  const ui = { toasts: [], badges: [], prompts: [], percents: [], restarting: 0 };
  const bridge = new FakeBridge().on('plugin:updater|check', () => {
    throw 'Command plugin:updater|check not found';
  });
  const manager = createUpdateManager({
    invoke: bridge.invoke,
    Channel: bridge.Channel,
    isMain: true,
    runningVersion: () => '0.6.1',
    ui: { toast: (k) => ui.toasts.push(k), badge: (b) => ui.badges.push(b), prompt: (u) => ui.prompts.push(u), progress: (p) => ui.percents.push(p), restarting: () => ui.restarting++ },
    log: { error: () => {} },
  });
  await manager.manualCheck();
  assert.deepEqual(ui.toasts, ['settings.general.desktopUpdateUnsupported']);
  bridge.on('plugin:updater|download_and_install', ({ onEvent }) => {
    onEvent.send({ event: 'Started', data: { contentLength: 200 } });
    onEvent.send({ event: 'Progress', data: { chunkLength: 50 } });
    onEvent.send({ event: 'Progress', data: { chunkLength: 151 } });
    onEvent.send({ event: 'Finished' });
    return null;
  });
  bridge.on('plugin:process|restart', () => {
    throw 'restart refused';
  });
  await manager.install({ rid: 'r' });
  assert.deepEqual(ui.percents, [null, 25, 100, 100]);
  assert.equal(ui.restarting, 1);
  assert.equal(ui.toasts.at(-1), 'settings.general.desktopUpdateRelaunchFailed');

  const timers = [];
  const panel = createUpdateManager({ invoke: bridge.invoke, isMain: false, timers: { setTimeout: (f, ms) => timers.push(ms) }, ui });
  panel.mount();
  await panel.manualCheck();
  assert.deepEqual(timers, []);
  assert.equal(bridge.callsOf('plugin:updater|check').length, 1);
});

test('upserts from other windows are re-read by id, never taken from the event', async () => {
  const db = new Map([['a1', { id: 'a1', title: 'from the database', ownerId: OWNER, updatedAt: 20 }]]);
  const rows = new Map();
  const deps = { getThing: async (id) => db.get(id) ?? null, rows, ownerId: () => OWNER };
  assert.equal(await mergeUpsert({ id: 'a1', title: 'forged', updatedAt: 99 }, deps), true);
  assert.equal(rows.get('a1').title, 'from the database');
  assert.equal(await mergeUpsert({ id: 'a1' }, deps), false, 'not later than the present row');
  for (const payload of [null, 'a1', { id: 5 }, { id: '../x' }, { id: 'missing' }]) assert.equal(await mergeUpsert(payload, deps), false);
  db.set('a1', { ...db.get('a1'), updatedAt: 30, title: 'newer' });
  assert.equal(await mergeUpsert({ id: 'a1' }, deps), true);
  assert.equal(rows.get('a1').title, 'newer');
  db.set('o1', { id: 'o1', ownerId: 'other', updatedAt: 1 });
  assert.equal(await mergeUpsert({ id: 'o1' }, deps), false);
});

test('quick add: announce, flush, hide for the showing; tray list choice', async () => {
  const bridge = new FakeBridge()
    .on('get_quick_add_session', () => 41)
    .on('plugin:event|emit', () => null)
    .on('hide_quick_add', () => null)
    .on('plugin:window|hide', () => null);
  const telemetry = [];
  let emittedAtFlush = null;
  const session = createQuickAddSession({
    invoke: bridge.invoke,
    flush: async () => ((emittedAtFlush = bridge.callsOf('plugin:event|emit').length), false),
    telemetry: (n) => telemetry.push(n),
  });
  session.recordCreated({ id: 'q1', updatedAt: 5 });
  assert.equal(await session.finish(), true);
  assert.deepEqual(bridge.callsOf('plugin:event|emit'), [{ event: 'tamblor:local-thing-upsert', payload: { id: 'q1', updatedAt: 5 } }]);
  assert.equal(emittedAtFlush, 0, 'announced after the flush');
  assert.deepEqual(bridge.callsOf('hide_quick_add'), [{ session: 41 }]);
  assert.deepEqual(telemetry, ['quick-add.flush-before-hide-failed']);

  bridge.on('get_quick_add_session', () => {
    throw 'no session';
  });
  bridge.on('hide_quick_add', () => {
    throw 'failed';
  });
  await session.finish();
  assert.equal(bridge.callsOf('plugin:window|hide').length, 1, 'the fallback hide without a session');

  let release;
  bridge.on('get_quick_add_session', () => new Promise((r) => (release = () => r(42))));
  const pending = session.finish();
  await until(() => release, 'session asked');
  session.reset();
  release();
  assert.equal(await pending, false, 'a reset meanwhile keeps the panel');

  const storage = new MemoryStorage();
  selectTrayList(storage, 'work');
  assert.equal(selectedTrayList(storage, [{ id: 'work' }]), 'work');
  assert.equal(selectedTrayList(storage, []), null, 'a list that went away falls back to all tasks');
  selectTrayList(storage, null);
  assert.equal(storage.getItem('tamblor-tray:selected-list:v1'), null);
});

test('quick add drafts: kept across a hide only while typed, held natively as typed, given back to the page after an end', async () => {
  const bridge = new FakeBridge().on('set_quick_add_draft', () => null);
  const session = createQuickAddSession({ invoke: bridge.invoke, flush: async () => true });
  assert.equal(session.onShown(OWNER, 'draft'), '', 'the very first show keeps nothing');
  // Typed, hidden (a reset that keeps), shown: kept. Emptied, hidden, shown: nothing back.
  session.reset({ ownerId: OWNER, draft: 'First draft', keep: true });
  assert.equal(session.onShown(OWNER, 'First draft'), 'First draft');
  session.reset({ ownerId: OWNER, draft: '', keep: true });
  assert.equal(session.onShown(OWNER, ''), '', 'an emptied draft does not come back');
  session.reset({ ownerId: OWNER, draft: 'again', keep: true });
  session.reset({ ownerId: OWNER });
  assert.equal(session.onShown(OWNER, ''), '', 'a reset without keeping drops it');

  // The line as typed goes to the native side, each change once, an emptied line too.
  for (const draft of ['C', 'Ca', 'Ca', '', '']) session.noteDraft(OWNER, draft);
  await flush();
  assert.deepEqual(bridge.callsOf('set_quick_add_draft'), [{ ownerId: OWNER, draft: 'C' }, { ownerId: OWNER, draft: 'Ca' }, { ownerId: OWNER, draft: '' }]);

  // The page after an end of the web process: the owner's held draft starts its line and its
  // first show keeps it; anything else gives nothing.
  const held = (answer) => createQuickAddSession({ invoke: new FakeBridge().on('get_quick_add_draft', answer).invoke, flush: async () => true });
  const next = held(() => ({ ownerId: OWNER, draft: 'Half typed' }));
  assert.equal(await next.takeHeldDraft(OWNER), 'Half typed');
  assert.equal(next.onShown(OWNER, 'Half typed'), 'Half typed', "the new page's first show keeps it");
  const cases = [() => ({ ownerId: 'other', draft: 'theirs' }), () => ({ ownerId: OWNER, draft: '' }), () => null, () => ({ ownerId: OWNER, draft: 5 })];
  for (const answer of cases) assert.equal(await held(answer).takeHeldDraft(OWNER), '', JSON.stringify(answer()));
  const older = createQuickAddSession({ invoke: new FakeBridge().invoke, flush: async () => true });
  assert.equal(await older.takeHeldDraft(OWNER), '', 'a native side without the command');
  assert.equal(older.onShown(OWNER, ''), '', 'and its first show keeps nothing');
});

test('clipboard paste, AI tool links and the hand-off call forms', async () => {
  const invoke = async (cmd) => {
    if (cmd === 'plugin:clipboard-manager|read_text') throw 'empty';
    if (cmd === 'plugin:clipboard-manager|read_image') return { width: 1, height: 1, rgba: [255, 0, 0, 255] };
    throw 'unexpected';
  };
  const snapshot = await readNativeClipboard(invoke, async () => new Blob([new Uint8Array(PNG)], { type: 'image/png' }));
  assert.equal(snapshot.text, '');
  assert.equal(snapshot.image.name, 'desktop-clipboard-image.png');
  assert.equal(snapshot.image.type, 'image/png');
  assert.equal(clipboardPastePlan(snapshot, '').kind, 'attach');
  assert.equal(clipboardPastePlan({ ...snapshot, text: 'a\nb' }, 'a b').kind, 'redo');
  assert.equal((await readNativeClipboard(async () => ({ width: 0, height: 0, rgba: [] }), async () => assert.fail())).image, null);

  const handoff = createHandoffBridge(async (cmd) => {
    if (cmd === 'ai_handoff_open') throw '只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接';
    if (cmd === 'ai_handoff_install') throw 'DESKTOP_NOT_BUILT: AI tool hand-off';
    throw `Command ${cmd} not found`;
  }, { error: () => assert.fail('an unknown command is not logged') });
  assert.deepEqual(await handoff.open('x://'), { ok: false, reason: '只能打开 Claude、Claude Code、Codex、WorkBuddy 的链接' });
  assert.equal(await handoff.install({ hooks: ['codex'], deviceId: 'd1', deviceName: 'Mac', deviceKey: '', apiBase: 'https://tamblor.com' }), null);
  assert.equal(await handoff.probeApps(), null);
  assert.equal(newConversationUrl('codex', 'a b&c'), 'codex://new?prompt=a%20b%26c');
  assert.equal(resumeConversationUrl('claude-code', 'abc_1', '/Users/me/p q'), 'claude-cli://open?cwd=%2FUsers%2Fme%2Fp%20q&q=%2Fresume%20abc_1');
  assert.equal(resumeConversationUrl('claude-code', 'abc_1', 'relative'), 'claude-cli://open?q=%2Fresume%20abc_1');
  assert.equal(resumeConversationUrl('codex', 'x'.repeat(129)), null);
});
