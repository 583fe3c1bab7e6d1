// The web process of the main window and both panels ends (killed, as the kernel's
// out-of-memory killer or a crash of the engine ends it), under openbox with the main window
// open. Each time the pages are back within 15 s (the main page answering again where it
// was, quick add's page asking for its draft), and then the next thing a person does works,
// each step within 10 s of its keys: a title typed in quick add after its shortcut (real
// keys, once the panel is up) is saved into the main list, and the tray panel shows its
// card, the three pages in one new web process; a draft left in the quick-add line is there
// again, and one emptied before the end stays empty. At the third end within a minute the
// application stops reloading: the main window shows its failure notice, a panel's shortcut
// brings that forward, and its retry (Enter, by keyboard alone) brings the pages back; failed
// again, it quits cleanly with the notice up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MAIN_STARTUP_CALLS, firstLine, withDesktop } from './harness.mjs';

const QUICK_ADD_KEYS = 'ctrl+alt+k';
const TRAY_KEYS = 'ctrl+alt+j';
const BACK_WITHIN_MS = 15000;
// A person's step after that, from its keys: on a loaded machine the steps after one
// recovery took some 8 s together (the test's own pace included), more than the pages took
// to be back.
const STEP_WITHIN_MS = 10000;
const stepDeadline = () => Date.now() + STEP_WITHIN_MS;
const TYPING_DELAY_MS = 60;

function writeSettings(home) {
  writeFileSync(
    join(home, 'config', 'com.tamblor.app', 'desktop-settings.json'),
    JSON.stringify({ tray_visible: true, quick_add_shortcut: 'CmdOrCtrl+Alt+K', tray_shortcut: 'CmdOrCtrl+Alt+J' }),
  );
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shownAndFocused = (w) => w.visible && w.focused && w.native.mapped;
const listHas = (title) => `return [...document.querySelectorAll('.things .thing')].some((b) => b.textContent === ${JSON.stringify(title)})`;

// The steps of a recovery, each with the time since the end, for a failure to tell where the
// time went.
const steps = { since: 0, done: [] };
function stepsFrom(now) {
  steps.since = now;
  steps.done = [];
}
const step = (what) => steps.done.push(`${what} +${Date.now() - steps.since}`);

// `script` evaluated in the page of `label` until it is truthy, by `deadline` (counted from
// `from`): the page may be gone or still loading, when the evaluation fails or answers nothing.
async function answersBy(app, label, script, what, deadline, from = 'the end') {
  const allowed = deadline - Date.now();
  let last = null;
  const asked = { times: 0, unanswered: 0, slowest: 0 };
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) {
      const stuck = last?.startsWith('no evaluation') ? `; ${await app.stuckReport()}` : '';
      throw new Error(
        `${what}: not within ${allowed} ms of ${from} (last: ${last}; asked ${asked.times} times, ` +
          `${asked.unanswered} unanswered, the slowest answer ${asked.slowest} ms; the steps since the end: ${steps.done.join(', ')})${stuck}`,
      );
    }
    const sent = Date.now();
    asked.times++;
    try {
      const value = await app.eval(label, script, Math.min(left, 3000));
      asked.slowest = Math.max(asked.slowest, Date.now() - sent);
      if (value) return value;
      last = JSON.stringify(value);
    } catch (error) {
      last = firstLine(error);
      if (last.startsWith('no evaluation')) asked.unanswered++;
    }
    await sleep(100);
  }
}

// What the panel and the main list held when a title did not arrive, for the failure to say
// which side lost it.
async function whereTheTitleIs(app) {
  const ask = async (label, script) => {
    try {
      return JSON.stringify(await app.eval(label, script, 2000));
    } catch (error) {
      return firstLine(error);
    }
  };
  const panel = (await app.windows()).find((w) => w.label === 'quick-add');
  const line = await ask('quick-add', `const f = document.querySelector('.quick-add-input'); return f && { value: f.value, focused: document.activeElement === f }`);
  const list = await ask('main', `return [...document.querySelectorAll('.things .thing')].map((b) => b.textContent)`);
  return `the panel ${JSON.stringify(panel && { visible: panel.visible, focused: panel.focused })}, its line ${line}, the main list ${list}`;
}

