// The business windows' marker script in a jsdom page: the document element carries
// data-desktop and the version at once, and again once a loading document has been parsed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";

const SCRIPT = readFileSync(fileURLToPath(new URL("../../src/shell/main_window_init.js", import.meta.url)), "utf8")
  .trimEnd()
  .replace("__DESKTOP_VERSION__", "0.6.1-beta.2");

test("a parsed document is marked at once", () => {
  const dom = new JSDOM("<!DOCTYPE html><html><body></body></html>", { runScripts: "outside-only" });
  dom.window.eval(SCRIPT);
  const root = dom.window.document.documentElement;
  assert.equal(root.getAttribute("data-desktop"), "");
  assert.equal(root.getAttribute("data-desktop-version"), "0.6.1-beta.2");
});

test("a loading document is marked again once its content is parsed", async () => {
  // The script runs before the page's own markup, as an init script does; the page's <html>
  // start tag replaces nothing the script set, and the listener marks the final root.
  const dom = new JSDOM(
    `<!DOCTYPE html><html><head><script>${SCRIPT}</script></head>` +
      `<body><script>document.documentElement.removeAttribute("data-desktop-version")</script></body></html>`,
    { runScripts: "dangerously" },
  );
  const { document } = dom.window;
  if (document.readyState === "loading") {
    await new Promise((resolve) => document.addEventListener("DOMContentLoaded", resolve));
  }
  const root = document.documentElement;
  assert.equal(root.getAttribute("data-desktop-version"), "0.6.1-beta.2");
  assert.equal(root.getAttribute("data-desktop"), "");
});

test("a failure inside the script is swallowed", () => {
  const dom = new JSDOM("<!DOCTYPE html><html></html>", { runScripts: "outside-only" });
  dom.window.eval("Element.prototype.setAttribute = function () { throw new Error('no'); }");
  assert.doesNotThrow(() => dom.window.eval(SCRIPT));
});
