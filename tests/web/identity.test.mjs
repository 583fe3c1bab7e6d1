// The identity boundary, the locked landing page's acknowledgements and the login recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, ManualTimers, flush, until } from './support/fake-bridge.mjs';
import { createIdentityBoundary, createLockedLanding } from '../../web/src/desktop/identity-boundary.js';
import { createLoginRecovery } from '../../web/src/desktop/login-recovery.js';
import { fnv1a32, runLoginRecoveryOnce, takeFreshEnvironmentHint } from '../../web/src/desktop/login-recovery-core.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { MemoryStorage } from './support/migration-fixture.mjs';

const OWNER = 'user-3';
const quietLog = { error: () => {} };

test('a revocation flushes, locks the page, and each one is acknowledged with the current epoch', async () => {
  let epoch = 1;
  const bridge = new FakeBridge()
    .on('desktop_identity_status', () => ({ locked: true, epoch }))
    .on('desktop_local_identity_flushed', () => null);
  const state = createDesktopRuntimeState({ ownerId: OWNER, generation: 1, apiOrigin: 'https://tamblor.com' });
  const views = [];
  let flushes = 0;
  const doFlush = async () => {
    flushes++;
    return true;
  };
  bridge.on('desktop_identity_status', () => ({ locked: false, epoch: 0 }));
  const boundary = createIdentityBoundary({ bridge, invoke: bridge.invoke, state, flush: doFlush, onView: (v) => views.push(v.phase), log: quietLog });
  await boundary.mount();
  assert.equal(boundary.phase, 'normal');

  // An event whose revocation the native status does not confirm flushes and locks nothing.
  bridge.emit('desktop:identity-revoked', { epoch: 1 });
  await until(() => flushes === 1 && boundary.phase === 'normal', 'flushed, unlocked');
  assert.equal(state.getSnapshot().remoteAuth, 'unknown');

  bridge.on('desktop_identity_status', () => ({ locked: true, epoch }));
  bridge.emit('desktop:identity-revoked', { epoch: 99 });
  await until(() => boundary.phase === 'locked', 'locked');
  assert.equal(state.getSnapshot().remoteAuth, 'signed-out');
  assert.deepEqual(views, ['saving', 'normal', 'saving', 'locked']);
  boundary.unmount();

  const landing = createLockedLanding({ bridge, invoke: bridge.invoke, flush: doFlush });
  await landing.mount();
  epoch = 2;
  bridge.emit('desktop:identity-revoked', { epoch: 1 });
  epoch = 3;
  bridge.emit('desktop:identity-revoked', { epoch: 2 });
  await until(() => bridge.callsOf('desktop_local_identity_flushed').length >= 2, 'acknowledgements');
  await flush();
  const acks = bridge.callsOf('desktop_local_identity_flushed').map((a) => a.epoch);
  // Once for the mount, then the events: the epoch always read back from the native status.
  assert.equal(acks[0], 1);
  assert.equal(acks.at(-1), 3);
  assert.ok(flushes >= acks.length + 1);
});

test('a failed flush keeps the overlay and acknowledges nothing until a retry succeeds', async () => {
  const bridge = new FakeBridge()
    .on('desktop_identity_status', () => ({ locked: true, epoch: 5 }))
    .on('desktop_local_identity_flushed', () => null);
  let ok = false;
  const doFlush = async () => ok;
  const boundary = createIdentityBoundary({ bridge, invoke: bridge.invoke, state: null, flush: doFlush, log: quietLog });
  await boundary.mount();
  await until(() => boundary.phase === 'save-failed', 'failed save');
  const landing = createLockedLanding({ bridge, invoke: bridge.invoke, flush: doFlush });
  await landing.mount();
  assert.equal(landing.error, 'saveFailed');
  assert.equal(bridge.callsOf('desktop_local_identity_flushed').length, 0);
  ok = true;
  await boundary.retrySave();
  assert.equal(boundary.phase, 'locked');
  await landing.retry();
  assert.equal(landing.error, null);
  assert.deepEqual(bridge.callsOf('desktop_local_identity_flushed'), [{ epoch: 5 }]);

  // A status that cannot be read shows the failed save; a listener that cannot be registered
  // leaves the landing page asking to retry.
  const broken = new FakeBridge().on('desktop_identity_status', () => {
    throw 'DESKTOP_STATE_UNAVAILABLE';
  });
  const b2 = createIdentityBoundary({ bridge: broken, invoke: broken.invoke, state: null, flush: doFlush, log: quietLog });
  await b2.mount();
  assert.equal(b2.phase, 'save-failed');
  broken.listenFailure = new Error('listen refused');
  const l2 = createLockedLanding({ bridge: broken, invoke: broken.invoke, flush: doFlush });
  await l2.mount();
  assert.equal(l2.error, 'saveStateFailed');
  await l2.openLogin();
  assert.equal(l2.error, 'loginOpenFailed');
});

function recoveryDeps(bridge, patch = {}) {
  const storage = new MemoryStorage({ 'tamblor-local-tbthings:owner': OWNER });
  const sessionStorage = new MemoryStorage();
  const resets = [];
  return {
    invoke: bridge.invoke,
    storage,
    sessionStorage,
    reusableRuntime: () => true,
    resetLocalData: async (ownerId, options) => {
      resets.push([ownerId, options?.flushOnly === true]);
      return ownerId === storage.getItem('tamblor-local-tbthings:owner') ? 'skipped' : 'committed';
    },
    clearUserCaches: () => {},
    committedAttempts: new Set(),
    now: () => 1000,
    log: quietLog,
    resets,
    ...patch,
  };
}

