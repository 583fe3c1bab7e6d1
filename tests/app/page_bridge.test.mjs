// The real page script in jsdom against the real application: `tamblor-headless` runs as a
// child process, and the driver carries the page wire of a web view both ways (the page's
// posts in, every script the native side runs in that page out).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Driver, page, within } from "./bridge_driver.mjs";

const CONTROL = "offline-migration-control";
const SOURCE = "offline-migration-source";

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