// The longest main-thread waits since the last ask (the driver's `stalls` line).
async function stalls(app) {
  const line = await app.stalls();
  return { held: line.longest, wall: line.wall };
}

// The pages back after an end by `deadline`, then the next things a person does, each within
// STEP_WITHIN_MS; answers how long the main page took to be back and everything to work, and
// the main thread's longest wait meanwhile.
// `draft`: what the quick-add line holds at its first show (typed there before the end).
async function everythingWorks(app, peer, round, deadline, draft = '') {
  const start = deadline - BACK_WITHIN_MS;
  // The main page started up again, in a document of its own.
  await answersBy(app, 'main', `return window.__before === undefined && document.readyState === 'complete'`, `the main page back (${round})`, deadline);
  step('the main page back');
  for (const cmd of MAIN_STARTUP_CALLS) {
    const call = await app.pageCall('main', cmd, Math.max(1, deadline - Date.now()));
    assert.equal(call.binary, true, `${cmd} over the byte lane of the new web process`);
  }
  const mainBack = Date.now() - start;
  step('its start-up calls answered');
  const recovery = await stalls(app);

  // As a person looks for the panel, then types (the keys typed before it has the focus are
  // the quick-add scenario's).
  const title = `Feed the cat ${round}`;
  // The new quick-add page has asked for the draft held from the old one (and taken it).
  await app.pageCall('quick-add', 'get_quick_add_draft', Math.max(1, deadline - Date.now()));
  step('the draft asked for');
  await peer.keys(QUICK_ADD_KEYS);
  const shortcut = stepDeadline();
  await app.window('quick-add', shownAndFocused, `the quick-add panel shown (${round})`, STEP_WITHIN_MS);
  step('the panel shown');
  await answersBy(app, 'quick-add', `return document.activeElement?.classList.contains('quick-add-input') === true`, `the quick-add field focused (${round})`, shortcut, 'its shortcut');
  step('its field focused');
  assert.equal(await app.eval('quick-add', `return document.activeElement.value`), draft, `the line after the end (${round})`);
  if (draft) {
    await peer.keys('ctrl+a');
    await peer.keys('backspace');
    await answersBy(app, 'quick-add', `return document.activeElement.value === ''`, `the line emptied (${round})`, stepDeadline(), 'its keys');
    step('the line emptied');
  }
  await peer.text(title, { delay: TYPING_DELAY_MS });
  await peer.keys('enter');
  step('the title typed');
  try {
    await answersBy(app, 'main', listHas(title), `"${title}" typed in quick add saved into the main list`, stepDeadline(), 'its Enter');
  } catch (error) {
    error.message += `; then ${await whereTheTitleIs(app)}`;
    throw error;
  }
  step('the title saved');
  await app.window('quick-add', (w) => !w.visible, 'the quick-add panel closed after the creation', STEP_WITHIN_MS);
  await app.window('main', shownAndFocused, 'the main window focused again', STEP_WITHIN_MS);

  await peer.keys(TRAY_KEYS);
  const tray = stepDeadline();
  await app.window('tray', shownAndFocused, `the tray panel shown (${round})`, STEP_WITHIN_MS);
  await answersBy(app, 'tray', `const card = document.querySelector('.tray.card'); return card !== null && card.getBoundingClientRect().height > 0`, `the tray card (${round})`, tray, 'its shortcut');
  step('the tray card');
  const done = Date.now() - start;
  await peer.keys(TRAY_KEYS);
  await app.window('tray', (w) => !w.visible, `the tray panel closed (${round})`);
  assert.equal(app.liveWebProcesses().length, 1, 'the three pages share one new web process');
  return { mainBack, done, recovery, after: await stalls(app) };
}

