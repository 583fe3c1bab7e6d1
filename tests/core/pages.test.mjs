// The start page and the migration control page, run in jsdom: the probe and its error
// card, the progress poll and the two buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";

const read = (name) => readFileSync(fileURLToPath(new URL(`../../src/core/pages/${name}`, import.meta.url)), "utf8");
const START = read("start.html");
const MIGRATION = read("migration.html");
const TARGET = "https://www.tamblor.com/today";

const settle = () => new Promise((resolve) => setImmediate(resolve));

// The start page with the address inserted the way the native side does it, a fetch whose
// answers the test decides, and the page's timers held so the test fires them.
function startPage() {
  const html = START.replace("window.__TAMBLOR_START_URL__", JSON.stringify(TARGET));
  const navigations = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (error) => {
    if (/navigation/i.test(error.message)) navigations.push(error.message);
  });
  const probes = [];
  const timers = [];
  const dom = new JSDOM(html, {
    url: "https://start.invalid/index.html",
    runScripts: "dangerously",
    virtualConsole,
    beforeParse(window) {
      window.fetch = (url, options) =>
        new Promise((resolve, reject) => {
          const probe = { url, options, resolve, reject };
          options.signal.addEventListener("abort", () => reject(new window.DOMException("aborted", "AbortError")));
          probes.push(probe);
        });
      window.setTimeout = (fn, ms) => timers.push({ fn, ms, cleared: false }) - 1;
      window.clearTimeout = (id) => {
        if (timers[id]) timers[id].cleared = true;
      };
    },
  });
  return { dom, doc: dom.window.document, probes, timers, navigations };
}

test("start page: a probe that answers forwards to the today page", async () => {
  const { doc, probes, navigations, timers } = startPage();
  assert.equal(probes.length, 1);
  assert.equal(probes[0].url, TARGET);
  assert.equal(probes[0].options.mode, "no-cors");
  assert.equal(probes[0].options.cache, "no-store");
  assert.ok(doc.querySelector(".brand-loading"), "the loading view shows while the probe runs");
  assert.equal(timers[0].ms, 5000);
  probes[0].resolve({ status: 500, type: "opaque" });
  await settle();
  assert.equal(navigations.length, 1, "the page replaces itself");
  assert.ok(timers[0].cleared);
  assert.equal(doc.getElementById("retry-btn"), null);
});

test("start page: failure and timeout show the error card; retry probes again", async () => {
  const { doc, probes, timers, navigations } = startPage();
  probes[0].reject(new TypeError("network down"));
  await settle();
  const card = doc.querySelector(".error-card");
  assert.ok(card);
  assert.match(card.textContent, /无法连接到 Tamblor/);
  assert.equal(card.querySelector(".error-status").textContent, "仍未连接成功，请检查网络后重试。");
  assert.equal(card.querySelector(".error-hint").textContent, `目标地址：${TARGET}`);

  doc.getElementById("retry-btn").click();
  assert.ok(doc.querySelector(".brand-loading"), "retry shows the loading view again");
  assert.equal(probes.length, 2);
  // The second probe hangs: its own 5-second limit aborts it.
  assert.equal(timers[1].ms, 5000);
  timers[1].fn();
  await settle();
  assert.equal(doc.querySelector(".error-status").textContent, "仍未连接成功，请检查网络后重试。");
  assert.equal(navigations.length, 0);
});

test("start page: outside text stays text", async () => {
  const html = START.replace("window.__TAMBLOR_START_URL__", JSON.stringify("https://x/<img src=x onerror=alert(1)>"));
  let probe;
  const dom = new JSDOM(html, {
    url: "https://start.invalid/",
    runScripts: "dangerously",
    virtualConsole: new VirtualConsole(),
    beforeParse(window) {
      window.fetch = () => new Promise((_, reject) => (probe = reject));
    },
  });
  probe(new TypeError("down"));
  await settle();
  const doc = dom.window.document;
  assert.equal(doc.querySelector(".error-card img"), null);
  assert.match(doc.querySelector(".error-hint").textContent, /<img src=x/);
});

