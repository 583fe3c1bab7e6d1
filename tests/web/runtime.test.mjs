// The desktop client layer: bootstrap checks, the desktop fetch, the session state rules, the
// session recovery, the app-offline flag and the runtime's install and uninstall.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, ManualTimers, flush, notBuilt, until } from './support/fake-bridge.mjs';
import { checkLocalOwner, validateBootstrap } from '../../web/src/desktop/bootstrap.js';
import { isUnknownCommandError } from '../../web/src/desktop-host.js';
import { createAuthClientOptions, setDesktopSessionStore } from '../../web/src/desktop-client.js';
import { createDesktopFetch } from '../../web/src/desktop-runtime/fetch.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { ensureRemoteAuth, startAuthRecovery } from '../../web/src/desktop-runtime/auth-recovery.js';
import { installDesktopOfflineMode } from '../../web/src/desktop-runtime/offline-mode.js';
import { getDesktopRuntimeState, installDesktopRuntime } from '../../web/src/desktop-runtime/runtime.js';

const API = 'https://tamblor.com';
const OWNER = 'user-1';
const session = { user: { id: OWNER, name: 'A' }, session: { id: 's1', userId: OWNER } };
const bootstrap = (patch = {}) => ({
  schemaVersion: 1,
  ownerId: OWNER,
  migrationState: 'verified',
  hostQualified: true,
  apiOrigin: API,
  generation: 7,
  localSession: session,
  ...patch,
});
const config = () => validateBootstrap(bootstrap());
const json = (value, status = 200, headers = [['content-type', 'application/json']]) => ({
  status,
  headers,
  body: [...Buffer.from(JSON.stringify(value))],
});

function setup({ answer = () => json({ ok: true }) } = {}) {
  const bridge = new FakeBridge();
  bridge.on('desktop_http_request', (args) => answer(args.request));
  bridge.on('desktop_http_cancel', () => null);
  const state = createDesktopRuntimeState(config());
  const builtin = [];
  const builtinFetch = async (input) => {
    builtin.push(String(input));
    return new Response('builtin');
  };
  let suspects = 0;
  const fetch = createDesktopFetch(config(), bridge.invoke, builtinFetch, state, {
    randomUUID: () => 'prefix',
    onSessionSuspect: () => suspects++,
  });
  return { bridge, state, fetch, builtin, suspects: () => suspects };
}

test('bootstrap answers that block the page', () => {
  const cases = [
    [null, '本机离线身份尚未准备'],
    [bootstrap({ generation: 0 }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ generation: 2 ** 53 }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ migrationState: 'imported' }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ localSession: { user: { id: 'other' }, session: {} } }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ localSession: { user: { id: OWNER }, session: { token: 'secret' } } }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ apiOrigin: 'ftp://tamblor.com' }), '本机离线身份或数据迁移尚未核验'],
    [bootstrap({ apiOrigin: `${API}/` }), '离线服务地址无效'],
    [bootstrap({ apiOrigin: 'https://a:b@tamblor.com' }), '离线服务地址无效'],
    [bootstrap({ apiOrigin: 'https://TAMBLOR.com' }), '离线服务地址无效'],
  ];
  for (const [answer, message] of cases) {
    assert.throws(() => validateBootstrap(answer), { message }, JSON.stringify(answer));
  }
  assert.equal(validateBootstrap(bootstrap()).generation, 7);

  const storage = new Map();
  const store = { getItem: (k) => (storage.has(k) ? storage.get(k) : null) };
  assert.throws(() => checkLocalOwner(store, OWNER), { message: 'DESKTOP_LOCAL_OWNER_MISMATCH' });
  storage.set('tamblor-local-tbthings:owner', 'someone-else');
  assert.throws(() => checkLocalOwner(store, OWNER), { message: 'DESKTOP_LOCAL_OWNER_MISMATCH' });
  storage.set('tamblor-local-tbthings:owner', OWNER);
  checkLocalOwner(store, OWNER);
});

test('unknown-command recognition follows the framework and dispatcher texts only', () => {
  assert.ok(isUnknownCommandError('Command desktop_get_app_offline not found'));
  assert.ok(isUnknownCommandError(new Error(notBuilt('desktop shell'))));
  const invalidArgs = 'invalid args `generation` for command `desktop_http_cancel`: command desktop_http_cancel missing required key generation';
  for (const text of ['attachment not found', 'The command does not exist', 'x Command a not found', 'DESKTOP_NETWORK_FAILED', invalidArgs]) {
    assert.equal(isUnknownCommandError(text), false, text);
  }
});