const pendingBridge = (pending) =>
  new FakeBridge()
    .on('desktop_login_pending', () => pending())
    .on('desktop_login_lock', () => null)
    .on('desktop_login_commit', () => null)
    .on('desktop_login_cancel', () => null);

test('login recovery: lock for a new owner, reset and commit for a reload, cancel on failure', async () => {
  assert.equal(await runLoginRecoveryOnce(recoveryDeps(pendingBridge(() => null))), 'idle');

  const newOwner = pendingBridge(() => ({ attemptId: 4, ownerId: 'user-new', reload: false }));
  const d1 = recoveryDeps(newOwner);
  assert.equal(await runLoginRecoveryOnce(d1), 'locked');
  assert.deepEqual(newOwner.callsOf('desktop_login_lock'), [{ attemptId: 4 }]);
  assert.deepEqual(d1.resets, []);

  const sameOwner = pendingBridge(() => ({ attemptId: 5, ownerId: OWNER, reload: false }));
  assert.equal(await runLoginRecoveryOnce(recoveryDeps(sameOwner)), 'skipped');
  assert.deepEqual(sameOwner.callsOf('desktop_login_commit'), [{ attemptId: 5, outcome: 'skipped' }]);
  assert.equal(await runLoginRecoveryOnce(recoveryDeps(sameOwner, { reusableRuntime: () => false })), 'locked');

  const reload = pendingBridge(() => ({ attemptId: 6, ownerId: 'user-new', reload: true }));
  const d2 = recoveryDeps(reload);
  assert.equal(await runLoginRecoveryOnce(d2), 'committed');
  assert.equal(d2.storage.getItem('tamblor-local-tbthings:owner'), 'user-new');
  assert.ok(takeFreshEnvironmentHint(d2.sessionStorage, 'user-new', 2000));
  assert.equal(d2.sessionStorage.getItem('tamblor-entry:fresh-environment'), null, 'read once');

  for (const [reloadFlag, cancels] of [
    [true, 1],
    [false, 0],
  ]) {
    const failing = pendingBridge(() => ({ attemptId: 7, ownerId: OWNER, reload: reloadFlag }));
    const d = recoveryDeps(failing, { resetLocalData: async () => { throw new Error('wipe failed'); } });
    await assert.rejects(runLoginRecoveryOnce(d));
    assert.equal(failing.callsOf('desktop_login_cancel').length, cancels, `reload ${reloadFlag}`);
    assert.equal(failing.callsOf('desktop_login_commit').length, 0);
  }

  let calls = 0;
  const stale = pendingBridge(() => (++calls === 1 ? { attemptId: 8, ownerId: OWNER, reload: true } : { attemptId: 9, ownerId: OWNER, reload: true }));
  await assert.rejects(runLoginRecoveryOnce(recoveryDeps(stale)), { message: 'DESKTOP_LOGIN_STALE' });
  assert.equal(stale.callsOf('desktop_login_commit').length, 0);
});

test('a reset that is not confirmed in time fails; a retry after a failed commit stays "committed"', async () => {
  const timers = new ManualTimers();
  const reload = pendingBridge(() => ({ attemptId: 11, ownerId: 'user-new', reload: true }));
  const hanging = recoveryDeps(reload, { resetLocalData: () => new Promise(() => {}), ...timers });
  const run = runLoginRecoveryOnce(hanging);
  await flush();
  assert.deepEqual(timers.delays(), [3000]);
  timers.fireAll();
  await assert.rejects(run, { message: 'DESKTOP_LOCAL_RESET_UNCONFIRMED' });
  assert.equal(reload.callsOf('desktop_login_cancel').length, 1);

  let commitFails = true;
  const bridge = pendingBridge(() => ({ attemptId: 12, ownerId: 'user-new', reload: true })).on('desktop_login_commit', () => {
    if (commitFails) throw 'DESKTOP_FLUSH_PENDING';
    return null;
  });
  const deps = recoveryDeps(bridge);
  await assert.rejects(runLoginRecoveryOnce(deps));
  commitFails = false;
  // The owner is saved by now, so a fresh reset would say "skipped".
  assert.equal(await runLoginRecoveryOnce(deps), 'committed');
  assert.deepEqual(bridge.callsOf('desktop_login_commit').map((c) => c.outcome), ['committed', 'committed']);
  assert.deepEqual(deps.resets, [
    ['user-new', false],
    ['user-new', true],
  ]);
});

test('the recovery runs on mount and on each preparation event, never two at once', async () => {
  let release;
  let runs = 0;
  const bridge = pendingBridge(() => {
    runs++;
    return new Promise((resolve) => (release = () => resolve(null)));
  });
  const views = [];
  const recovery = createLoginRecovery({ ...recoveryDeps(bridge), bridge, onView: (v) => views.push(v.failed) });
  const mounted = recovery.mount();
  await until(() => runs === 1, 'first run');
  bridge.emit('desktop:login-preparation', null, 'main');
  bridge.emit('desktop:login-preparation', null, 'main');
  assert.equal(runs, 1, 'no overlap');
  release();
  await until(() => runs === 2, 'rerun');
  release();
  await mounted;
  await flush();
  assert.equal(runs, 2);
  assert.deepEqual(views, [false, false]);
  recovery.unmount();
  await flush();
  assert.equal(bridge.listening('desktop:login-preparation'), 0);
  assert.equal(fnv1a32('a'), 'e40c292c');
});
