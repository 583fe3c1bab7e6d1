// The real page script in jsdom against the real application: `tamblor-headless` runs as a
// child process, and the driver carries the page wire of a web view both ways (the page's
// posts in, every script the native side runs in that page out).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { JSDOM, VirtualConsole } from "jsdom";

const BIN = process.env.TAMBLOR_HEADLESS;
if (!BIN) throw new Error("TAMBLOR_HEADLESS names the headless driver to test");

// Loaded machines under sanitizers are slow: deadlines, never sleeps.
const DEADLINE_MS = 20000;
const CONTROL = "offline-migration-control";
const SOURCE = "offline-migration-source";

// The application, driven by JSON lines.
class Driver {
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), "tamblor-bridge-"));
    this.child = spawn(BIN, ["--socket-dir", this.home], {
      env: { ...process.env, XDG_CONFIG_HOME: join(this.home, "config"), XDG_CACHE_HOME: join(this.home, "cache") },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.lines = [];
    this.listeners = new Set();
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    createInterface({ input: this.child.stdout }).on("line", (text) => {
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
// the native side runs evaluated in the page as it comes.
const attachedPages = new Map(); // label -> the listener of the page attached last

async function page(driver, label) {
  // A fresh page load on the native side too, at the window's own address, so what an
  // earlier test's page left (listeners, channels) stays with that page.
  driver.send({ type: "windows" });
  const windows = await driver.next((l) => l.type === "windows" && !l.seen, "windows line");
  windows.seen = true;
  const url = windows.windows.find((w) => w.label === label).url;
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
  window.__TAMBLOR_HEADLESS_POST__ = (message) => {
    posted.push(message);
    driver.send({ type: "page-message", label, message });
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

// A promise that settles with the page's promise, or fails after the deadline.
function within(promise, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer`)), DEADLINE_MS))),
  ]);
}

let driver;
before(async () => {
  driver = new Driver();
  await driver.next((l) => l.type === "ready", "ready line");
});
after(async () => {
  assert.equal(await driver.close(), 0);
});

test("invoke: answers, error strings and raw byte bodies", async () => {
  const { bridge, posted } = await page(driver, CONTROL);
  const status = await within(bridge.invoke("desktop_migration_status"), "status");
  assert.equal(typeof status.message, "string");
  assert.equal(typeof status.canContinue, "boolean");

  await assert.rejects(within(bridge.invoke("desktop_http_Request", {}), "unknown"), (e) => {
    assert.equal(e, "Command desktop_http_Request not found");
    return true;
  });
  // A plug-in command the grants do not give this page: the gate's refusal text.
  await assert.rejects(within(bridge.invoke("plugin:clipboard-manager|read_text"), "gated"), (e) => typeof e === "string");

  // Raw bytes travel as a byte body: the dispatcher sees bytes, not a JSON object.
  const bytes = new Uint8Array([0, 1, 127, 128, 255]);
  await assert.rejects(
    within(bridge.invoke("desktop_migration_append", bytes), "bytes"),
    (e) => /used a bytes payload/.test(e),
  );
  const sent = JSON.parse(posted.at(-1));
  assert.deepEqual([...Buffer.from(sent.bytes, "base64")], [...bytes]);
  assert.equal(sent.args, undefined);
  await assert.rejects(within(bridge.invoke("desktop_migration_append", bytes.buffer), "buffer"), (e) => /bytes payload/.test(e));
});

test("a channel carries 1,000 messages in order and closes when the native side lets go", async () => {
  const { bridge, window } = await page(driver, CONTROL);
  driver.send({ type: "stream", label: CONTROL, cmd: "desktop_sync_subscribe", channel: "channel", count: 1000 });
  const got = [];
  let closed;
  const closedP = new Promise((resolve) => (closed = resolve));
  const channel = new bridge.Channel((m) => got.push(m.seq));
  channel.onclose = () => closed();
  assert.equal(JSON.stringify({ c: channel }), `{"c":"__CHANNEL__:${channel.id}"}`);
  assert.equal(await within(bridge.invoke("desktop_sync_subscribe", { channel, subscriptionId: "s" }), "subscribe"), null);
  await within(closedP, "channel close");
  assert.equal(got.length, 1000);
  assert.ok(got.every((seq, i) => seq === i), "in order");
  assert.equal(channel.closed, true);
  assert.ok(window.__TAMBLOR_INTERNALS__ === bridge, "the bridge cannot be replaced");
});

test("a channel the native side never takes closes after the call's answer", async () => {
  const { bridge } = await page(driver, CONTROL);
  let closed;
  const closedP = new Promise((resolve) => (closed = resolve));
  const channel = new bridge.Channel(() => assert.fail("no message"));
  channel.onclose = () => closed();
  await within(bridge.invoke("desktop_migration_status", { onEvent: channel }), "status");
  await within(closedP, "close");
});

test("listen and unlisten: delivery by event name and by target label", async () => {
  const control = await page(driver, CONTROL);
  const source = await page(driver, SOURCE);
  const heard = { any: [], targeted: [], other: [] };
  let sentinel;
  const sentinelP = new Promise((resolve) => (sentinel = resolve));
  const stopAny = await within(control.bridge.listen("bridge:x", (e) => heard.any.push(e.payload.n)), "listen");
  await within(control.bridge.listen("bridge:x", (e) => heard.targeted.push(e.payload.n), { target: SOURCE }), "listen");
  await within(control.bridge.listen("bridge:y", (e) => heard.other.push(e.payload.n)), "listen");
  await within(control.bridge.listen("bridge:end", (e) => sentinel(e.payload)), "listen");

  const emit = (payload) => within(source.bridge.invoke("plugin:event|emit", { event: "bridge:x", payload }), "emit");
  const emitTo = (target, payload) =>
    within(source.bridge.invoke("plugin:event|emit_to", { target, event: "bridge:x", payload }), "emit_to");
  await emit({ n: 1 }); // every page: both listeners of the name
  await emitTo(SOURCE, { n: 2 }); // the source: the listener for that target only
  await emitTo({ kind: "WebviewWindow", label: CONTROL }, { n: 3 }); // this page: the untargeted one
  await stopAny();
  await emit({ n: 4 }); // after unlisten: the targeted one only
  // Evaluations reach the page in order: once this arrives, everything before it has.
  await within(source.bridge.invoke("plugin:event|emit", { event: "bridge:end", payload: "done" }), "end");
  assert.equal(await within(sentinelP, "sentinel"), "done");
  assert.deepEqual(heard, { any: [1, 3], targeted: [1, 2, 4], other: [] });

  await assert.rejects(within(control.bridge.listen("bad name!", () => {}), "bad"), (e) => /event names/.test(e));
  await assert.rejects(within(control.bridge.listen("bridge:x", () => {}, { target: 5 }), "bad target"), (e) => /`target`/.test(e));
});

test("a reply the native side drops rejects the page's call", async () => {
  const { bridge } = await page(driver, CONTROL);
  driver.send({ type: "drop-reply", label: CONTROL, cmd: "desktop_migration_status" });
  // The line is handled before the page's post, which comes after it on the same input.
  await assert.rejects(within(bridge.invoke("desktop_migration_status"), "dropped"), (e) => {
    assert.equal(e, "Command desktop_migration_status ended without an answer");
    return true;
  });
  assert.equal(typeof (await within(bridge.invoke("desktop_migration_status"), "again")).message, "string");
});

test("a call without this launch's key reaches no command", async () => {
  const { window } = await page(driver, CONTROL);
  // What another frame could post by hand: the native side refuses it under its id.
  window.__TAMBLOR_HEADLESS_POST__(JSON.stringify({ kind: "invoke", id: 99, cmd: "desktop_migration_status", key: "0".repeat(32) }));
  const refusal = await driver.next(
    (l) => l.type === "page-script" && l.label === CONTROL && l.script.includes('"id":99'),
    "refusal",
  );
  assert.match(refusal.script, /did not carry a valid invoke key/);
});