test('the desktop fetch routes API paths natively and everything else to the built-in fetch', async () => {
  const { bridge, fetch, builtin } = setup();
  const res = await fetch('/api/trpc/things.list?batch=1&input=%7B%7D', { method: 'post', body: '{"a":1}', headers: { Accept: 'application/json' } });
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { ok: true });
  const [{ request }] = bridge.callsOf('desktop_http_request');
  assert.deepEqual(
    { ...request, body: Buffer.from(request.body).toString() },
    {
      requestId: 'prefix:1',
      generation: 7,
      path: '/api/trpc/things.list?batch=1&input=%7B%7D',
      method: 'POST',
      headers: [
        ['accept', 'application/json'],
        ['content-type', 'text/plain;charset=UTF-8'],
      ],
      body: '{"a":1}',
    },
  );
  // The local bundle's own URL of an API path is the same request.
  await fetch('tamblor://localhost/api/auth/get-session');
  assert.equal(bridge.callsOf('desktop_http_request')[1].request.path, '/api/auth/get-session');
  assert.equal(bridge.callsOf('desktop_http_request')[1].request.requestId, 'prefix:2');

  for (const url of ['https://cdn.example.com/api/trpc/x', `${API}/today`, '/assets/logo.png', 'tamblor://localhost/globals.css']) {
    assert.equal(await (await fetch(url)).text(), 'builtin', url);
  }
  assert.equal(builtin.length, 4);
  assert.equal(bridge.callsOf('desktop_http_request').length, 2);
});