test('the web process ends twice: each time every page comes back; a third end within a minute shows the retry, which works', (t) =>
  withDesktop(
    async (app, peer) => {
      // Killed on purpose: exactly those reports are expected.
      app.allow((d) => d.kind === 'web-process-ended');
      await app.window('main', shownAndFocused, 'the main window shown with the focus');
      let first = null;
      await stalls(app);
      const open = (path) => `document.querySelector('nav.sidebar a[href="${path}"]').click(); return location.pathname`;
      const at = (path) => `return location.pathname === '${path}' && document.querySelector('nav.sidebar a[aria-current="page"]')?.getAttribute('href') === '${path}'`;
      for (const round of [1, 2]) {
        // The second time the main page is elsewhere than where it opened: it comes back there.
        if (round === 2) assert.equal(await app.eval('main', open('/plan')), '/plan');
        // A draft in the quick-add line when the process ends: the first time typed and left
        // there, the second time typed and emptied again.
        const typed = round === 1 ? 'Half a thought' : 'Second thought';
        const draft = round === 1 ? typed : '';
        await peer.keys(QUICK_ADD_KEYS);
        await app.window('quick-add', shownAndFocused, `the quick-add panel shown before the end (${round})`);
        await peer.text(typed, { delay: TYPING_DELAY_MS });
        if (!draft) {
          await app.until('quick-add', `return document.activeElement?.value === ${JSON.stringify(typed)}`, 'the draft typed');
          await peer.keys('ctrl+a');
          await peer.keys('backspace');
        }
        await app.until('quick-add', `return document.activeElement?.value === ${JSON.stringify(draft)}`, `the line holding ${JSON.stringify(draft)}`);
        await app.eval('main', 'window.__before = true; return true;');
        first ??= Date.now();
        await app.killWebProcess(BACK_WITHIN_MS);
        const deadline = Date.now() + BACK_WITHIN_MS;
        stepsFrom(deadline - BACK_WITHIN_MS);
        if (round === 2) {
          await answersBy(app, 'main', at('/plan'), 'the main page back where it was', deadline);
          assert.equal(await app.eval('main', open('/today')), '/today');
        }
        const took = await everythingWorks(app, peer, round, deadline, draft);
        t.diagnostic(
          `end ${round}: the main page back after ${took.mainBack} ms, quick add and the tray after ${took.done} ms (${steps.done.join(', ')}); ` +
            `the main thread's longest wait until the page was back ${JSON.stringify(took.recovery)} ms, then ${JSON.stringify(took.after)} ms`,
        );
      }
      assert.ok(Date.now() - first < 50000, 'the third end comes within a minute of the first');

      await app.killWebProcess(BACK_WITHIN_MS);
      const failed = await app.window('main', (w) => w.native.notice !== null, 'the failure notice in the main window');
      assert.equal(failed.native.notice.heading, '页面已停止运行');
      assert.equal(failed.native.notice.action, '重试');
      // Nothing is reloaded now: no new web process, and the panels' shortcuts bring the
      // main window with its notice forward instead of a panel with nothing in it.
      await sleep(1000);
      assert.deepEqual(app.liveWebProcesses(), [], 'no new web process while failed');
      await peer.keys(QUICK_ADD_KEYS);
      const main = await app.window('main', (w) => shownAndFocused(w) && w.native.notice?.actionFocused, 'the main window focused on its retry');
      assert.equal(main.native.notice.heading, '页面已停止运行');
      assert.ok(!(await app.windows()).some((w) => w.label === 'quick-add' && w.visible), 'no quick-add panel shown while failed');

      // The retry, by keyboard alone.
      await peer.keys('enter');
      await app.window('main', (w) => w.native.notice === null, 'the notice gone after the retry');
      const took = await everythingWorks(app, peer, 3, Date.now() + BACK_WITHIN_MS);
      t.diagnostic(`after the retry: the main page back after ${took.mainBack} ms, quick add and the tray after ${took.done} ms`);

      // The retry started the count over: three more ends in a row, each once the main page
      // was back, fail again; the application then quits cleanly with the notice up.
      for (let end = 1; end <= 3; end++) {
        if (end > 1) await answersBy(app, 'main', `return document.readyState === 'complete'`, `the main page back (${end})`, Date.now() + BACK_WITHIN_MS);
        await app.killWebProcess(BACK_WITHIN_MS);
      }
      await app.window('main', (w) => w.native.notice !== null, 'the failure notice again');
    },
    { wm: true, prepare: writeSettings },
  ));
