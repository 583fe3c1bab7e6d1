// Attachment transfers as the web application meets them: the real page script in jsdom, in
// the main window on the local bundle, against the real application through the headless
// driver, and the HTTPS test service answering for the production origin and the object
// store. A download goes from the store to the page and on into a file in Downloads; an upload
// goes from the page to the store, which hashes and counts what it took.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Driver, page, testService, within } from "./bridge_driver.mjs";

const PROBE = process.env.ATTACHMENT_SERVICE_PROBE;
if (!PROBE) throw new Error("ATTACHMENT_SERVICE_PROBE names the test service to start");

const CHUNK = 262144;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The test service: its ready line, then an answer line per question.
class Service {
  constructor() {
    this.waiting = [];
    this.process = testService(PROBE, (line) => this.waiting.shift()?.(line));
    this.ready = this.process.ready;
  }
  // What the store took for `key`.
  stored(key) {
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    this.process.child.stdin.write(`stored ${key}\n`);
    return within(answer, `stored ${key}`);
  }
  close() {
    return this.process.close();
  }
}

let service, ready, home, driver, generation, main;
const call = (cmd, args) => within(main.bridge.invoke(cmd, { generation, ...args }), cmd);

before(async () => {
  service = new Service();
  ready = await service.ready;
  home = mkdtempSync(join(tmpdir(), "tamblor-attachments-home-"));
  driver = new Driver({
    TAMBLOR_HEADLESS_CONNECT_TO: ready.connectTo,
    TAMBLOR_HEADLESS_CA_FILE: ready.ca,
    TAMBLOR_HEADLESS_QUALIFY: ready.owner,
    HOME: home, // the Downloads folder
  });
  generation = (await driver.next((l) => l.type === "qualified", "qualified line")).generation;
  await driver.next((l) => l.type === "ready", "ready line");
  assert.deepEqual(driver.lines.filter((l) => l.type === "error"), [], "every seam applied");
  driver.send({ type: "call", id: "legacy", label: "offline-migration-control", cmd: "desktop_migration_continue_legacy" });
  driver.send({ type: "windows" });
  await driver.next((l) => l.type === "windows" && l.windows.some((w) => w.label === "main"), "main window");
  main = await page(driver, "main", "tamblor://localhost/index.html");
  // The session answer sets the session cookie and verifies the sign-in, as the web
  // application's start does.
  const session = await call("desktop_http_request", {
    request: { requestId: "session", generation, path: "/api/auth/get-session", method: "GET", headers: [], body: null },
  });
  assert.equal(session.status, 200);
});

after(async () => {
  const code = await driver.close();
  await service.close();
  rmSync(home, { recursive: true, force: true });
  assert.equal(code, 0);
});

test("a download reaches the page in chunks and is saved to Downloads", async () => {
  const { key, size, sha256: expected } = ready.object;
  const begun = await call("desktop_attachment_begin", { downloadId: "d1", storageKey: key });
  assert.deepEqual(JSON.parse(JSON.stringify(begun)), { contentType: "application/pdf", expectedSize: size });
  // How the body is cut depends on how the network delivers it: every chunk holds 1 to
  // 262,144 bytes, and only the answer that reports the end may be empty.
  const chunks = [];
  for (;;) {
    const chunk = await call("desktop_attachment_read", { downloadId: "d1" });
    // The promised array of numbers, whatever form the bytes travelled in.
    assert.ok(Array.isArray(chunk.bytes));
    assert.ok(chunk.bytes.length <= CHUNK, `a chunk of ${chunk.bytes.length} bytes`);
    if (chunk.bytes.length > 0) chunks.push(Uint8Array.from(chunk.bytes));
    if (chunk.done) break;
    assert.ok(chunk.bytes.length >= 1, "an empty chunk before the end");
  }
  const bytes = Buffer.concat(chunks);
  assert.equal(bytes.length, size);
  assert.equal(sha256(bytes), expected);

  const local = await call("desktop_local_attachment_begin", { name: "report.pdf", size, download: true });
  for (let offset = 0; offset < size; offset += CHUNK) {
    const bytesArg = Array.from(bytes.subarray(offset, offset + CHUNK));
    assert.equal(await call("desktop_local_attachment_write", { id: local.id, offset, bytes: bytesArg }), null);
  }
  assert.equal(await call("desktop_local_attachment_finish", { id: local.id }), null);
  const saved = readFileSync(join(home, "Downloads", "report.pdf"));
  assert.equal(saved.length, size);
  assert.equal(sha256(saved), expected);
});

