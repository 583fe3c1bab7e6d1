// The engine scenarios' harness: the real `tamblor` under its test driver (docs/engine.md) in
// folders of its own, the HTTPS test service, and the desktop around them (the desktop peer on
// the private session bus, and openbox where a scenario needs a window manager). The X server
// and the bus come from tests/gtk/xvfb_run.sh, which runs each scenario file.
//
// Every launch collects its page diagnostics; close() fails the scenario on any page console
// error, uncaught exception, unhandled rejection, failed resource or security violation, in
// any window, unless the scenario names it as expected.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer, connect } from 'node:net';
import { createInterface } from 'node:readline';

export const DEADLINE_MS = 30000;

const APP = process.env.TAMBLOR_APP;
const SERVICE = process.env.ENGINE_SERVICE;
const PEER = process.env.ENGINE_DESKTOP_PEER;
if (!APP || !SERVICE || !PEER) throw new Error('TAMBLOR_APP, ENGINE_SERVICE and ENGINE_DESKTOP_PEER name the programs');
if (!process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('run under tests/gtk/xvfb_run.sh');

export const OWNER_KEY = 'tamblor-local-tbthings:owner';
const DIAGNOSTIC_PREFIX = 'tamblor-page: ';
// Diagnostics that fail a scenario; console messages below the error level only inform.
const FAULT_KINDS = new Set(['exception', 'rejection', 'resource-error', 'csp-violation', 'web-process-ended', 'load-failed']);
export const isFault = (d) => FAULT_KINDS.has(d.kind) || (d.kind === 'console' && d.level === 'error');

export function within(promise, what, ms = DEADLINE_MS) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms))),
  ]);
}

// The first line of an error's message, for a failure that quotes it among others.
export const firstLine = (error) => error.message.split('\n')[0];

// A helper process's ready line (`ready`); on none, the process is killed before the failure
// goes on: left running, it would keep the scenario's process from ending.
async function readyOrKilled(child, ready) {
  try {
    return await ready;
  } catch (error) {
    error.message += `; ${whereItWaits(child.pid)}`;
    child.kill('SIGKILL');
    throw error;
  }
}

// What a process that never became ready is doing, from /proc: its state and, for each of its
// threads, the kernel function it sleeps in (a hang in connecting to the bus or the X server
// shows there).
function whereItWaits(pid) {
  try {
    const state = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^State:\s*(.*)$/m)?.[1] ?? '?';
    const threads = readdirSync(`/proc/${pid}/task`).map((tid) => {
      const read = (f) => {
        try {
          return readFileSync(`/proc/${pid}/task/${tid}/${f}`, 'utf8').trim();
        } catch {
          return '?';
        }
      };
      return `${read('comm')} in ${read('wchan') || 'running'}`;
    });
    return `the process then: ${state}; its threads: ${threads.join(', ')}`;
  } catch (error) {
    return `the process then: not to be read (${error.code ?? error.message})`;
  }
}

