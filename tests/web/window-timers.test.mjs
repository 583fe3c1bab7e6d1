// The window's timers as WebKit has them: setTimeout and clearTimeout called with a `this`
// that is not the window throw ("Can only call Window.setTimeout on instances of Window"),
// where node and jsdom accept it. Each module that keeps the timers for later calls them so
// that WebKit accepts them, and still works. (The engine scenarios prove the main page's
// start-up in WebKit itself; these reach the paths that a desktop on Linux cannot start.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createUpdateManager } from '../../web/src/desktop-update.js';
import { createIntentActions } from '../../web/src/desktop-app-intents.js';
import { runLoginRecoveryOnce } from '../../web/src/desktop/login-recovery-core.js';
import { OWNER_KEY } from '../../web/src/desktop/bootstrap.js';
import { MemoryStorage } from './support/migration-fixture.mjs';

function withWindowTimers(body) {
  const realSet = globalThis.setTimeout;
  const realClear = globalThis.clearTimeout;
  const strict = (real, name) =>
    function (...args) {
      if (this !== undefined && this !== globalThis) throw new TypeError(`Can only call Window.${name} on instances of Window`);
      return real(...args);
    };
  globalThis.setTimeout = strict(realSet, 'setTimeout');
  globalThis.clearTimeout = strict(realClear, 'clearTimeout');
  return Promise.resolve()
    .then(body)
    .finally(() => {
      globalThis.setTimeout = realSet;
      globalThis.clearTimeout = realClear;
    });
}

test('the update manager schedules and cancels its silent check with the window timers', () =>
  withWindowTimers(() => {
    const updates = createUpdateManager({
      invoke: async () => null,
      isMain: true,
      runningVersion: () => '1.0.0',
      ui: { badge() {}, prompt() {}, toast() {}, progress() {}, restarting() {} },
    });
    updates.mount();
    updates.unmount();
  }));

test('the login recovery waits for the local reset under a deadline on the window timers', () =>
  withWindowTimers(async () => {
    const pending = { attemptId: 'a1', ownerId: 'o1', reload: true };
    const calls = [];
    const storage = new MemoryStorage();
    const outcome = await runLoginRecoveryOnce({
      invoke: async (cmd, args) => {
        calls.push(cmd);
        return cmd === 'desktop_login_pending' ? pending : args;
      },
      storage,
      sessionStorage: new MemoryStorage(),
      reusableRuntime: () => true,
      resetLocalData: async () => 'skipped',
      committedAttempts: new Set(),
    });
    assert.equal(outcome, 'skipped');
    assert.equal(storage.getItem(OWNER_KEY), 'o1');
    assert.deepEqual(calls, ['desktop_login_pending', 'desktop_login_pending', 'desktop_login_commit']);
  }));

test('an intent waits for the navigation it asked for on the window timers', () =>
  withWindowTimers(async () => {
    let path = '/inbox';
    let polls = 0;
    const runAction = createIntentActions({
      data: {},
      invoke: async () => null,
      navigate: (to) => setTimeout(() => (path = to), 0),
      currentPath: () => (polls++, path),
    });
    const answer = await runAction({ requestId: 'r1', action: 'open_today', ownerId: 'o1', sessionId: 's1' }, () => true);
    assert.deepEqual(answer, { status: 'success', data: { ownerId: 'o1' } });
    assert.ok(polls > 1, 'the path was read again after a wait');
  }));