test('requests refused before any native call', async () => {
  const cases = [
    ['/api/trpc/x', { headers: { Authorization: 'Bearer t' } }, 'DESKTOP_FORBIDDEN_HEADER'],
    ['/api/trpc/x', { headers: [['cookie', 'a=b']] }, 'DESKTOP_FORBIDDEN_HEADER'],
    ['/api\\trpc/x', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/trpc/x#frag', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/trpc/x#', {}, 'DESKTOP_PATH_DENIED'],
    ['https://u:p@tamblor.com/api/trpc/x', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/sync/events', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/trpcx', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/billing/orders/ab!c/detail', {}, 'DESKTOP_PATH_DENIED'],
    ['/api/billing/orders/ab_c-1/detail', { method: 'POST', body: '' }, 'DESKTOP_METHOD_DENIED'],
    ['/api/trpc/x', { method: 'PUT', body: 'x' }, 'DESKTOP_METHOD_DENIED'],
    ['/api/attachments/view?key=a', { method: 'POST', body: 'x' }, 'DESKTOP_METHOD_DENIED'],
    ['/api/attachments/view?key=a&key=b', {}, 'DESKTOP_ATTACHMENT_KEY_DENIED'],
    ['/api/attachments/view?download=1', {}, 'DESKTOP_ATTACHMENT_KEY_DENIED'],
    ['/api/attachments/view?key=a&size=2', {}, 'DESKTOP_ATTACHMENT_KEY_DENIED'],
    ['/api/trpc/x', { method: 'POST', body: new ReadableStream(), duplex: 'half' }, 'DESKTOP_STREAMING_UPLOAD_UNSUPPORTED'],
    ['/api/trpc/x', { method: 'POST', body: new Uint8Array(32 * 1024 * 1024 + 1) }, 'DESKTOP_REQUEST_TOO_LARGE'],
  ];
  const { bridge, fetch } = setup();
  for (const [url, init, message] of cases) {
    await assert.rejects(fetch(url, init), { message }, url);
  }
  const aborted = AbortSignal.abort();
  await assert.rejects(fetch('/api/trpc/x', { signal: aborted }), { name: 'AbortError' });
  assert.equal(bridge.calls.length, 0);

  const offline = setup();
  offline.state.setAppOffline(true);
  await assert.rejects(offline.fetch('/api/trpc/x'), { message: 'DESKTOP_APP_OFFLINE' });
  offline.state.dispose();
  await assert.rejects(offline.fetch('/api/trpc/x'), { message: 'DESKTOP_RUNTIME_DISPOSED' });
  assert.equal(offline.bridge.calls.length, 0);
});

test('an aborted request is cancelled natively and its late answer is discarded', async () => {
  let answer;
  const { bridge, fetch, state } = setup({ answer: () => new Promise((resolve) => (answer = resolve)) });
  const controller = new AbortController();
  const pending = fetch('/api/trpc/x', { signal: controller.signal });
  await flush();
  controller.abort();
  await assert.rejects(pending, { name: 'AbortError' });
  answer(json({ late: true }));
  await flush();
  assert.deepEqual(bridge.callsOf('desktop_http_cancel'), [{ requestId: 'prefix:1', generation: 7 }]);
  assert.equal(state.getSnapshot().remoteAuth, 'unknown', 'a cancelled call says nothing about the session');
});

test('answers: checks, bodies and the session state they imply', async () => {
  let next;
  const { fetch, state, suspects } = setup({ answer: () => next });

  // A malformed answer is no check of the session either: it becomes "unavailable".
  next = { status: 200, headers: [['Set-Cookie', 'a=b']], body: [] };
  await assert.rejects(fetch('/api/trpc/x'), { message: 'DESKTOP_RESPONSE_HEADER_DENIED' });
  assert.equal(state.getSnapshot().remoteAuth, 'unavailable');
  for (const bad of [{ status: 199, headers: [], body: [] }, { status: 200, headers: [], body: [256] }, { status: 200, headers: [], body: 'x' }, null]) {
    state.setRemoteAuth('unknown');
    next = bad;
    await assert.rejects(fetch('/api/trpc/x'), { message: 'DESKTOP_RESPONSE_INVALID' }, JSON.stringify(bad));
    assert.equal(state.getSnapshot().remoteAuth, 'unavailable', JSON.stringify(bad));
  }
  state.setRemoteAuth('unknown');
  // A refusal of the one request leaves the session alone.
  next = Promise.reject('DESKTOP_REQUEST_BUSY');
  next.catch(() => {});
  await assert.rejects(fetch('/api/trpc/x'), { message: 'DESKTOP_REQUEST_BUSY' });
  assert.equal(state.getSnapshot().remoteAuth, 'unknown');

  next = { status: 204, headers: [], body: [1, 2] };
  assert.equal((await fetch('/api/trpc/x')).body, null);
  next = json({ ok: 1 });
  assert.equal((await fetch('/api/trpc/x', { method: 'HEAD' })).body, null);

  // A 401 of an ordinary call asks for a session check instead of deciding.
  next = json({ error: 'unauthorized' }, 401);
  assert.equal((await fetch('/api/trpc/x')).status, 401);
  assert.equal(state.getSnapshot().remoteAuth, 'unknown');
  assert.equal(suspects(), 1);

  next = json({ user: { id: 'intruder' } });
  await assert.rejects(fetch('/api/auth/get-session'), { message: 'DESKTOP_OWNER_MISMATCH' });
  assert.equal(state.getSnapshot().remoteAuth, 'rejected');
  next = json(session);
  await fetch('/api/auth/get-session');
  assert.equal(state.getSnapshot().remoteAuth, 'verified');
  next = json(null);
  await fetch('/api/auth/get-session');
  assert.equal(state.getSnapshot().remoteAuth, 'rejected');
  next = json({}, 403);
  state.setRemoteAuth('verified');
  await fetch('/api/auth/get-session');
  assert.equal(state.getSnapshot().remoteAuth, 'rejected');

  next = json({ success: true });
  await fetch('/api/auth/sign-out', { method: 'POST' });
  assert.equal(state.getSnapshot().remoteAuth, 'signed-out');
  state.setRemoteAuth('verified');
  assert.equal(state.getSnapshot().remoteAuth, 'signed-out', 'signed-out is final');
});

test('a failed session check started before a later verified one leaves "verified"', async () => {
  const answers = [];
  const { fetch, state } = setup({ answer: () => new Promise((resolve, reject) => answers.push({ resolve, reject })) });
  const early = fetch('/api/auth/get-session');
  const late = fetch('/api/auth/get-session');
  await flush();
  answers[1].resolve(json(session));
  await late;
  assert.equal(state.getSnapshot().remoteAuth, 'verified');
  answers[0].reject('DESKTOP_NETWORK_FAILED');
  await assert.rejects(early, { message: 'DESKTOP_NETWORK_FAILED' });
  assert.equal(state.getSnapshot().remoteAuth, 'verified');

  // A later failure does put it into doubt, and a session-level code of any call does too.
  const third = fetch('/api/auth/get-session');
  await flush();
  answers[2].reject('DESKTOP_HTTP_UNAVAILABLE');
  await assert.rejects(third);
  assert.equal(state.getSnapshot().remoteAuth, 'unavailable');
  // Any later call that could not reach the service puts it into doubt.
  for (const failure of ['DESKTOP_NETWORK_FAILED', 'DESKTOP_HTTP_UNAVAILABLE', 'DESKTOP_RESPONSE_READ_FAILED', { weird: true }]) {
    state.setRemoteAuth('verified');
    const ordinary = fetch('/api/trpc/x');
    await flush();
    answers.at(-1).reject(failure);
    await assert.rejects(ordinary, { message: typeof failure === 'string' ? failure : 'DESKTOP_NETWORK_FAILED' });
    assert.equal(state.getSnapshot().remoteAuth, 'unavailable', JSON.stringify(failure));
  }
  state.setRemoteAuth('verified');
  const qualified = fetch('/api/trpc/x');
  await flush();
  answers.at(-1).reject('DESKTOP_GENERATION_CHANGED');
  await assert.rejects(qualified);
  assert.equal(state.getSnapshot().remoteAuth, 'unavailable');
  const rejected = fetch('/api/trpc/x');
  await flush();
  answers.at(-1).reject('DESKTOP_REMOTE_AUTH_REJECTED');
  await assert.rejects(rejected);
  assert.equal(state.getSnapshot().remoteAuth, 'rejected');
  const odd = fetch('/api/trpc/x');
  await flush();
  answers.at(-1).reject({ weird: true });
  await assert.rejects(odd, { message: 'DESKTOP_NETWORK_FAILED' });
});

test('session recovery backs off while unavailable and resets once decided', async () => {
  const state = createDesktopRuntimeState(config());
  const timers = new ManualTimers();
  let refetches = 0;
  let outcome = 'unavailable';
  const store = {
    refetch: async () => {
      refetches++;
      state.setRemoteAuth(outcome);
    },
  };
  const recovery = startAuthRecovery(state, { getSessionStore: () => store, ...timers, window: null });
  const seen = [];
  for (let i = 0; i < 5; i++) {
    seen.push(...timers.delays());
    timers.fireAll();
    await flush();
  }
  assert.deepEqual(seen, [1000, 4000, 15000, 60000, 60000]);
  assert.equal(refetches, 5);
  outcome = 'verified';
  assert.equal(await ensureRemoteAuth(state, OWNER), 'verified');
  assert.deepEqual(timers.delays(), []);
  assert.equal(await ensureRemoteAuth(state, 'someone-else'), 'superseded');
  state.setRemoteAuth('unavailable');
  assert.deepEqual(timers.delays(), [1000], 'back to the first step');
  state.setAppOffline(true);
  assert.equal(await ensureRemoteAuth(state, OWNER), 'offline');
  recovery.stop();
  assert.equal(await ensureRemoteAuth(state, OWNER), 'superseded');
  assert.deepEqual(timers.delays(), []);
});

test('app-offline: the native answer decides, an event only has it read again; a build without the command', async () => {
  let native = { enabled: true, available: true };
  const bridge = new FakeBridge().on('desktop_get_app_offline', () => native);
  const dispatched = [];
  const win = { Event: class { constructor(type) { this.type = type; } }, dispatchEvent: (e) => dispatched.push(e.type) };
  const state = createDesktopRuntimeState(config());
  const stop = await installDesktopOfflineMode(state, bridge.invoke, { bridge, window: win });
  assert.equal(state.getSnapshot().appOffline, true);
  native = { enabled: false, available: false };
  // A payload that says otherwise than the native side (any page can emit it) is not taken.
  bridge.emit('desktop:app-offline', { enabled: true, available: true });
  await until(() => bridge.callsOf('desktop_get_app_offline').length === 2, 'the state read again');
  await flush();
  assert.equal(state.getSnapshot().appOffline, false);
  native = { enabled: true, available: true };
  bridge.emit('desktop:app-offline', { enabled: false, available: false });
  await until(() => bridge.callsOf('desktop_get_app_offline').length === 3, 'read again');
  await flush();
  assert.equal(state.getSnapshot().appOffline, true);
  assert.deepEqual(dispatched, ['offline', 'online', 'offline']);
  // Of reads under way, only the latest answer counts.
  let early;
  bridge.on('desktop_get_app_offline', () => new Promise((resolve) => (early = resolve)));
  bridge.emit('desktop:app-offline', null);
  await until(() => early, 'first read');
  const slow = early;
  bridge.on('desktop_get_app_offline', () => ({ enabled: true, available: true }));
  bridge.emit('desktop:app-offline', null);
  await until(() => bridge.callsOf('desktop_get_app_offline').length === 5, 'second read');
  await flush();
  slow({ enabled: false, available: false });
  await flush();
  assert.equal(state.getSnapshot().appOffline, true);
  stop();
  await flush();
  assert.equal(bridge.listening('desktop:app-offline'), 0);

  const old = new FakeBridge();
  assert.equal(typeof (await installDesktopOfflineMode(state, old.invoke, { bridge: old, window: win })), 'function');
  assert.equal(old.listening('desktop:app-offline'), 0);
  // Any other refusal (here the bridge's own, for a call without the launch's key) is an error
  // of the install, and leaves no listener behind.
  const failing = new FakeBridge().on('desktop_get_app_offline', () => ({ enabled: false, available: false }));
  failing.invokeKeyInvalid = true;
  await assert.rejects(installDesktopOfflineMode(state, failing.invoke, { bridge: failing, window: win }), (e) => e === 'the call did not carry a valid invoke key');
  await flush();
  assert.equal(failing.listening('desktop:app-offline'), 0);
});

test('install replaces the page fetch, admits the auth transport, and uninstall undoes it all', async () => {
  const bridge = new FakeBridge()
    .on('desktop_get_app_offline', () => ({ enabled: false, available: false }))
    .on('desktop_http_request', () => json(session));
  const original = async () => new Response('page');
  const win = bridge.window({ fetch: original, location: { href: 'tamblor://localhost/today' } });
  const timers = new ManualTimers();
  const store = { refetch: () => win.fetch('/api/auth/get-session') };
  const restore = setDesktopSessionStore(store);
  try {
    assert.throws(() => installDesktopRuntime({ ...config(), apiOrigin: `${API}/` }, bridge.invoke, { window: win }), {
      message: 'DESKTOP_RUNTIME_CONFIG_INVALID',
    });
    const uninstall = installDesktopRuntime(config(), bridge.invoke, { window: win, ...timers });
    assert.throws(() => installDesktopRuntime(config(), bridge.invoke, { window: win }), { message: 'DESKTOP_RUNTIME_ALREADY_INSTALLED' });
    assert.notEqual(win.fetch, original);
    await flush();
    assert.equal(bridge.listening('desktop:login-completed'), 1);
    assert.equal(bridge.listening('desktop:app-offline'), 1);

    const auth = createAuthClientOptions(win);
    await assert.rejects(auth.fetch('https://auth.tamblor.invalid/api/auth/get-session'), { message: 'DESKTOP_AUTH_SENTINEL_DENIED' });
    await auth.fetch('/api/auth/get-session');
    assert.equal(getDesktopRuntimeState().getSnapshot().remoteAuth, 'verified');

    // The login-completed event refetches the session.
    const before = bridge.callsOf('desktop_http_request').length;
    bridge.emit('desktop:login-completed', null);
    await flush();
    assert.equal(bridge.callsOf('desktop_http_request').length, before + 1);

    const state = getDesktopRuntimeState();
    uninstall();
    assert.equal(win.fetch, original);
    assert.equal(getDesktopRuntimeState(), null);
    assert.equal(state.getSnapshot().remoteAuth, 'signed-out');
    await flush();
    assert.equal(bridge.listening('desktop:login-completed') + bridge.listening('desktop:app-offline'), 0);
    await assert.rejects(auth.fetch('/api/auth/get-session'), { message: 'DESKTOP_AUTH_TRANSPORT_UNAVAILABLE' });
    assert.deepEqual(timers.delays(), []);
  } finally {
    restore();
  }
});
