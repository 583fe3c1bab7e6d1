// The native API bridge as the web application meets it: the real page script in jsdom, in
// the main window on the local bundle, against the real application through the headless
// driver, and the HTTPS test service answering for the production origin. The service hands
// out a session cookie and a token; the page must never see either, while the service
// receives the cookie on every later request.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Driver, page, within, DEADLINE_MS } from "./bridge_driver.mjs";

const PROBE = process.env.BRIDGE_SERVICE_PROBE;
if (!PROBE) throw new Error("BRIDGE_SERVICE_PROBE names the test service to start");

const MAIN = "main";
const BUNDLE_PAGE = "tamblor://localhost/index.html";

// The test service as a child process: its ready line, then a line per request.
class Service {
  constructor() {
    this.child = spawn(PROBE, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.requests = [];
    this.waiters = new Set();
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the test service did not start")), DEADLINE_MS);
      createInterface({ input: this.child.stdout }).on("line", (text) => {
        const line = JSON.parse(text);
        if (line.type === "ready") {
          clearTimeout(timer);
          resolve(line);
          return;
        }
        this.requests.push(line);
        for (const w of [...this.waiters]) w();
      });
    });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
  }
  // The first request (seen or to come) for `path`.
  request(path) {
    const find = () => this.requests.find((r) => r.target.split("?")[0] === path);
    if (find()) return Promise.resolve(find());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no request for ${path}`)), DEADLINE_MS);
      const waiter = () => {
        if (!find()) return;
        clearTimeout(timer);
        this.waiters.delete(waiter);
        resolve(find());
      };
      this.waiters.add(waiter);
    });
  }
  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

const text = (bytes) => Buffer.from(bytes).toString("utf8");
// A value of the page's realm as a plain one of this realm.
const plain = (v) => JSON.parse(JSON.stringify(v));

let service, secrets, driver, generation, main;

before(async () => {
  service = new Service();
  secrets = await service.ready;
  driver = new Driver({
    TAMBLOR_HEADLESS_CONNECT_TO: `tamblor.com:443:127.0.0.1:${secrets.port}`,
    TAMBLOR_HEADLESS_CA_FILE: secrets.ca,
    TAMBLOR_HEADLESS_QUALIFY: secrets.owner,
  });
  generation = (await driver.next((l) => l.type === "qualified", "qualified line")).generation;
  await driver.next((l) => l.type === "ready", "ready line");
  assert.deepEqual(driver.lines.filter((l) => l.type === "error"), [], "every seam applied");
  // The main window, then its page on the local bundle.
  driver.send({ type: "call", id: "legacy", label: "offline-migration-control", cmd: "desktop_migration_continue_legacy" });
  driver.send({ type: "windows" });
  await driver.next((l) => l.type === "windows" && l.windows.some((w) => w.label === MAIN), "main window");
  main = await page(driver, MAIN, BUNDLE_PAGE);
});

after(async () => {
  const code = await driver.close();
  await service.close();
  assert.equal(code, 0);
  // Neither secret anywhere the page or its user could see: answers, events, page scripts,
  // errors, the application's own diagnostics.
  for (const [what, all] of [
    ["driver output", driver.texts.join("\n")],
    ["standard error", driver.stderr],
    ["page posts", main.posted.join("\n")],
    ["page answers", received.join("\n")],
  ]) {
    assert.ok(!all.includes(secrets.cookie), `the session cookie's value in the ${what}`);
    assert.ok(!all.includes(secrets.token), `the token in the ${what}`);
  }
  // Nor a set-cookie header of any answer, in any spelling, in what the page ran or received.
  const pageSide = driver.lines.filter((l) => l.type === "page-script").map((l) => l.script);
  assert.ok(pageSide.length > 0, "the page ran the bridge's scripts");
  assert.doesNotMatch([...pageSide, ...received].join("\n"), /set-cookie/i);
});

// What the page received from the bridge, bodies decoded: answers and errors alike.
const received = [];
const request = (id, path, method = "GET") =>
  main.bridge
    .invoke("desktop_http_request", { request: { requestId: id, generation, path, method, headers: [], body: null } })
    .then(
      (answer) => {
        received.push(JSON.stringify(answer.headers), text(answer.body));
        return answer;
      },
      (error) => {
        received.push(String(error));
        throw error;
      },
    );