// Lines of a child's output, each looked for once, with a deadline.
class Lines {
  constructor(stream, describe) {
    this.lines = [];
    this.listeners = new Set();
    this.describe = describe;
    createInterface({ input: stream }).on('line', (text) => {
      let line;
      try {
        line = JSON.parse(text);
      } catch {
        line = { type: 'unreadable', text };
      }
      this.lines.push(line);
      for (const l of [...this.listeners]) l(line);
    });
  }
  // Every wait under way, and every later one, fails with `error` (a page fault: waiting on
  // would only run into the deadline).
  abort(error) {
    this.aborted = error;
    for (const l of [...this.listeners]) l(null);
  }
  next(match, what = 'a line', ms = DEADLINE_MS) {
    const seen = this.lines.find((l) => !l.taken && match(l));
    if (seen) {
      seen.taken = true;
      return Promise.resolve(seen);
    }
    if (this.aborted) return Promise.reject(this.aborted);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${what} within ${ms} ms; ${this.describe()}`));
      }, ms);
      const listener = (line) => {
        if (line === null) {
          clearTimeout(timer);
          this.listeners.delete(listener);
          reject(new Error(`while waiting for ${what}: ${this.aborted.message}`));
          return;
        }
        if (line.taken || !match(line)) return;
        line.taken = true;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(line);
      };
      this.listeners.add(listener);
    });
  }
}

// The engine's only way out (TAMBLOR_TEST_WEB_PROXY): an HTTP proxy that tunnels every CONNECT
// to the test service of the launch (which answers for the production hosts), and refuses
// everything else, so that no page of a scenario ever reaches the network.
const proxy = { target: null };
const proxyServer = createServer((socket) => {
  let head = '';
  const onData = (chunk) => {
    head += chunk.toString('latin1');
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) {
      if (head.length > 16384) socket.destroy();
      return;
    }
    socket.off('data', onData);
    const [method] = head.split(' ');
    if (method !== 'CONNECT' || !proxy.target) {
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const upstream = connect(proxy.target, '127.0.0.1', () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      const rest = Buffer.from(head.slice(end + 4), 'latin1');
      if (rest.length) upstream.write(rest);
      socket.pipe(upstream).pipe(socket);
    });
    const drop = () => (socket.destroy(), upstream.destroy());
    upstream.on('error', drop);
    socket.on('error', drop);
  };
  socket.on('data', onData);
  socket.on('error', () => socket.destroy());
});
await new Promise((resolve) => proxyServer.listen(0, '127.0.0.1', resolve));
proxyServer.unref();
const PROXY_URL = `http://127.0.0.1:${proxyServer.address().port}`;

// A home with XDG folders of its own; `qualifiedFor`: a valid local identity of that owner
// (the returning local user's qualification.json).
export function makeHome({ qualifiedFor } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tamblor-engine-'));
  const runtime = join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  if (qualifiedFor) {
    const folder = join(home, 'config', 'com.tamblor.app', 'desktop-offline');
    mkdirSync(folder, { recursive: true });
    const session = { user: { id: qualifiedFor, name: 'N' }, session: { userId: qualifiedFor, expiresAt: 'x' } };
    writeFileSync(
      join(folder, 'qualification.json'),
      JSON.stringify({ schemaVersion: 1, revoked: false, ownerId: qualifiedFor, sourceOrigin: 'https://tamblor.com', localSession: session, runId: 'r' }),
    );
  }
  return home;
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

// One launch of `tamblor` under the test driver. `service`: point the bridge and the updater
// at the test service (and qualify for its owner when `qualify`).
export class App {
  constructor({ home, service, qualify = false, env = {}, args = [] } = {}) {
    this.home = home ?? makeHome();
    this.ownsHome = home === undefined;
    const seams = service
      ? {
          TAMBLOR_HEADLESS_CONNECT_TO: service.info.connectTo,
          TAMBLOR_HEADLESS_CA_FILE: service.info.ca,
          ...(qualify ? { TAMBLOR_HEADLESS_QUALIFY: service.info.owner } : {}),
        }
      : {};
    proxy.target = service ? service.info.port : null;
    this.env = {
      ...process.env,
      ...seams,
      TAMBLOR_TEST_WEB_PROXY: PROXY_URL,
      ...env,
      TAMBLOR_TEST_DRIVER: '1',
      TAMBLOR_TEST_SOCKET_DIR: this.home,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_RUNTIME_DIR: join(this.home, 'runtime'),
      // No accessibility bus is there to be found.
      NO_AT_BRIDGE: '1',
    };
    this.child = spawn(APP, args, { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    // A launch that ended early is reported by its exit status, not by a broken pipe.
    this.child.stdin.on('error', () => {});
    this.stderr = '';
    this.diagnostics = [];
    this.allowed = [];
    createInterface({ input: this.child.stderr }).on('line', (text) => {
      if (text.startsWith(DIAGNOSTIC_PREFIX)) {
        try {
          const report = JSON.parse(text.slice(DIAGNOSTIC_PREFIX.length));
          this.diagnostics.push(report);
          if (isFault(report) && !this.allowed.some((p) => p(report)))
            this.out.abort(new Error(`a fault in the page of ${report.label}: ${JSON.stringify(report)}`));
          return;
        } catch {
          // kept with the rest of standard error
        }
      }
      this.stderr += text + '\n';
    });
    this.out = new Lines(
      this.child.stdout,
      () =>
        `stderr: ${this.stderr.slice(-3000)}\npage diagnostics: ${JSON.stringify(this.diagnostics)}\n` +
        `last lines: ${JSON.stringify(this.out.lines.slice(-4))}; exit status: ${this.child.exitCode ?? this.child.signalCode ?? 'running'}`,
    );
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    this.nextId = 1;
    this.killedWebProcesses = new Set();
  }

  get lines() {
    return this.out.lines;
  }
  send(line) {
    if (!this.child.stdin.writableEnded) this.child.stdin.write(JSON.stringify(line) + '\n');
  }
  next(match, what, ms) {
    return this.out.next(match, what, ms);
  }
  ready() {
    return this.next((l) => l.type === 'ready', 'ready line');
  }
  // The first call of `cmd` from the page of `label` (seen or still to come).
  pageCall(label, cmd, ms) {
    return this.next((l) => l.type === 'page-call' && l.label === label && l.cmd === cmd, `${cmd} call from ${label}`, ms);
  }
  event(name, ms) {
    return this.next((l) => l.type === 'event' && l.event === name, `event ${name}`, ms);
  }
  // The awaited value of `script` (an async function's body) in the page of `label`.
  async eval(label, script, ms = DEADLINE_MS) {
    const id = this.nextId++;
    this.send({ type: 'eval', id, label, script });
    const line = await this.next((l) => l.type === 'evaluated' && l.id === id, `evaluation ${id} in ${label}`, ms);
    if (!line.ok) throw new Error(`the script failed in ${label}: ${line.error}`);
    return line.value;
  }
  // Evaluates `script` until it returns something truthy (page state that arrives by itself).
  async until(label, script, what, ms = DEADLINE_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = await this.eval(label, script);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`${what}: not so within ${ms} ms; ${this.out.describe()}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  async call(label, cmd, args = {}) {
    const id = this.nextId++;
    this.send({ type: 'call', id, label, cmd, args });
    return this.next((l) => l.type === 'answer' && l.id === id, `answer ${id} (${cmd})`);
  }
  async windows() {
    this.send({ type: 'windows' });
    return (await this.next((l) => l.type === 'windows', 'windows line')).windows;
  }
  async window(label, match = () => true, what = `window ${label}`, ms = DEADLINE_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const w = (await this.windows()).find((x) => x.label === label);
      if (w && match(w)) return w;
      if (Date.now() > deadline) throw new Error(`${what}: not so within ${ms} ms`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  // Diagnostics this scenario expects (a predicate on one report): they do not fail it.
  allow(predicate) {
    this.allowed.push(predicate);
  }
  faults() {
    return this.diagnostics.filter((d) => isFault(d) && !this.allowed.some((p) => p(d)));
  }
  // Ends the launch (the end of input is an exit request) and checks that it ended with
  // status 0 and without a page fault. `keepHome`: the next launch reuses the folders.
  async close({ keepHome = false, code = 0 } = {}) {
    this.child.stdin.end();
    const status = await within(this.exited, 'the application to exit');
    try {
      assert.deepEqual(this.faults(), [], 'no page console error, uncaught exception or unhandled rejection in any window');
      assert.equal(status, code, `exit status; stderr: ${this.stderr.slice(-3000)}`);
    } finally {
      if (!keepHome) removeHome(this.home);
    }
  }
  // A later launch on the same folders and socket, as a user starts the application again:
  // it hands `args` over to this one and ends with status 0; this one reports the hand-over.
  async launchAgain(args = []) {
    const later = spawn(APP, args, { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    later.stderr.on('data', (d) => (log += d));
    const code = await within(new Promise((resolve) => later.on('exit', resolve)), 'the later launch to end');
    assert.equal(code, 0, `the later launch's exit status; its stderr: ${log}`);
    return this.next((l) => l.type === 'launch-handled', 'the hand-over of the later launch');
  }
  // The engine's web processes of this launch not killed yet by killWebProcess (one killed may
  // linger a moment until it is reaped).
  liveWebProcesses() {
    return webProcesses(this.child.pid).filter((pid) => !this.killedWebProcesses.has(pid));
  }
  // Kills the web process (there is one for the pages) and waits until the main page has
  // reported its end (the others that share it report it in the same turn). The pages' calls
  // seen so far are the old pages': only later ones show a page back.
  async killWebProcess(ms = 15000) {
    const pids = this.liveWebProcesses();
    assert.equal(pids.length, 1, `one web process for the pages: ${JSON.stringify(pids)}`);
    this.killedWebProcesses.add(pids[0]);
    const ended = () => this.diagnostics.filter((d) => d.kind === 'web-process-ended' && d.label === 'main').length;
    const before = ended();
    for (const line of this.lines) if (line.type === 'page-call') line.taken = true;
    process.kill(pids[0], 'SIGKILL');
    const deadline = Date.now() + ms;
    while (ended() === before) {
      if (Date.now() > deadline) throw new Error(`the main page reporting the end of its web process: not within ${ms} ms`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  // The longest the main thread was held since the last ask (the driver's `stalls` line):
  // `longest` by the application, `wall` by the clock, in milliseconds.
  async stalls(ms = DEADLINE_MS) {
    const id = this.nextId++;
    this.send({ type: 'stalls', id });
    return this.next((l) => l.type === 'stalls' && l.id === id, 'the stalls line', ms);
  }
  // For a failure where a page stopped answering: whether the main thread answers at all, and
  // where the main threads of the application and of its web processes are (a debugger's
  // backtrace of each, where one can attach), for the failure to tell a wait from a loop.
  async stuckReport() {
    let stalls;
    try {
      const line = await this.stalls(3000);
      stalls = `the main thread answers; its longest wait lately ${Math.round(line.longest)} ms`;
    } catch {
      stalls = 'the main thread does not answer within 3 s';
    }
    const where = (pid) => {
      try {
        const out = execFileSync('gdb', ['-q', '-batch', '-nx', '-p', String(pid), '-ex', 'bt 30'], {
          encoding: 'utf8',
          timeout: 30000,
          stdio: ['ignore', 'pipe', 'ignore'],
        });
        return out
          .split('\n')
          .filter((l) => l.startsWith('#'))
          .map((l) => l.replace(/ \(.*?\) (at|from) /, ' $1 '))
          .join('\n');
      } catch (error) {
        return `no backtrace (${firstLine(error)})`;
      }
    };
    const processes = [[this.child.pid, 'the application'], ...this.liveWebProcesses().map((pid) => [pid, `web process ${pid}`])];
    return `${stalls}\n` + processes.map(([pid, what]) => `${what}'s main thread:\n${where(pid)}`).join('\n');
  }
  // For a finally block after a failure: ends the process without checking anything (and
  // removes the folders it made itself).
  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    if (this.ownsHome) removeHome(this.home);
  }
}

// The HTTPS test service (engine_service.cpp).
export class Service {
  static async start() {
    const s = new Service();
    s.info = await readyOrKilled(s.child, s.out.next((l) => l.type === 'ready', 'the test service ready line'));
    return s;
  }
  constructor() {
    this.child = spawn(SERVICE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.out = new Lines(this.child.stdout, () => 'the test service');
  }
  // What an upload stored under `key`: {size, sha256, contentType, complete} (none of them: nothing).
  stored(key) {
    const answer = this.out.next((l) => l.type === 'stored' && l.key === key, `what is stored under ${key}`);
    this.child.stdin.write(`stored ${key}\n`);
    return answer;
  }
  async close() {
    this.child.stdin.end();
    await within(this.exited, 'the test service to end');
  }
}

// The desktop peer (desktop_peer.cpp): the notification server, the tray's host, XTest.
export class DesktopPeer {
  static async start() {
    const p = new DesktopPeer();
    await readyOrKilled(p.child, p.out.next((l) => l.type === 'ready', 'the desktop peer on the bus'));
    return p;
  }
  constructor() {
    // Without the leak check at its exit: in the sanitizer build that check at times held the
    // peer's end for minutes, which no kill shortened. Its leaks are the test's, not the product's.
    const asan = [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':');
    this.child = spawn(PEER, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ASAN_OPTIONS: asan } });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.out = new Lines(this.child.stdout, () => 'the desktop peer');
    this.ref = 1;
  }
  next(match, what, ms) {
    return this.out.next(match, what, ms);
  }
  // One request; its answer (an error answer throws).
  async request(type, fields = {}) {
    const ref = this.ref++;
    this.child.stdin.write(JSON.stringify({ type, ref, ...fields }) + '\n');
    const answer = await this.out.next((l) => l.ref === ref, `the peer's answer to ${type}`);
    if (answer.type === 'error') throw new Error(`${type}: ${answer.message}`);
    return answer;
  }
  // The tray item that the launch `app` registered with the watcher (its bus name carries the
  // process id).
  async trayService(app) {
    const mine = (l) => l.type === 'tray-registered' && l.service.startsWith(`org.kde.StatusNotifierItem-${app.child.pid}-`);
    return (await this.out.next(mine, 'the tray item registering')).service;
  }
  // The tray menu's items as a panel shows them.
  async trayMenu(service) {
    return (await this.request('menu', { service })).items;
  }
  // Clicks the tray menu's item titled `label`, as a panel does.
  async clickTrayItem(service, label) {
    const items = await this.trayMenu(service);
    const item = items.find((i) => i.label === label);
    assert.ok(item, `a tray menu item ${label} among ${JSON.stringify(items.map((i) => i.label))}`);
    await this.request('menu-click', { service, id: item.id });
  }
  keys(keys) {
    return this.request('keys', { keys });
  }
  // `delay`: milliseconds between the keys, as a person types.
  text(text, { delay = 0 } = {}) {
    return this.request('text', { text, delay });
  }
  // The end of its input ends it. A peer of the sanitizer build at times took some 30 s more
  // to end than the scenario it served: a helper's late end is not the scenario's fault, so it
  // is told and ended, not failed on; one that a kill does not end either is left behind
  // (the X server's run ends it with the rest).
  async close() {
    const start = Date.now();
    this.child.stdin.end();
    try {
      await within(this.exited, 'the desktop peer to end');
    } catch {
      this.child.kill('SIGKILL');
      await within(this.exited, 'the desktop peer killed', 5000).catch(() => {
        this.child.stdout.destroy();
        this.child.unref();
      });
    }
    const took = Date.now() - start;
    if (took > 5000) process.stderr.write(`the desktop peer ended ${took} ms after the end of its input\n`);
  }
}

// openbox on the test's X server, until stop().
export async function startWindowManager(peer) {
  const child = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const gone = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + DEADLINE_MS;
  while (!(await peer.request('window-manager')).running) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`openbox did not start: ${log}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    async stop() {
      child.kill('SIGTERM');
      await within(gone, 'openbox to end');
    },
  };
}

// xcompmgr (a compositing manager) on the test's X server, until stop(); ready once it owns
// the screen's compositing selection.
export async function startCompositor(peer) {
  const child = spawn('xcompmgr', [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const gone = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + DEADLINE_MS;
  while (!(await peer.request('compositor')).running) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`xcompmgr did not start: ${log}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await within(gone, 'xcompmgr to end');
      while ((await peer.request('compositor')).running) await new Promise((resolve) => setTimeout(resolve, 50));
    },
  };
}

// The engine's web processes among the descendants of the process `root` (the application's).
export function webProcesses(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(name), comm });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const visit = (pid) => {
    for (const child of children.get(pid) ?? []) {
      if (child.comm.startsWith('WebKitWebProces')) found.push(child.pid);
      visit(child.pid);
    }
  };
  visit(root);
  return found;
}

// The main page's start-up has run to its end: the settings-dialog host, the notification-click
// consumer and the intents have declared themselves, and the sync event source subscribed.
export const MAIN_STARTUP_CALLS = ['desktop_settings_ready', 'desktop_notification_ready', 'desktop_intents_ready', 'desktop_sync_subscribe'];

// A returning local user's folders: a valid local identity and the local data's owner mark,
// as a finished migration leaves them. The mark is written by the page of a first launch on
// those folders (whose start-up stops at the missing mark, as it should).
export async function returningUserHome(service) {
  const home = makeHome({ qualifiedFor: service.info.owner });
  const app = new App({ home, service });
  try {
    app.allow((d) => d.kind === 'console' && d.text === '[desktop-offline] bootstrap blocked');
    await app.ready();
    await app.pageCall('main', 'desktop_offline_bootstrap_v1');
    await app.until('main', 'return document.querySelector(".landing") !== null', 'the locked landing page');
    await app.eval('main', `localStorage.setItem(${JSON.stringify(OWNER_KEY)}, ${JSON.stringify(service.info.owner)}); return true;`);
    // The engine's network process writes the page's storage (a SQLite database with its
    // write-ahead log) on its own schedule: the launch ends once the mark is on disk.
    const folder = join(home, 'config', 'com.tamblor.app', 'webkit', 'localstorage');
    // The engine removes its journal files as it goes: one listed may be gone when it is read.
    const holdsMark = (f) => {
      try {
        return readFileSync(join(folder, f)).includes(OWNER_KEY);
      } catch (error) {
        if (error.code === 'ENOENT') return false;
        throw error;
      }
    };
    const written = () =>
      existsSync(folder) && readdirSync(folder).some((f) => f.startsWith('tamblor_localhost_0.localstorage') && holdsMark(f));
    const deadline = Date.now() + DEADLINE_MS;
    while (!written()) {
      if (Date.now() > deadline) throw new Error(`the engine did not write the owner mark into ${folder}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await app.close({ keepHome: true });
  } catch (error) {
    app.kill();
    removeHome(home);
    throw error;
  }
  return home;
}

// A launch of a returning local user whose main page has started up to its end (it made the
// `calls`, by default MAIN_STARTUP_CALLS). The launch owns its folders: `close()` and `kill()`
// remove them. `env`: more environment for the launch; `prepare(home)`: runs on the user's
// folder before the launch; `args`: its command line.
export async function mainPageLaunch(service, calls = MAIN_STARTUP_CALLS, { env = {}, prepare, args = [] } = {}) {
  const home = await returningUserHome(service);
  try {
    if (prepare) prepare(home);
  } catch (error) {
    removeHome(home);
    throw error;
  }
  const app = new App({ home, service, env, args });
  app.ownsHome = true;
  try {
    await app.ready();
    for (const cmd of calls) await app.pageCall('main', cmd);
  } catch (error) {
    app.kill();
    throw error;
  }
  return app;
}

// A returning user's launch with the desktop around it: the test service, the desktop peer
// and, with `wm`, openbox on the display before the application starts (and with `compositor`
// xcompmgr as well). `body(app, peer)` runs, then `check(app)` (before the launch ends), then
// the launch is closed and all of it ends, also when something failed. `prepare`, `args` and
// `env` go to mainPageLaunch.
export async function withDesktop(body, { wm = false, compositor = false, args = [], prepare, check, env = {} } = {}) {
  await withServiceAndPeer(async (service, peer) => {
    let manager = null;
    let composer = null;
    let app = null;
    try {
      if (wm) manager = await startWindowManager(peer);
      if (compositor) composer = await startCompositor(peer);
      app = await mainPageLaunch(service, undefined, { prepare, args, env });
      await body(app, peer);
      if (check) check(app);
      await app.close();
    } finally {
      app?.kill();
      await composer?.stop();
      await manager?.stop();
    }
  });
}

// `body(service, peer)` with the test service and the desktop peer, both ended afterwards
// whatever happened: one left running would keep the scenario's process from ending.
export async function withServiceAndPeer(body) {
  const service = await Service.start();
  try {
    const peer = await DesktopPeer.start();
    try {
      await body(service, peer);
    } finally {
      await peer.close();
    }
  } finally {
    await service.close().catch(() => service.child.kill('SIGKILL'));
  }
}

// Evaluates a module of this folder (default page-modules.js), bundled, in the page of `label`.
const bundles = new Map();
export async function injectModules(app, label, entry = 'page-modules.js') {
  if (!bundles.has(entry)) {
    const { build } = await import('esbuild');
    const here = dirname(fileURLToPath(import.meta.url));
    const out = await build({ entryPoints: [join(here, entry)], bundle: true, format: 'iife', target: ['es2020'], write: false, logLevel: 'warning' });
    bundles.set(entry, out.outputFiles[0].text);
  }
  await app.eval(label, `${bundles.get(entry)}\nreturn true;`);
}
