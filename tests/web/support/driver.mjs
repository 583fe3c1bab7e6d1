// The real application for the web suites: `tamblor-headless` as a child process in folders of
// its own, and jsdom pages whose real page script talks to it through the driver's page wire.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { JSDOM, VirtualConsole } from 'jsdom';

export const DEADLINE_MS = 20000;

export class Driver {
  // env: more environment for the application (the test seams).
  constructor(bin, { home, env = {} } = {}) {
    this.home = home ?? mkdtempSync(join(tmpdir(), 'tamblor-web-'));
    this.ownsHome = home === undefined;
    this.child = spawn(bin, ['--socket-dir', this.home], {
      env: { ...process.env, ...env, HOME: this.home, XDG_CONFIG_HOME: join(this.home, 'config'), XDG_CACHE_HOME: join(this.home, 'cache') },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.lines = [];
    this.listeners = new Set();
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    createInterface({ input: this.child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      this.lines.push(line);
      for (const l of [...this.listeners]) l(line);
    });
  }
  // Lines after the end of input (a page's late call) are dropped: the application is going.
  send(line) {
    if (this.child.stdin.writableEnded) return;
    this.child.stdin.write(JSON.stringify(line) + '\n');
  }
  next(match, what = 'a line') {
    const seen = this.lines.find((l) => !l.taken && match(l));
    if (seen) {
      seen.taken = true;
      return Promise.resolve(seen);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${what} within ${DEADLINE_MS} ms; stderr: ${this.stderr.slice(-2000)}`));
      }, DEADLINE_MS);
      const listener = (line) => {
        if (line.taken || !match(line)) return;
        line.taken = true;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(line);
      };
      this.listeners.add(listener);
    });
  }
  async windows() {
    this.send({ type: 'windows' });
    return (await this.next((l) => l.type === 'windows', 'windows line')).windows;
  }
  // A restart ends this launch with an exit line marked `restart`; the process starts again in
  // place and, once its input is closed, ends too. The test starts the next launch itself.
  async restarted(what = 'restart') {
    const line = await this.next((l) => l.type === 'exit' && l.restart === true, `exit line of the ${what}`);
    assert.equal(line.code, 0);
    assert.equal(await this.close({ keepHome: true }), 0);
  }
  async close({ keepHome = false } = {}) {
    this.child.stdin.end();
    const code = await this.exited;
    if (this.ownsHome && !keepHome) rmSync(this.home, { recursive: true, force: true });
    return code;
  }
}

// The page of web view `label` in jsdom at `url` (the jsdom URL only serves the page's own
// storage; the native side judges the window's real address). The page script and every
// script the native side runs in the page are evaluated as they come.
// `at`: the address the web view loads (by default the window's own).
export async function attachPage(driver, label, { url = 'https://page.invalid/', at, beforeScripts } = {}) {
  const windows = await driver.windows();
  const native = windows.find((w) => w.label === label);
  if (!native) throw new Error(`no window ${label}: ${JSON.stringify(windows.map((w) => w.label))}`);
  driver.send({ type: 'page-load', label, url: at ?? native.url, stage: 'started' });
  driver.send({ type: 'page-load', label, url: at ?? native.url, stage: 'finished' });
  const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { url, runScripts: 'outside-only', virtualConsole: new VirtualConsole() });
  const win = dom.window;
  // A call's byte views come beside its text as base64, and so go on the page-message line.
  win.__TAMBLOR_HEADLESS_POST__ = (message, parts) => driver.send({ type: 'page-message', label, message, ...(parts ? { binary: parts } : {}) });
  const listener = (line) => {
    if (line.type === 'page-script' && line.label === label) win.eval(line.script);
  };
  driver.listeners.add(listener);
  driver.send({ type: 'attach', label });
  const attached = await driver.next((l) => l.type === 'attached' && l.label === label, `attached line for ${label}`);
  beforeScripts?.(win);
  for (const script of attached.scripts) win.eval(script);
  return {
    win,
    bridge: win.__TAMBLOR_INTERNALS__,
    detach() {
      driver.listeners.delete(listener);
      driver.send({ type: 'detach', label });
      win.close();
    },
  };
}

export function within(promise, what, ms = DEADLINE_MS) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms))),
  ]);
}