test("the session answer is written into the store natively and reaches the page without its token", async () => {
  const answer = await within(request("s1", "/api/auth/get-session"), "get-session");
  assert.equal(answer.status, 200);
  assert.ok(Array.isArray(answer.body) && answer.body.every(Number.isInteger), "the body as an array of bytes");
  assert.deepEqual(plain(answer.headers), [["content-type", "application/json"]]); // no set-cookie
  assert.deepEqual(JSON.parse(text(answer.body)), { session: { userId: secrets.owner }, user: { id: secrets.owner } });
  const sent = await service.request("/api/auth/get-session");
  assert.equal(sent.origin, "tamblor://localhost");
  assert.equal(sent.cookie, ""); // nothing in the store yet

  // The next request carries the cookie the service set, and its own set-cookie stays native.
  const things = await within(request("t1", "/api/trpc/things.list"), "things");
  assert.equal(things.status, 200);
  assert.deepEqual(JSON.parse(text(things.body)), { things: [1, 2] });
  assert.ok(!things.headers.some(([name]) => name === "set-cookie"));
  const carried = await service.request("/api/trpc/things.list");
  assert.equal(carried.cookie, `__Secure-better-auth.session_token=${secrets.cookie}`);
  // The page's own cookie jar stays empty.
  assert.equal(main.window.document.cookie, "");
});

test("a request waiting on the service is cancelled", async () => {
  const slow = request("slow-1", "/api/trpc/things.slow");
  await service.request("/api/trpc/things.slow");
  assert.equal(await within(main.bridge.invoke("desktop_http_cancel", { requestId: "slow-1", generation }), "cancel"), null);
  await assert.rejects(within(slow, "cancelled request"), (e) => {
    assert.equal(e, "DESKTOP_REQUEST_ABORTED");
    return true;
  });
});

test("a sync subscription streams the service's events over the page's channel", async () => {
  const got = [];
  let seen;
  const enough = new Promise((resolve) => (seen = resolve));
  const channel = new main.bridge.Channel((m) => {
    got.push(m);
    received.push(JSON.stringify(m));
    if (got.length === 4) seen();
  });
  assert.equal(
    await within(main.bridge.invoke("desktop_sync_subscribe", { generation, subscriptionId: "sub-1", channel }), "subscribe"),
    null,
  );
  await within(enough, "four sync messages").catch((e) => assert.fail(`${e.message}: ${JSON.stringify(got)}`));
  assert.deepEqual(plain(got), [
    { event: "open" },
    { event: "retry", retryMs: 2500 },
    { event: "changed", data: '{"id":1}' },
    { event: "changed", data: '{"id":2}' },
  ]);
  // The stream carries the store's cookies too, the one the earlier answer set included.
  const sent = await service.request("/api/sync/events");
  assert.equal(sent.cookie, `__Secure-better-auth.session_token=${secrets.cookie}; theme=dark`);
  assert.equal(
    await within(main.bridge.invoke("desktop_sync_unsubscribe", { generation, subscriptionId: "sub-1" }), "unsubscribe"),
    null,
  );
});

// A request body goes out as the same bytes from an array of numbers as from a byte view, and
// the answer's body comes back as the promised array of numbers.
test("a bridged body carries the same bytes as an array or a byte view, and answers as an array", async () => {
  const pattern = (n) => Uint8Array.from({ length: n }, (_, i) => i % 256);
  for (const n of [0, 1, 262144]) {
    const bytes = pattern(n);
    const wide = new Uint8Array(n + 3);
    wide.set(bytes, 1);
    for (const [form, body] of [["array", Array.from(bytes)], ["view", bytes], ["slice", wide.subarray(1, 1 + n)]]) {
      const answer = await within(
        main.bridge.invoke("desktop_http_request", {
          request: { requestId: `echo-${form}-${n}`, generation, path: "/api/trpc/things.echo", method: "POST", headers: [], body },
        }),
        `echo ${form} ${n}`,
      );
      assert.equal(answer.status, 200);
      assert.ok(Array.isArray(answer.body), `${form}, ${n} bytes: the body as an array`);
      assert.deepEqual([...answer.body], Array.from(bytes), `${form}, ${n} bytes`); // (the page's own realm)
    }
  }
});
