// The web modules' transports against the real application: jsdom pages with the real page
// script, `tamblor-headless` with its bridge pointed at the HTTPS test service (which answers
// for the production origin and the object store), and no raw command calls: the desktop
// fetch, the download behind it, the upload, the sync event source and the notification
// click consumer each make their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { Driver, attachPage, within, DEADLINE_MS } from './support/driver.mjs';
import { installDesktopRuntime } from '../../web/src/desktop-runtime/runtime.js';
import { ensureRemoteAuth } from '../../web/src/desktop-runtime/auth-recovery.js';
import { getInstalledRuntime } from '../../web/src/desktop-runtime/registry.js';
import { uploadDesktopAttachment } from '../../web/src/desktop-runtime/attachment-upload.js';
import { createEventSource } from '../../web/src/desktop-runtime/event-source.js';
import { createNotificationClickConsumer, createNotificationService } from '../../web/src/notification-service.js';
import { createQuickAddSession } from '../../web/src/quick-add-client.js';
import { listenUpserts } from '../../web/src/desktop-bridge.js';
import { createLocalStore } from '../../web/src/app/local-store.js';
import { IDBFactory } from 'fake-indexeddb';
import { MemoryStorage } from './support/migration-fixture.mjs';

const BIN = process.env.TAMBLOR_HEADLESS;
const PROBE = process.env.WEB_SERVICE_PROBE;
if (!BIN || !PROBE) throw new Error('TAMBLOR_HEADLESS and WEB_SERVICE_PROBE name the driver and the test service');

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The test service as a child process: its ready line, then one answer line per question.
class Service {
  constructor() {
    this.child = spawn(PROBE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    createInterface({ input: this.child.stdout }).on('line', (text) => this.waiting.shift()?.(JSON.parse(text)));
  }
  #answer(what) {
    return within(new Promise((resolve) => this.waiting.push(resolve)), what);
  }
  ready() {
    return this.#answer('the test service ready line');
  }
  stored(key) {
    const answer = this.#answer(`what is stored under ${key}`);
    this.child.stdin.write(`stored ${key}\n`);
    return answer;
  }
  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

// The application after the migration control page chose the remote application: its main
// window exists, and the bridge is qualified for `owner` when given.
async function mainWindowApp(env = {}) {
  const driver = new Driver(BIN, { env });
  const qualified = env.TAMBLOR_HEADLESS_QUALIFY ? await driver.next((l) => l.type === 'qualified', 'qualified line') : null;
  await driver.next((l) => l.type === 'ready', 'ready line');
  assert.deepEqual(driver.lines.filter((l) => l.type === 'error'), [], 'every seam applied');
  driver.send({ type: 'call', id: 'legacy', label: 'offline-migration-control', cmd: 'desktop_migration_continue_legacy' });
  const deadline = Date.now() + DEADLINE_MS;
  while (!(await driver.windows()).some((w) => w.label === 'main')) {
    if (Date.now() > deadline) throw new Error('no main window');
  }
  return { driver, generation: qualified?.generation };
}

test('the desktop fetch, a download, an upload and the sync stream reach the service through the application', async () => {
  const service = new Service();
  const ready = await service.ready();
  const { driver, generation } = await mainWindowApp({
    TAMBLOR_HEADLESS_CONNECT_TO: `tamblor.com:443:127.0.0.1:${ready.port},${ready.objectHost}:443:127.0.0.1:${ready.port}`,
    TAMBLOR_HEADLESS_CA_FILE: ready.ca,
    TAMBLOR_HEADLESS_QUALIFY: ready.owner,
  });
  const page = await attachPage(driver, 'main', { at: 'tamblor://localhost/index.html', url: 'https://localhost/today' });
  const invoke = (cmd, args) => page.bridge.invoke(cmd, args ?? {});
  let uninstall = () => {};
  let source = null;
  try {
    // The session is checked by the runtime's own recovery only: a second check of the test's
    // at the same time would race it (the first answer rotates the session cookie).
    const sessions = [];
    const fetchSession = async () => {
      const res = await page.win.fetch('/api/auth/get-session');
      sessions.push({ status: res.status, body: await res.clone().json() });
      return res;
    };
    uninstall = installDesktopRuntime({ ownerId: ready.owner, generation, apiOrigin: 'https://tamblor.com' }, invoke, {
      window: page.win,
      bridge: page.bridge,
      getSessionStore: () => ({ refetch: fetchSession }),
    });
    const runtime = getInstalledRuntime();

    // The bridged fetch: the session check verifies the runtime's session.
    assert.equal(await within(ensureRemoteAuth(runtime.state, ready.owner), 'get-session'), 'verified');
    assert.equal(sessions[0].status, 200);
    assert.equal(sessions[0].body.user.id, ready.owner);
    assert.equal(runtime.state.getSnapshot().remoteAuth, 'verified');

    // The download: the attachment view through the desktop fetch streams the object in
    // chunks (300,000 bytes: two reads of data).
    const view = await within(page.win.fetch(`/api/attachments/view?key=${encodeURIComponent(ready.object.key)}`), 'attachment view');
    assert.equal(view.headers.get('content-type'), 'text/plain');
    const body = new Uint8Array(await within(view.arrayBuffer(), 'attachment body'));
    assert.equal(body.byteLength, ready.object.size);
    assert.equal(sha256(body), ready.object.sha256);

    // The upload: the same size again, pushed chunk by chunk, lands under the owner's key.
    const bytes = new Uint8Array(300000).map((_, i) => (i * 7) % 251);
    const file = new File([bytes], 'notes.txt', { type: 'text/plain' });
    const key = await within(uploadDesktopAttachment({ thingId: 'thing-2', attachmentId: 'attachment-2', file }, invoke, runtime.state), 'upload');
    assert.equal(key, `things/${ready.owner}/thing-2/attachment-2`);
    const { size, sha256: digest, contentType, complete } = await service.stored(key);
    assert.deepEqual({ size, digest, contentType, complete }, { size: bytes.byteLength, digest: sha256(bytes), contentType: 'text/plain', complete: true });

    // The sync stream: the service's retry, ping and changed events reach the event source.
    source = createEventSource('/api/sync/events', { runtime, Channel: page.bridge.Channel });
    const heard = [];
    const changed = new Promise((resolve) => source.addEventListener('changed', (e) => resolve(e.data)));
    source.addEventListener('open', () => heard.push('open'));
    source.addEventListener('ping', (e) => heard.push(`ping:${e.data}`));
    assert.equal(await within(changed, 'changed event'), '{"at":1}');
    assert.deepEqual(heard, ['open', 'ping:{"degraded":false}']);
    assert.equal(source.readyState, 1);
    assert.equal(source.reconnectDelay, 4000);
  } finally {
    source?.close();
    uninstall();
    page.detach();
    assert.equal(await driver.close(), 0);
    await service.close();
  }
});

// A session answer verifies only with the owner's own id: an id of any other value or type
// rejects the session and fails the call; an answer without one rejects it and resolves.
test('a get-session answer naming anyone but the owner fails the call with DESKTOP_OWNER_MISMATCH', async () => {
  const service = new Service();
  const ready = await service.ready();
  const { driver, generation } = await mainWindowApp({
    TAMBLOR_HEADLESS_CONNECT_TO: `tamblor.com:443:127.0.0.1:${ready.port}`,
    TAMBLOR_HEADLESS_CA_FILE: ready.ca,
    TAMBLOR_HEADLESS_QUALIFY: ready.owner,
  });
  const page = await attachPage(driver, 'main', { at: 'tamblor://localhost/index.html', url: 'https://localhost/today' });
  let uninstall = () => {};
  try {
    uninstall = installDesktopRuntime({ ownerId: ready.owner, generation, apiOrigin: 'https://tamblor.com' }, (cmd, args) => page.bridge.invoke(cmd, args ?? {}), {
      window: page.win,
      bridge: page.bridge,
      getSessionStore: () => ({ refetch: () => page.win.fetch('/api/auth/get-session') }),
    });
    const { state } = getInstalledRuntime();
    assert.equal(await within(ensureRemoteAuth(state, ready.owner), 'get-session'), 'verified');
    // One call at a time: each answer's cookie is written back before the next is sent.
    for (const kind of ['number', 'object', 'empty', 'other']) {
      await assert.rejects(within(page.win.fetch(`/api/auth/get-session?user=${kind}`), kind), { message: 'DESKTOP_OWNER_MISMATCH' }, kind);
      assert.equal(state.getSnapshot().remoteAuth, 'rejected', kind);
      const again = await within(page.win.fetch('/api/auth/get-session'), `${kind}: the owner again`);
      assert.equal((await again.json()).user.id, ready.owner);
      assert.equal(state.getSnapshot().remoteAuth, 'verified', `${kind}: the owner again`);
    }
    // No user id, or null for it: no session, and no one else's.
    for (const kind of ['none', 'null']) {
      const none = await within(page.win.fetch(`/api/auth/get-session?user=${kind}`), kind);
      assert.equal(none.status, 200);
      assert.equal(state.getSnapshot().remoteAuth, 'rejected', kind);
      await within(page.win.fetch('/api/auth/get-session'), `${kind}: the owner again`);
    }
  } finally {
    uninstall();
    page.detach();
    assert.equal(await driver.close(), 0);
    await service.close();
  }
});

test('a click on a delivered notification opens its thing in the main window and is acknowledged', async () => {
  const { driver } = await mainWindowApp();
  // Notifications belong to the service's own origin in the remote application.
  const page = await attachPage(driver, 'main', { at: 'https://tamblor.com/today', url: 'https://tamblor.com/today' });
  const invoke = (cmd, args) => page.bridge.invoke(cmd, args ?? {});
  const THING = 'thing-42';
  const opened = [];
  let consumer = null;
  try {
    driver.send({ type: 'notification-permission', status: 2 });
    const notifications = createNotificationService({ invoke, win: page.win });
    assert.equal(await within(notifications.readPermission(), 'permission'), 'granted');
    assert.equal(await within(notifications.send({ id: `${THING}|due|1`, title: 'Water the plants', thingId: THING }), 'send'), true);
    driver.send({ type: 'notifications' });
    const delivered = (await driver.next((l) => l.type === 'notifications', 'notifications line')).notifications;
    assert.deepEqual(
      delivered.map((n) => n.title),
      ['Water the plants'],
    );

    let sawOpen;
    const openedOnce = new Promise((resolve) => (sawOpen = resolve));
    consumer = createNotificationClickConsumer({
      bridge: page.bridge,
      invoke,
      win: page.win,
      isReady: () => true,
      getThing: async (id) => (id === THING ? { id } : null),
      openThing: async (id) => {
        opened.push(id);
        sawOpen();
      },
    });
    await within(consumer.mount(), 'consumer mount');
    assert.deepEqual(opened, [], 'nothing clicked yet');
    driver.send({ type: 'notification-click', index: 0, action: 'default' });
    await within(openedOnce, 'the thing opened');
    // The pass ends with the acknowledgement: the click is not handed out again.
    await within(consumer.consume(), 'pass');
    assert.equal(await within(invoke('desktop_notification_ready'), 'ready'), null);
    assert.deepEqual(opened, [THING]);
  } finally {
    consumer?.unmount();
    page.detach();
    assert.equal(await driver.close(), 0);
  }
});

test('a desktop:app-offline event that a page emits is only a hint: the native state decides', async () => {
  const { driver } = await mainWindowApp();
  const page = await attachPage(driver, 'main', { at: 'tamblor://localhost/index.html', url: 'https://localhost/today' });
  const reads = [];
  const invoke = (cmd, args) => {
    const answer = page.bridge.invoke(cmd, args ?? {});
    if (cmd === 'desktop_get_app_offline') reads.push(answer);
    return answer;
  };
  let uninstall = () => {};
  try {
    uninstall = installDesktopRuntime({ ownerId: 'owner-1', generation: 1, apiOrigin: 'https://tamblor.com' }, invoke, { window: page.win, bridge: page.bridge });
    const { state } = getInstalledRuntime();
    const readsDone = async (n, what) => {
      const deadline = Date.now() + DEADLINE_MS;
      while (reads.length < n) {
        if (Date.now() > deadline) throw new Error(`${what}: no read of the native state`);
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
      assert.deepEqual(JSON.parse(JSON.stringify(await within(reads[n - 1], what))), { enabled: false, available: false });
      await new Promise((resolve) => setImmediate(resolve));
    };
    await readsDone(1, 'the read at install');
    // A page of the window says the application went offline; the native side says it did not.
    await within(invoke('plugin:event|emit', { event: 'desktop:app-offline', payload: { enabled: true, available: true } }), 'emit');
    await readsDone(2, 'the read after the event');
    assert.equal(state.getSnapshot().appOffline, false);
    assert.notEqual(state.getSnapshot().remoteAuth, 'unavailable');
  } finally {
    uninstall();
    page.detach();
    assert.equal(await driver.close(), 0);
  }
});

test('a task added in the quick-add panel appears at once in the main window', async () => {
  const { driver } = await mainWindowApp();
  const main = await attachPage(driver, 'main', { at: 'tamblor://localhost/today', url: 'https://localhost/today' });
  const mainInvoke = (cmd, args) => main.bridge.invoke(cmd, args ?? {});
  await within(mainInvoke('set_quick_add_shortcut', { shortcut: 'CmdOrCtrl+Shift+K' }), 'shortcut set');
  driver.send({ type: 'shortcut', shortcut: 'CmdOrCtrl+Shift+K' });
  await driver.next((l) => l.type === 'event' && l.event === 'quick-add:shown', 'the panel shown');
  const panel = await attachPage(driver, 'quick-add', { at: 'tamblor://localhost/desktop/quick-add', url: 'https://localhost/desktop/quick-add' });
  // One origin, one database and one storage for both windows, as in the application.
  const factory = new IDBFactory();
  const storage = new MemoryStorage({ 'tamblor-local-tbthings:owner': 'owner-1' });
  const panelStore = createLocalStore({ factory, storage });
  const mainStore = createLocalStore({ factory, storage });
  let stopListening = () => {};
  try {
    await mainStore.hydrate();
    let merged;
    const shown = new Promise((resolve) => (merged = resolve));
    stopListening = await within(
      listenUpserts(main.bridge, { getThing: (id) => mainStore.getThing(id), rows: mainStore.rows, ownerId: () => mainStore.owner(), onChange: merged }, () => true),
      'main listening',
    );
    const session = createQuickAddSession({ invoke: (cmd, args) => panel.bridge.invoke(cmd, args ?? {}), flush: () => panelStore.flush() });
    const row = await panelStore.createThing({ id: 'a'.repeat(32), kind: 'task', title: 'Call the bank', ownerId: 'owner-1' });
    session.recordCreated(row);
    assert.equal(await within(session.finish(), 'the panel hands over'), true);
    const seen = await within(shown, 'the row merged in the main window');
    assert.equal(seen.title, 'Call the bank');
    assert.equal(mainStore.rows.get(row.id).title, 'Call the bank');
  } finally {
    stopListening();
    panelStore.close();
    mainStore.close();
    panel.detach();
    main.detach();
    assert.equal(await driver.close(), 0);
  }
});
