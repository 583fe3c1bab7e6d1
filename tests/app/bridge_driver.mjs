// The headless driver as page tests use it: `tamblor-headless` as a child process driven by
// JSON lines, and pages in jsdom that run the real page script over the driver's page wire.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { JSDOM, VirtualConsole } from "jsdom";

const BIN = process.env.TAMBLOR_HEADLESS;
if (!BIN) throw new Error("TAMBLOR_HEADLESS names the headless driver to test");

// Loaded machines under sanitizers are slow: deadlines, never sleeps.
export const DEADLINE_MS = 20000;

// The application, driven by JSON lines.
export class Driver {
  // `env`: more environment for the application.
  constructor(env = {}) {
    this.home = mkdtempSync(join(tmpdir(), "tamblor-bridge-"));
    this.child = spawn(BIN, ["--socket-dir", this.home], {
      env: { ...process.env, ...env, XDG_CONFIG_HOME: join(this.home, "config"), XDG_CACHE_HOME: join(this.home, "cache") },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.lines = [];
    this.texts = []; // every output line as written
    this.listeners = new Set();
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    createInterface({ input: this.child.stdout }).on("line", (text) => {
      this.texts.push(text);
      const line = JSON.parse(text);
      this.lines.push(line);
      for (const l of [...this.listeners]) l(line);
    });
  }
  send(line) {
    this.child.stdin.write(JSON.stringify(line) + "\n");
  }
  // The first line (seen or to come) that `match` accepts.
  next(match, what = "a line") {
    const seen = this.lines.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${what} within ${DEADLINE_MS} ms; stderr: ${this.stderr}`));
      }, DEADLINE_MS);
      const listener = (line) => {
        if (!match(line)) return;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(line);
      };
      this.listeners.add(listener);
    });
  }
  async close() {
    this.child.stdin.end();
    const code = await this.exited;
    rmSync(this.home, { recursive: true, force: true });
    return code;
  }
}

// The page of web view `label` in jsdom: the init scripts as the application gave them (the
// bridge first), a post function that hands each message to the driver, and every script
// the native side runs evaluated in the page as it comes. `at`: the address the page loads
// (by default the window's own).
const attachedPages = new Map(); // label -> the listener of the page attached last

export async function page(driver, label, at = undefined) {
  // A fresh page load on the native side too, at the window's own address, so what an
  // earlier test's page left (listeners, channels) stays with that page.
  driver.send({ type: "windows" });
  const windows = await driver.next((l) => l.type === "windows" && !l.seen, "windows line");
  windows.seen = true;
  const url = at ?? windows.windows.find((w) => w.label === label).url;
  driver.send({ type: "page-load", label, url, stage: "started" });
  driver.send({ type: "page-load", label, url, stage: "finished" });
  driver.listeners.delete(attachedPages.get(label));
  const dom = new JSDOM("<!DOCTYPE html><body></body>", {
    url: "https://page.invalid/",
    runScripts: "outside-only",
    virtualConsole: new VirtualConsole(),
  });
  const window = dom.window;
  const posted = [];
  // A call's byte views come beside its text as base64, and so go on the page-message line.
  window.__TAMBLOR_HEADLESS_POST__ = (message, parts) => {
    posted.push(message);
    driver.send({ type: "page-message", label, message, ...(parts ? { binary: parts } : {}) });
  };
  const listener = (line) => {
    if (line.type === "page-script" && line.label === label) window.eval(line.script);
  };
  driver.listeners.add(listener);
  attachedPages.set(label, listener);
  driver.send({ type: "attach", label });
  const attached = await driver.next((l) => l.type === "attached" && l.label === label && !l.seen, `attached line for ${label}`);
  attached.seen = true;
  for (const script of attached.scripts) window.eval(script);
  return { window, bridge: window.__TAMBLOR_INTERNALS__, posted };
}

// A test service as a child process: `ready` settles with its first line (of type "ready"),
// and every later line goes to `onLine`; it ends when its standard input closes.
export function testService(path, onLine) {
  const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the test service ${path} did not start`)), DEADLINE_MS);
    createInterface({ input: child.stdout }).on("line", (text) => {
      const line = JSON.parse(text);
      if (line.type !== "ready") return onLine(line);
      clearTimeout(timer);
      resolve(line);
    });
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    child,
    ready,
    close: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

// A promise that settles with the page's promise, or fails after the deadline.
export function within(promise, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer`)), DEADLINE_MS))),
  ]);
}

