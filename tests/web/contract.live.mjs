// The contract between the web modules and the real application: every command call that the
// module tests made through the fake bridge is made again, with the same arguments, through
// the real page script against `tamblor-headless`. No call may come back as an unknown command
// or with an argument error; answers of commands that succeed must pass the modules' own
// checks. Commands whose subsystem is not wired yet ("DESKTOP_NOT_BUILT: …") are listed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, attachPage, within } from './support/driver.mjs';
import { validateBootstrap } from '../../web/src/desktop/bootstrap.js';

const BIN = process.env.TAMBLOR_HEADLESS;
if (!BIN) throw new Error('TAMBLOR_HEADLESS names the headless driver to test');
const here = dirname(fileURLToPath(import.meta.url));
const LABEL = 'offline-migration-control';

// Calls that would end or restart the application under test are not replayed.
const NOT_REPLAYED = new Set(['plugin:process|restart', 'plugin:process|exit', 'desktop_migration_retry']);

// The module tests' calls, written down by the fake bridge in a run of the module tests made
// here.
function recordedCalls() {
  const temp = mkdtempSync(join(tmpdir(), 'tamblor-web-calls-'));
  try {
    const log = join(temp, 'calls.jsonl');
    const files = readdirSync(here)
      .filter((f) => f.endsWith('.test.mjs'))
      .map((f) => join(here, f));
    // A test runner of its own, not a child of this one.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync(process.execPath, ['--test', ...files], { env: { ...env, TAMBLOR_WEB_CALL_LOG: log }, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`the module tests failed:\n${run.stdout.slice(-4000)}`);
    return readFileSync(log, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } finally {
    rmSync(temp, { recursive: true, force: true });
  }
}

// One call per command and argument shape (member names and value kinds, arrays by their
// first element), so that a 256 KiB chunk is replayed once and not for every offset.
function shape(value) {
  if (Array.isArray(value)) return ['array', value.length ? shape(value[0]) : null];
  if (value === null) return 'null';
  if (typeof value === 'object') return Object.keys(value).sort().map((k) => [k, shape(value[k])]);
  if (typeof value === 'string' && value.startsWith('__CHANNEL__:')) return 'channel';
  return typeof value;
}

function distinct(calls) {
  const seen = new Map();
  for (const call of calls) {
    if (NOT_REPLAYED.has(call.cmd)) continue;
    const key = call.cmd + JSON.stringify(shape(call.args));
    if (!seen.has(key)) seen.set(key, call);
  }
  return [...seen.values()];
}

const PERMISSIONS = ['default', 'granted', 'denied'];
const isBool = (v) => typeof v === 'boolean';
const nullOr = (check) => (v) => v === null || check(v);
// The modules' checks of answers, for the commands that answer from this page.
const VALIDATORS = {
  desktop_offline_bootstrap_v1: (v) => Boolean(validateBootstrap(v)),
  desktop_identity_status: (v) => isBool(v?.locked) && Number.isSafeInteger(v?.epoch),
  desktop_get_app_offline: (v) => isBool(v?.enabled) && isBool(v?.available),
  desktop_notification_permission: (v) => PERMISSIONS.includes(v),
  desktop_request_notification_permission: (v) => PERMISSIONS.includes(v),
  desktop_send_notification: isBool,
  desktop_get_preferences: (v) => isBool(v?.trayVisible) && typeof v?.platform === 'string',
  get_quick_add_shortcut: nullOr((v) => typeof v === 'string'),
  get_tray_shortcut: nullOr((v) => typeof v === 'string'),
  get_quick_add_session: nullOr(Number.isSafeInteger),
  desktop_login_pending: nullOr((v) => Number.isSafeInteger(v.attemptId) && typeof v.ownerId === 'string' && isBool(v.reload)),
  desktop_notification_ready: nullOr((v) => Number.isSafeInteger(v.token) && typeof v.thingId === 'string'),
  desktop_settings_ready: nullOr((v) => typeof v.tab === 'string'),
  desktop_intents_ready: Array.isArray,
  desktop_intents_pull: Array.isArray,
  desktop_attachment_begin: (v) => typeof v?.contentType === 'string',
  desktop_local_attachment_begin: (v) => typeof v?.id === 'string',
  desktop_migration_target_context: (v) => typeof v?.runId === 'string' && typeof v?.phase === 'string' && isBool(v?.canVerify),
};

let driver;
before(async () => {
  driver = new Driver(BIN);
  await driver.next((l) => l.type === 'ready', 'ready line');
});
after(async () => {
  assert.equal(await driver.close(), 0);
});

test('every call the modules make reaches a command that takes its arguments', async () => {
  const calls = distinct(recordedCalls());
  assert.ok(calls.length > 40, `the module tests recorded ${calls.length} distinct calls`);
  const page = await attachPage(driver, LABEL);
  const wrong = [];
  const notBuilt = new Map();
  try {
    for (const { cmd, args } of calls) {
      const revived = JSON.parse(JSON.stringify(args), (k, v) => (typeof v === 'string' && v.startsWith('__CHANNEL__:') ? new page.bridge.Channel(() => {}) : v));
      let outcome;
      try {
        outcome = { ok: true, value: await within(page.bridge.invoke(cmd, revived), cmd) };
      } catch (error) {
        outcome = { ok: false, error: String(error?.message ?? error) };
      }
      if (outcome.ok) {
        const check = VALIDATORS[cmd];
        if (check && !check(outcome.value)) wrong.push(`${cmd}: answer ${JSON.stringify(outcome.value).slice(0, 200)} fails the module's check`);
      } else if (/^Command \S+ not found$/.test(outcome.error) || /^invalid args/.test(outcome.error)) {
        wrong.push(`${cmd} ${JSON.stringify(args).slice(0, 200)}: ${outcome.error}`);
      } else if (outcome.error.startsWith('DESKTOP_NOT_BUILT: ')) {
        notBuilt.set(cmd, outcome.error.slice('DESKTOP_NOT_BUILT: '.length));
      }
    }
  } finally {
    page.detach();
  }
  if (notBuilt.size > 0) {
    const bySubsystem = {};
    for (const [cmd, subsystem] of notBuilt) (bySubsystem[subsystem] ??= []).push(cmd);
    console.log(`# not built yet: ${JSON.stringify(bySubsystem)}`);
  }
  assert.deepEqual(wrong, []);
});
