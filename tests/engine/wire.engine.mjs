// The page wire as a hostile page and a heavy user push it, in the real engine, with the main
// thread watched: every input below is one a page can send, and none may hold the application's
// main thread long (the driver's `stalls` line: the longest wait of a 1 ms timer on the main
// loop, less the time the thread only waited for a processor, so that a loaded machine does
// not count; the wall-clock figure is printed beside it). Each input's outcome is checked too:
// byte views where no bytes are taken are refused before they are read, the engine's own
// message channel is not there to post to, and large texts, events and answers all arrive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Service, mainPageLaunch } from './harness.mjs';

// The longest the main thread may be held by any one of the inputs. The aim is 100 ms; the
// bound leaves room for a loaded machine (and twice that for the instrumented build, whose
// code runs some times slower), and is still far below what these inputs cost when they were
// handled on the main thread (seconds).
const MAIN_THREAD_BOUND_MS = process.env.ENGINE_SANITIZED === '1' ? 500 : 250;

const OUTCOME = `
  window.__wire = async (promise) => {
    try {
      return { ok: true, value: await promise };
    } catch (error) {
      return { ok: false, error: String(error) };
    }
  };
  return true;`;

async function stalls(app) {
  const line = await app.stalls();
  return { ms: line.longest, wall: line.wall };
}

test('hostile and heavy page input leaves the main thread free', async () => {
  const service = await Service.start();
  let app = null;
  try {
    app = await mainPageLaunch(service);
    const boot = await app.call('main', 'desktop_offline_bootstrap_v1');
    assert.equal(boot.ok, true);
    const { generation } = boot.value;
    await app.eval('main', OUTCOME);
    // Until the application is idle: what it still does for its own start (the panels built
    // once the main page has loaded) is no input's.
    await stalls(app);
    for (let quiet = 0, tries = 0; quiet < 2 && tries < 40; tries++) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      quiet = (await stalls(app)).ms < 30 ? quiet + 1 : 0;
    }

    const cases = [
      {
        name: 'a 16 MiB view to a command that takes no bytes',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('get_tray_shortcut', { x: new Uint8Array(16 << 20) }));`,
        expect: { ok: false, error: 'the command get_tray_shortcut takes no byte views' },
      },
      {
        name: 'a 128 MiB view to a command that takes no bytes',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('get_tray_shortcut', { x: new Uint8Array(128 << 20) }));`,
        expect: { ok: false, error: 'the command get_tray_shortcut takes no byte views' },
      },
      {
        name: 'one 64 KiB view named a thousand times',
        script: `const v = new Uint8Array(65536); return await __wire(window.__TAMBLOR_INTERNALS__.invoke('get_tray_shortcut', { x: Array(1000).fill(v) }));`,
        expect: { ok: false, error: 'the command get_tray_shortcut takes no byte views' },
      },
      {
        name: 'a 50 MB shortcut text',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('set_quick_add_shortcut', { shortcut: 'a'.repeat(50e6) }));`,
        check: (got) => got.ok === false && got.error.startsWith('快捷键解析失败: a shortcut longer than'),
      },
      {
        // Refused by the device name's rule before anything walks its 50 MB; nothing is written.
        name: 'a 50 MB device name to the hand-off install',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('ai_handoff_install', {
            hooks: ['claude'], deviceId: 'dev-1', deviceName: 'n'.repeat(50e6), deviceKey: 'key-1',
            apiBase: 'https://api.example.com' }));`,
        expect: { ok: false, error: '设备名无效' },
      },
      {
        // No tool has a name that long: the answer quotes only the start of it.
        name: 'a 50 MB tool kind to the hand-off install plan',
        script: `const r = await __wire(window.__TAMBLOR_INTERNALS__.invoke('ai_handoff_plan_install', { hooks: ['h'.repeat(50e6)] }));
          return r.ok ? r : { ok: false, head: r.error.slice(0, 16), bytes: new TextEncoder().encode(r.error).length };`,
        check: (got) => got.ok === false && got.head === '不认识的 hook 种类：hhh' && got.bytes <= 1024,
      },
      {
        name: 'a 255 MiB message text',
        script: `const r = await __wire(window.__TAMBLOR_INTERNALS__.invoke('get_tray_shortcut', { x: 'a'.repeat(255 << 20) })); return r.ok;`,
        expect: true,
      },
      {
        name: 'an event with a 20 MB payload',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('plugin:event|emit', { event: 'wire-test', payload: { text: 'p'.repeat(20e6) } }));`,
        expect: { ok: true, value: null },
      },
      {
        name: 'a 64 MiB bridged answer as byte views',
        script: `const request = { requestId: 'wire:64', generation: ${generation}, path: '/api/trpc/engine.bytes?size=' + (64 << 20), method: 'GET', headers: [], body: null };
          const r = await __wire(window.__TAMBLOR_INTERNALS__.invoke('desktop_http_request', { request }, { byteViews: true }));
          return r.ok ? { status: r.value.status, length: r.value.body.length } : r;`,
        expect: { status: 200, length: 64 << 20 },
      },
      {
        // With the byte lane, the engine's message channel is not there for any frame to post
        // megabytes to; the page's own calls go on.
        name: 'a 64 MiB text for the engine channel itself',
        script: `const channel = window.webkit.messageHandlers.tamblor;
          if (channel) channel.postMessage('x'.repeat(64 << 20));
          const r = await __wire(window.__TAMBLOR_INTERNALS__.invoke('get_tray_shortcut', {}));
          return { channel: !!channel, ok: r.ok };`,
        expect: { channel: false, ok: true },
      },
      {
        // 45 MB too, in five million names: refused by the list's length before any is read.
        // Last, since the pool still frees its five million strings after the answer.
        name: 'five million tool kinds to the hand-off install plan',
        script: `return await __wire(window.__TAMBLOR_INTERNALS__.invoke('ai_handoff_plan_install', { hooks: Array(5e6).fill('claude') }));`,
        expect: {
          ok: false,
          error: 'invalid args `hooks` for command `ai_handoff_plan_install`: invalid length 5000000, expected a sequence of at most 1024 strings',
        },
      },
    ];
    const held = [];
    for (const c of cases) {
      const start = performance.now();
      const got = await app.eval('main', c.script, 120000);
      const took = Math.round(performance.now() - start);
      if (c.check) assert.ok(c.check(got), `${c.name}: ${JSON.stringify(got).slice(0, 300)}`);
      else assert.deepEqual(got, c.expect, c.name);
      held.push({ name: c.name, took, ...(await stalls(app)) });
    }
    // `took`: the case's whole round trip in milliseconds, page included.
    console.log(`longest main-thread waits: ${JSON.stringify(held)}`);
    for (const h of held) assert.ok(h.ms < MAIN_THREAD_BOUND_MS, `${h.name} held the main thread ${h.ms.toFixed(1)} ms`);
    await app.close();
  } finally {
    app?.kill();
    await service.close();
  }
});
