// The URL-opening plug-in's link-click script in a jsdom page: which clicks it turns into a
// call of plugin:opener|open_url and which it leaves to the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM, VirtualConsole } from "jsdom";

const SCRIPT = readFileSync(
  fileURLToPath(new URL("../../src/framework/scripts/link_click.js", import.meta.url)),
  "utf8",
);

// jsdom reports the navigations that uncancelled clicks start as "not implemented": quiet.
const quiet = () => new VirtualConsole();
// Calls are recorded as plain data (the page's objects belong to another realm).
const plain = (value) => JSON.parse(JSON.stringify(value));

// A page at `url` with `body`, the script installed the way the web view runs init scripts
// (before the page's own), and a recording bridge.
function page(body, { url = "tamblor://localhost/index.html", bridge = true } = {}) {
  const dom = new JSDOM(`<!DOCTYPE html><body>${body}</body>`, {
    url: "https://page.invalid/",
    runScripts: "outside-only",
    virtualConsole: quiet(),
  });
  const { window } = dom;
  // jsdom refuses custom schemes as page URLs; links are resolved against <base> instead.
  const base = window.document.createElement("base");
  base.href = url;
  window.document.head.appendChild(base);
  const calls = [];
  if (bridge) {
    window.__TAMBLOR_INTERNALS__ = {
      invoke(cmd, args) {
        calls.push(plain({ cmd, args }));
        return Promise.reject(new Error("Command plugin:opener|open_url not allowed by ACL"));
      },
    };
  }
  window.eval(SCRIPT);
  return { window, document: window.document, calls };
}

function click(p, selector, init = {}) {
  const target = p.document.querySelector(selector);
  const event = new p.window.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0, ...init });
  target.dispatchEvent(event);
  return event;
}

test("qualifying clicks on web, mail and telephone links are cancelled and opened", () => {
  const cases = [
    { body: '<a id="l" href="https://example.org/x?y=1" target="_blank">x</a>', url: "https://example.org/x?y=1" },
    { body: '<a id="l" href="http://example.org/" target="_blank">x</a>', url: "http://example.org/" },
    { body: '<a id="l" href="mailto:help@tamblor.com" target="_blank">x</a>', url: "mailto:help@tamblor.com" },
    { body: '<a id="l" href="tel:+4930123" target="_blank">x</a>', url: "tel:+4930123" },
    { body: '<a id="l" href="https://example.org/ctrl">x</a>', init: { ctrlKey: true }, url: "https://example.org/ctrl" },
    { body: '<a id="l" href="https://example.org/shift">x</a>', init: { shiftKey: true }, url: "https://example.org/shift" },
    // The address handed over is absolute, resolved against the page.
    { body: '<a id="l" href="https://www.tamblor.com/help" target="_blank"><span id="inner">x</span></a>', select: "#inner",
      url: "https://www.tamblor.com/help" },
  ];
  for (const c of cases) {
    const p = page(c.body);
    const event = click(p, c.select ?? "#l", c.init);
    assert.equal(event.defaultPrevented, true, c.body);
    assert.deepEqual(p.calls, [{ cmd: "plugin:opener|open_url", args: { url: c.url } }], c.body);
  }
});

test("other clicks go on as the page made them", () => {
  const cases = [
    ["plain link without a target", '<a id="l" href="https://example.org/">x</a>', {}],
    ["target other than _blank", '<a id="l" href="https://example.org/" target="_self">x</a>', {}],
    ["Meta held", '<a id="l" href="https://example.org/" target="_blank">x</a>', { metaKey: true }],
    ["Alt held", '<a id="l" href="https://example.org/" target="_blank">x</a>', { altKey: true }],
    ["Meta with Ctrl", '<a id="l" href="https://example.org/">x</a>', { metaKey: true, ctrlKey: true }],
    ["middle button", '<a id="l" href="https://example.org/" target="_blank">x</a>', { button: 1 }],
    ["no address", '<a id="l" target="_blank">x</a>', {}],
    ["empty address", '<a id="l" href="" target="_blank">x</a>', {}],
    ["file address", '<a id="l" href="file:///etc/passwd" target="_blank">x</a>', {}],
    ["script address", '<a id="l" href="javascript:void(0)" target="_blank">x</a>', {}],
    ["not a link", '<button id="l">x</button>', { ctrlKey: true }],
  ];
  for (const [name, body, init] of cases) {
    const p = page(body);
    const event = click(p, "#l", init);
    assert.equal(event.defaultPrevented, false, name);
    assert.deepEqual(p.calls, [], name);
  }
});

test("a relative address in a page of the local bundle stays on the bundle and is not opened", () => {
  const p = page('<a id="l" href="/today" target="_blank">x</a>');
  const event = click(p, "#l");
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(p.calls, []);
});

test("a click the page cancelled first is left alone", () => {
  const p = page('<a id="l" href="https://example.org/" target="_blank">x</a>');
  p.document.querySelector("#l").addEventListener("click", (e) => e.preventDefault());
  click(p, "#l");
  assert.deepEqual(p.calls, []);
});

test("the nearest link on the composed path counts, through a shadow root", () => {
  const p = page('<a id="outer" href="https://example.org/outer" target="_blank"><div id="host"></div></a>');
  const root = p.document.querySelector("#host").attachShadow({ mode: "open" });
  root.innerHTML = '<a id="inner" href="https://example.org/inner">in</a><span id="plain">p</span>';
  // The inner link is nearest and has no target: nothing opens, though the outer one would.
  const inner = new p.window.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0 });
  root.querySelector("#inner").dispatchEvent(inner);
  assert.equal(inner.defaultPrevented, false);
  assert.deepEqual(p.calls, []);
  const plain = new p.window.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0 });
  root.querySelector("#plain").dispatchEvent(plain);
  assert.equal(plain.defaultPrevented, true);
  assert.deepEqual(p.calls, [{ cmd: "plugin:opener|open_url", args: { url: "https://example.org/outer" } }]);
});

test("the call is not awaited: a refusal or a missing bridge changes nothing on the page", async () => {
  const p = page('<a id="l" href="mailto:a@b.c" target="_blank">x</a>');
  assert.equal(click(p, "#l").defaultPrevented, true);
  await new Promise((r) => setTimeout(r, 0));  // the refused call's rejection is handled
  const bare = page('<a id="l" href="mailto:a@b.c" target="_blank">x</a>', { bridge: false });
  assert.equal(click(bare, "#l").defaultPrevented, true);
});

test("embedded frames get no listener", () => {
  const dom = new JSDOM('<!DOCTYPE html><iframe id="f"></iframe>', {
    url: "https://page.invalid/",
    runScripts: "outside-only",
    virtualConsole: quiet(),
  });
  const frame = dom.window.document.querySelector("#f").contentWindow;
  const calls = [];
  frame.__TAMBLOR_INTERNALS__ = { invoke: (cmd, args) => calls.push(plain({ cmd, args })) };
  frame.eval(SCRIPT);
  frame.document.body.innerHTML = '<a id="l" href="https://example.org/" target="_blank">x</a>';
  const event = new frame.MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0 });
  frame.document.querySelector("#l").dispatchEvent(event);
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(calls, []);
});