test("an upload streams the page's chunks into the store and finishes with the key", async () => {
  const size = 2 * CHUNK + 12345;
  const file = Buffer.alloc(size);
  for (let i = 0; i < size; i++) file[i] = (i * 31 + (i >> 10)) & 0xff;
  const metadata = { thingId: "t1", attachmentId: "a1", fileName: "notes.bin", contentType: "application/x-notes", size };
  assert.equal(await call("desktop_attachment_upload_begin", { uploadId: "u1", metadata }), null);
  for (let offset = 0; offset < size; offset += CHUNK) {
    const bytes = Array.from(file.subarray(offset, offset + CHUNK));
    assert.equal(await call("desktop_attachment_upload_write", { uploadId: "u1", offset, bytes }), null);
  }
  const key = await call("desktop_attachment_upload_finish", { uploadId: "u1" });
  assert.equal(key, "things/owner-1/t1/a1");
  const stored = await service.stored(key);
  assert.deepEqual(stored, {
    type: "stored",
    key,
    size,
    sha256: sha256(file),
    contentType: "application/x-notes",
    complete: true,
  });
});

// Every byte command takes the same bytes from an array of numbers as from a byte view (whole,
// or a view into a larger buffer, as the web modules' slices are): each row sends one chunk in
// each form and reads back what the native side took.
const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => i % 256); // every value from 256 on
const FORMS = {
  array: (u) => Array.from(u),
  view: (u) => u,
  slice: (u) => {
    const wide = new Uint8Array(u.length + 5);
    wide.set(u, 2);
    return wide.subarray(2, 2 + u.length);
  },
};
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
let serial = 0;
const BYTE_COMMANDS = [
  {
    cmd: "desktop_attachment_upload_write",
    async send(bytes, n) {
      const uploadId = `eq${++serial}`;
      const metadata = { thingId: "t9", attachmentId: uploadId, fileName: "x.bin", contentType: "application/octet-stream", size: n };
      assert.equal(await call("desktop_attachment_upload_begin", { uploadId, metadata }), null);
      const wrote = await settle(call("desktop_attachment_upload_write", { uploadId, offset: 0, bytes }));
      const key = await settle(call("desktop_attachment_upload_finish", { uploadId }));
      const stored = key.ok ? await service.stored(key.value) : null;
      return { wrote, stored: stored && { size: stored.size, sha256: stored.sha256 } };
    },
  },
  {
    cmd: "desktop_local_attachment_write",
    async send(bytes, n) {
      const name = `eq${++serial}.bin`;
      const local = await call("desktop_local_attachment_begin", { name, size: n, download: true });
      const wrote = await settle(call("desktop_local_attachment_write", { id: local.id, offset: 0, bytes }));
      const finished = wrote.ok ? await settle(call("desktop_local_attachment_finish", { id: local.id })) : null;
      const saved = finished?.ok ? readFileSync(join(home, "Downloads", name)) : null;
      return { wrote, saved: saved && { size: saved.length, sha256: sha256(saved) } };
    },
  },
];

test("arrays of numbers and byte views give the same bytes on every byte command", async () => {
  for (const { cmd, send } of BYTE_COMMANDS) {
    for (const n of [0, 1, CHUNK]) {
      const bytes = pattern(n);
      const outcomes = {};
      for (const [form, make] of Object.entries(FORMS)) outcomes[form] = await send(make(bytes), n);
      assert.deepEqual(outcomes.view, outcomes.array, `${cmd}, ${n} bytes`);
      assert.deepEqual(outcomes.slice, outcomes.array, `${cmd}, ${n} bytes`);
      // A chunk is 1 to 262,144 bytes: the empty one is refused alike in every form.
      assert.equal(outcomes.array.wrote.ok, n > 0, `${cmd}, ${n} bytes: ${JSON.stringify(outcomes.array)}`);
      if (n > 0) {
        const took = outcomes.array.stored ?? outcomes.array.saved;
        assert.deepEqual(took, { size: n, sha256: sha256(bytes) }, `${cmd}, ${n} bytes`);
      }
    }
  }
});
