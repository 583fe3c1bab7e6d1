// The sync subscription's event source over a fake page bridge and manual timers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, ManualTimers, flush } from './support/fake-bridge.mjs';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { createEventSource } from '../../web/src/desktop-runtime/event-source.js';

const OWNER = 'user-5';
const config = { ownerId: OWNER, apiOrigin: 'https://tamblor.com', generation: 4, localSession: {} };

function setup({ subscribe = () => null, remoteAuth = 'verified' } = {}) {
  const bridge = new FakeBridge().on('desktop_sync_subscribe', subscribe).on('desktop_sync_unsubscribe', () => {
    throw 'DESKTOP_SYNC_OWNER_MISMATCH'; // failures of the unsubscribe are ignored
  });
  const state = createDesktopRuntimeState(config);
  if (remoteAuth) state.setRemoteAuth(remoteAuth);
  const timers = new ManualTimers();
  let n = 0;
  const source = createEventSource('/api/sync/events', {
    runtime: { state, invoke: bridge.invoke },
    Channel: bridge.Channel,
    randomUUID: () => `sub-${++n}`,
    ...timers,
  });
  const heard = [];
  for (const name of ['open', 'error', 'ping', 'changed', 'capacity', 'reconnect']) {
    source.addEventListener(name, (e) => heard.push(e.data === undefined ? name : `${name}:${e.data}`));
  }
  const channel = () => bridge.callsOf('desktop_sync_subscribe').length && bridge.calls.filter((c) => c.cmd === 'desktop_sync_subscribe').at(-1).raw.channel;
  return { bridge, state, timers, source, heard, channel };
}

test('messages of the current subscription reach the listeners; the retry delay is bounded', async () => {
  const { bridge, source, heard, channel, timers } = setup();
  assert.deepEqual(bridge.callsOf('desktop_sync_subscribe').map((a) => [a.generation, a.subscriptionId]), [[4, 'sub-1']]);
  assert.equal(source.readyState, 0);
  const ch = channel();
  ch.send({ event: 'open' });
  assert.equal(source.readyState, 1);
  ch.send({ event: 'ping', data: '{"degraded":false}' });
  ch.send({ event: 'changed', data: '{"at":1}' });
  ch.send({ event: 'mystery' });
  ch.send({ event: 'retry', retryMs: 500 });
  assert.equal(source.reconnectDelay, 3000);
  ch.send({ event: 'retry', retryMs: 5000 });
  assert.equal(source.reconnectDelay, 5000);
  ch.send({ event: 'retry', retryMs: 600001 });
  assert.equal(source.reconnectDelay, 5000);
  assert.deepEqual(heard, ['open', 'ping:{"degraded":false}', 'changed:{"at":1}']);

  // A transient error drops the subscription and subscribes again after the delay; the old
  // attempt's late messages are ignored.
  ch.send({ event: 'error', code: 'DESKTOP_HTTP_UNAVAILABLE', closed: false });
  assert.equal(source.readyState, 0);
  await flush();
  assert.deepEqual(bridge.callsOf('desktop_sync_unsubscribe'), [{ generation: 4, subscriptionId: 'sub-1' }]);
  assert.deepEqual(timers.delays(), [5000]);
  ch.send({ event: 'open' });
  assert.equal(source.readyState, 0);
  timers.fireAll();
  assert.equal(bridge.callsOf('desktop_sync_subscribe').at(-1).subscriptionId, 'sub-2');

  source.close();
  assert.equal(source.readyState, 2);
  await flush();
  assert.equal(bridge.callsOf('desktop_sync_unsubscribe').at(-1).subscriptionId, 'sub-2');
  channel().send({ event: 'open' });
  assert.equal(heard.filter((h) => h === 'open').length, 1);
});

test('an identity error waits for a verified session, without a timer', async () => {
  const { bridge, state, source, timers, channel, heard } = setup();
  channel().send({ event: 'error', code: 'DESKTOP_AUTH_CHANGED_DURING_REQUEST', closed: true });
  assert.equal(state.getSnapshot().remoteAuth, 'unavailable');
  assert.equal(source.readyState, 0);
  assert.deepEqual(timers.delays(), []);
  assert.deepEqual(heard, ['error']);
  state.setRemoteAuth('verified');
  assert.deepEqual(bridge.callsOf('desktop_sync_subscribe').map((a) => a.subscriptionId), ['sub-1', 'sub-2']);
});

test('failed subscribe calls: transient ones retry, others close for good', async () => {
  let code = 'DESKTOP_NETWORK_FAILED';
  const { bridge, source, timers } = setup({
    subscribe: () => {
      throw code;
    },
  });
  await flush();
  assert.equal(source.readyState, 0);
  assert.deepEqual(timers.delays(), [3000]);
  code = 'DESKTOP_SYNC_BUSY';
  timers.fireAll();
  await flush();
  assert.equal(source.readyState, 2);
  assert.deepEqual(timers.delays(), []);
  assert.equal(bridge.callsOf('desktop_sync_subscribe').length, 2);
});

test('revocation, a rejected session or another owner end the source for good', async () => {
  const revoked = setup();
  revoked.state.setRemoteAuth('signed-out');
  assert.equal(revoked.source.readyState, 2);
  await flush();
  assert.deepEqual(revoked.bridge.callsOf('desktop_sync_unsubscribe'), [{ generation: 4, subscriptionId: 'sub-1' }]);
  assert.deepEqual(revoked.heard, ['error']);
  revoked.state.setRemoteAuth('verified');
  assert.equal(revoked.bridge.callsOf('desktop_sync_subscribe').length, 1);

  const rejected = setup();
  rejected.channel().send({ event: 'error', code: 'DESKTOP_OWNER_MISMATCH', closed: false });
  assert.equal(rejected.state.getSnapshot().remoteAuth, 'rejected');
  assert.equal(rejected.source.readyState, 2);
  assert.deepEqual(rejected.timers.delays(), []);

  // Waiting while the session is unknown, then subscribing once verified.
  const waiting = setup({ remoteAuth: null });
  assert.equal(waiting.bridge.callsOf('desktop_sync_subscribe').length, 0);
  waiting.state.setRemoteAuth('verified');
  assert.equal(waiting.bridge.callsOf('desktop_sync_subscribe').length, 1);
  waiting.state.dispose();
  assert.equal(waiting.source.readyState, 2);

  assert.throws(
    () => createEventSource('/api/sync/other', { runtime: { state: createDesktopRuntimeState(config), invoke: () => null }, Channel: class {} }),
    { message: 'DESKTOP_SYNC_PATH_DENIED' },
  );
  class BrowserSource {
    constructor(url) {
      this.url = url;
    }
  }
  assert.equal(createEventSource('/api/sync/events', { runtime: null, EventSource: BrowserSource }).url, '/api/sync/events');
});
