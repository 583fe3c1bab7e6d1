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
  const chunks = [];
  for (;;) {
    const chunk = await call("desktop_attachment_read", { downloadId: "d1" });
    assert.ok(chunk.bytes.length <= CHUNK);
    if (chunk.done) break;
    chunks.push(Uint8Array.from(chunk.bytes));
  }
  // Each read hands over what has come so far, up to a chunk.
  assert.ok(chunks.every((c) => c.length > 0 && c.length <= CHUNK));
  assert.equal(chunks.reduce((n, c) => n + c.length, 0), size);
  const bytes = Buffer.concat(chunks);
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