// The control page with a bridge whose answers the test scripts per command.
function controlPage(answers, { bridge = true } = {}) {
  const calls = [];
  const intervals = [];
  const dom = new JSDOM(MIGRATION, {
    url: "https://control.invalid/index.html",
    runScripts: "dangerously",
    virtualConsole: new VirtualConsole(),
    beforeParse(window) {
      window.setInterval = (fn, ms) => intervals.push({ fn, ms });
      if (bridge) {
        window.__TAMBLOR_INTERNALS__ = {
          invoke(cmd, args) {
            calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
            const answer = answers[cmd];
            return typeof answer === "function" ? answer() : answer;
          },
        };
      }
    },
  });
  const doc = dom.window.document;
  return {
    doc,
    calls,
    intervals,
    status: () => doc.getElementById("status").textContent,
    detail: () => doc.getElementById("detail").textContent,
    continueDisabled: () => doc.getElementById("continue").disabled,
  };
}

test("control page: polls the status every second and follows its answer", async () => {
  let answer = { message: "正在读取已有任务与文件…", stalled: false, canContinue: true };
  const page = controlPage({ desktop_migration_status: () => Promise.resolve(answer) });
  assert.equal(page.intervals[0].ms, 1000);
  await settle();
  assert.deepEqual(page.calls[0], { cmd: "desktop_migration_status", args: {} });
  assert.equal(page.status(), "正在读取已有任务与文件…");
  assert.equal(page.detail(), "首次准备需要联网。已有任务和文件会保留。");
  assert.equal(page.continueDisabled(), false);

  answer = { message: "正在保存已有文件…", stalled: true, canContinue: false };
  page.intervals[0].fn();
  await settle();
  assert.equal(page.status(), "正在保存已有文件…");
  assert.equal(page.detail(), "暂时未收到新的准备进度。可以重试，或先继续使用当前功能；离线入口尚未准备完成。");
  assert.equal(page.continueDisabled(), true);
  assert.equal(page.doc.getElementById("retry").disabled, false);

  answer = { message: "正在保存已有文件…", stalled: false, canContinue: false };
  page.intervals[0].fn();
  await settle();
  assert.equal(page.detail(), "首次准备需要联网。已有任务和文件会保留。");
});

test("control page: failures show on the status line; the next poll writes the progress again", async () => {
  let fail = true;
  const page = controlPage({
    desktop_migration_status: () =>
      fail ? Promise.reject("DESKTOP_CALLER_DENIED") : Promise.resolve({ message: "正在准备本机入口…", stalled: false, canContinue: false }),
    desktop_migration_retry: () => Promise.reject("MIGRATION_RETRY_DENIED"),
    desktop_migration_continue_legacy: () => Promise.reject("MIGRATION_LEGACY_FALLBACK_DENIED"),
  });
  await settle();
  assert.equal(page.status(), "无法读取准备状态：DESKTOP_CALLER_DENIED");
  assert.equal(page.detail(), "首次准备需要联网。已有任务和文件会保留。", "the detail line stays");
  assert.equal(page.continueDisabled(), false, "continue stays enabled until a status arrives");

  page.doc.getElementById("continue").click();
  await settle();
  assert.equal(page.status(), "MIGRATION_LEGACY_FALLBACK_DENIED");
  page.doc.getElementById("retry").click();
  await settle();
  assert.equal(page.status(), "MIGRATION_RETRY_DENIED");
  assert.deepEqual(
    page.calls.map((c) => c.cmd),
    ["desktop_migration_status", "desktop_migration_continue_legacy", "desktop_migration_retry"],
  );

  fail = false;
  page.intervals[0].fn();
  await settle();
  assert.equal(page.status(), "正在准备本机入口…");
});

test("control page: without the bridge every poll fails alike", async () => {
  const page = controlPage({}, { bridge: false });
  await settle();
  assert.match(page.status(), /^无法读取准备状态：/);
  page.intervals[0].fn();
  await settle();
  assert.match(page.status(), /^无法读取准备状态：/);
});
