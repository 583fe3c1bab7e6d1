// A page bridge for the module tests that behaves as the real one does where the modules can
// tell: unknown commands fail with the framework's text, unwired subsystems with the
// dispatcher's, events reach listeners by name and target label, channels carry messages in
// order. With TAMBLOR_WEB_CALL_LOG set, every command call is appended to that file so that
// the contract test can replay it against the real application.
import { appendFileSync, readFileSync } from 'node:fs';

const LOG = process.env.TAMBLOR_WEB_CALL_LOG;

export const notFound = (cmd) => `Command ${cmd} not found`;
export const notBuilt = (subsystem) => `DESKTOP_NOT_BUILT: ${subsystem}`;
export const INVALID_INVOKE_KEY = 'the call did not carry a valid invoke key';

// The dispatcher's command table, read from its source: each product command with the keys
// that it requires, so that a call missing one fails as the real dispatcher fails it, before
// any handler runs.
const REQUIRED_KEYS = (() => {
  const table = readFileSync(new URL('../../../src/commands/table.h', import.meta.url), 'utf8');
  const rows = new Map();
  for (const row of table.matchAll(/^\s*\{"([a-z0-9_]+)", Runs::\w+, Subsystem::\w+, \{\{(.*)\}\}, \d+\},$/gm)) {
    const keys = [...row[2].matchAll(/\{P::(\w+), "([A-Za-z]+)"\}/g)].filter((p) => !p[1].startsWith('opt_')).map((p) => p[2]);
    rows.set(row[1], keys);
  }
  return rows;
})();

export const missingKey = (cmd, key) => `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;

function record(cmd, args) {
  if (!LOG) return;
  appendFileSync(LOG, JSON.stringify({ cmd, args }) + '\n');
}

let nextChannelId = 1;

export class FakeBridge {
  constructor({ label = 'main', commands = {} } = {}) {
    this.label = label;
    this.handlers = new Map(Object.entries(commands));
    this.calls = [];
    this.listeners = [];
    this.nextListenerId = 1;
    this.listenFailure = null;
    this.invokeKeyInvalid = false;
    const bridge = this;
    this.Channel = class Channel {
      constructor(onmessage) {
        this.id = nextChannelId++;
        this.onmessage = onmessage;
        this.onclose = null;
        this.closed = false;
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
      // Test side: what the native side would send.
      send(message) {
        if (!this.closed) this.onmessage?.(message);
      }
      close() {
        if (this.closed) return;
        this.closed = true;
        this.onclose?.();
      }
    };
    this.invoke = (cmd, args = {}, options) => bridge.#invoke(cmd, args, options);
    this.internals = Object.freeze({
      invoke: this.invoke,
      Channel: this.Channel,
      listen: (event, handler, options) => bridge.listen(event, handler, options),
      unlisten: () => Promise.resolve(),
    });
  }

  on(cmd, handler) {
    this.handlers.set(cmd, handler);
    return this;
  }

  off(cmd) {
    this.handlers.delete(cmd);
    return this;
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // The options of each call of `cmd` (the page script's third argument).
  optionsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.options);
  }

  async #invoke(cmd, args, options) {
    // What the native side reads: a byte view the page passes arrives as its array of numbers.
    const copy = JSON.parse(
      JSON.stringify(args ?? {}, (key, value) =>
        ArrayBuffer.isView(value) ? Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) : value,
      ),
    );
    this.calls.push({ cmd, args: copy, raw: args, options });
    record(cmd, copy);
    if (this.invokeKeyInvalid) throw INVALID_INVOKE_KEY;
    for (const key of REQUIRED_KEYS.get(cmd) ?? []) {
      if (args?.[key] === undefined || args[key] === null) throw missingKey(cmd, key);
    }
    const handler = this.handlers.get(cmd);
    if (!handler) throw notFound(cmd);
    return handler(args, this);
  }

  async listen(event, handler, options = {}) {
    if (this.listenFailure) throw this.listenFailure;
    const entry = { event, handler, target: options?.target ?? null, id: this.nextListenerId++ };
    this.listeners.push(entry);
    return async () => {
      this.listeners = this.listeners.filter((l) => l !== entry);
    };
  }

  listening(event) {
    return this.listeners.filter((l) => l.event === event).length;
  }

  // An event from the native side (or another page): to every page, or to the label `to`.
  emit(event, payload, to = null) {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue;
      const hears = to === null || (l.target === null ? to === this.label : l.target === to);
      if (hears) l.handler({ event, id: l.id, target: to, payload });
    }
  }

  // A window-like object that carries this bridge as its page bridge global.
  window(extra = {}) {
    return { __TAMBLOR_INTERNALS__: this.internals, ...extra };
  }
}

// Settles all pending promise jobs and zero-delay timers.
export const flush = () => new Promise((resolve) => setImmediate(resolve));

// Resolves once `check()` is true; fails after a deadline instead of hanging.
export async function until(check, what = 'condition', deadlineMs = 5000) {
  const end = Date.now() + deadlineMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what}: not reached within ${deadlineMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// Manual timers: tests fire them by hand, so no test waits for real time to pass.
export class ManualTimers {
  constructor() {
    this.pending = new Map();
    this.next = 1;
    this.setTimeout = (fn, ms) => {
      const id = this.next++;
      this.pending.set(id, { fn, ms });
      return id;
    };
    this.clearTimeout = (id) => {
      this.pending.delete(id);
    };
  }
  delays() {
    return [...this.pending.values()].map((t) => t.ms);
  }
  fireAll() {
    const due = [...this.pending.entries()];
    this.pending.clear();
    for (const [, t] of due) t.fn();
  }
}
