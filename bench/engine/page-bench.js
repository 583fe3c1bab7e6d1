// The engine benchmark's page side (engine_bench.mjs), bundled and evaluated in the pages of
// the real application: the upload module and the migration library, the benchmark's bytes
// (the same xorshift32 words as engine_bench_native.cpp), and per-call timings taken with
// performance.now around the page bridge.
import { startDesktopDownload } from '../../web/src/desktop-runtime/attachment-download.js';
import { uploadDesktopAttachment } from '../../web/src/desktop-runtime/attachment-upload.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { ACTIVATION_MARKER, OWNER, exportChunks, exportManifest, readSource } from '../../web/src/migration/library.js';
import { createDatabase, put } from '../../tests/web/support/migration-fixture.mjs';

function benchBytes(size) {
  const words = new Uint32Array(Math.ceil(size / 4));
  let x = 2463534242;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    words[i] = x;
  }
  return new Uint8Array(words.buffer, 0, size);
}

const median = (list) => {
  if (!list.length) return null;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const summary = (list) => ({ n: list.length, median: median(list), total: list.reduce((a, b) => a + b, 0) });

// The bridge's invoke, with the time of each call of `cmd` kept.
function timedInvoke(cmd, times) {
  const bridge = window.__TAMBLOR_INTERNALS__;
  return (name, args) => {
    if (name !== cmd) return bridge.invoke(name, args ?? {});
    const t0 = performance.now();
    return bridge.invoke(name, args ?? {}).then((v) => (times.push(performance.now() - t0), v));
  };
}

const hex = async (buffer) =>
  [...new Uint8Array(await crypto.subtle.digest('SHA-256', buffer))].map((b) => b.toString(16).padStart(2, '0')).join('');

// The page's fetch of the attachment view, read whole.
async function download(key) {
  const t0 = performance.now();
  const r = await fetch('/api/attachments/view?key=' + encodeURIComponent(key));
  const buffer = await r.arrayBuffer();
  const ms = performance.now() - t0;
  return { status: r.status, size: buffer.byteLength, ms, sha256: await hex(buffer) };
}

// The download module alone, its chunk reads answered as byte views or, with `arrays`, as the
// arrays of numbers a page gets that asks for no views (the invoke drops the options).
async function downloadModule(config, key, arrays) {
  const bridge = window.__TAMBLOR_INTERNALS__;
  const invoke = arrays ? (cmd, args) => bridge.invoke(cmd, args ?? {}) : (cmd, args, o) => bridge.invoke(cmd, args ?? {}, o);
  const state = createDesktopRuntimeState(config);
  state.setRemoteAuth('verified');
  const t0 = performance.now();
  const r = await startDesktopDownload({ storageKey: key, state, invoke, config });
  const buffer = await r.arrayBuffer();
  const ms = performance.now() - t0;
  return { size: buffer.byteLength, ms, sha256: await hex(buffer) };
}

async function upload(config, size) {
  const file = new File([benchBytes(size)], 'bench.bin', { type: 'application/octet-stream' });
  // The engine hands a new File's bytes to its network process first; a file the user picks
  // is on disk already. Its last byte read once, the upload starts on a file that is there.
  if (size > 0) await file.slice(size - 1).arrayBuffer();
  const state = createDesktopRuntimeState(config);
  state.setRemoteAuth('verified');
  const writes = [];
  const invoke = timedInvoke('desktop_attachment_upload_write', writes);
  const t0 = performance.now();
  const key = await uploadDesktopAttachment({ thingId: 'thing-bench', attachmentId: 'upload-bench', file }, invoke, state);
  return { key, ms: performance.now() - t0, writes: summary(writes) };
}

// The page-side pieces of one 256 KiB chunk, each way, timed alone: the base64 the page
// script makes of a byte view; an answer's base64 made a Uint8Array (what a call that asks
// for byte views gets) or the array of numbers a call that does not gets (and the download
// module's copy of it back into bytes).
function pieces(rounds = 30) {
  const chunk = benchBytes(262144);
  const encode = [];
  const view = [];
  const array = [];
  let text = '';
  for (let i = 0; i < rounds; i++) {
    let t0 = performance.now();
    text = chunk.toBase64();
    encode.push(performance.now() - t0);
    t0 = performance.now();
    const bytes = Uint8Array.fromBase64(text);
    view.push(performance.now() - t0);
    t0 = performance.now();
    const again = Uint8Array.fromBase64(text);
    const out = new Array(again.length);
    for (let k = 0; k < again.length; k++) out[k] = again[k];
    Uint8Array.from(out);
    array.push(performance.now() - t0);
    void bytes;
  }
  return { toBase64: median(encode), answerToView: median(view), answerToArray: median(array) };
}

// The staged migration in the source page: a legacy database with `count` blobs of
// `size / count` bytes, read, exported chunk by chunk to the staging area, its manifest
// written and staged.
async function migrate(ownerId, size, count) {
  const appends = [];
  const invoke = timedInvoke('desktop_migration_append', appends);
  const localSession = { user: { id: ownerId, name: 'N' }, session: { id: 's', userId: ownerId } };
  const runId = await invoke('desktop_migration_begin', { ownerId, localSession });
  const db = await createDatabase(window.indexedDB);
  const bytes = benchBytes(size);
  const each = Math.ceil(size / count);
  for (let i = 0; i < count; i++) {
    const part = bytes.subarray(i * each, Math.min(size, (i + 1) * each));
    await put(db, 'calendars', { name: 'c' + i, file: new Blob([part], { type: 'application/octet-stream' }) }, 'c' + i);
  }
  db.close();
  localStorage.setItem(OWNER, ownerId);
  localStorage.removeItem(ACTIVATION_MARKER);
  let t0 = performance.now();
  const snapshot = await readSource(window.indexedDB, localStorage, ownerId);
  const readMs = performance.now() - t0;
  t0 = performance.now();
  const manifest = await exportChunks(snapshot, (chunk) => invoke('desktop_migration_append', { runId, ...chunk }));
  const chunksMs = performance.now() - t0;
  const descriptor = await exportManifest(manifest, (piece) => invoke('desktop_migration_append_manifest', { runId, ...piece }));
  await invoke('desktop_migration_stage', { runId, descriptor });
  const stagedMs = performance.now() - t0;
  const sizes = manifest.blobs.map((b) => b.chunks.reduce((a, c) => a + c.size, 0));
  return { runId, readMs, chunksMs, stagedMs, blobBytes: sizes.reduce((a, b) => a + b, 0), appends: summary(appends) };
}

// Where a chunk's time goes in the page, each piece alone (milliseconds a call, averaged over
// `rounds`; the engine's clock has a resolution of a millisecond): a call that carries
// nothing, a call that carries a 256 KiB byte view, a slice of a File read, a digest, and the
// attachment reads of `key` straight through the bridge (no stream, no checks).
async function profile(generation, key, rounds = 128) {
  const bridge = window.__TAMBLOR_INTERNALS__;
  const chunk = benchBytes(262144);
  const file = new File([benchBytes(rounds * 262144)], 'p.bin');
  const each = async (fn, n = rounds) => {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await fn(i);
    return (performance.now() - t0) / n;
  };
  const out = {};
  // A write to no upload: the chunk crosses and is decoded, then the command refuses it.
  // `invokeSync`: the page's own share of it, from the call to the bridge's return (the
  // view's base64, the message's text, the engine's posting).
  let sync = 0;
  out.byteViewCall = await each(() => {
    const t0 = performance.now();
    const call = bridge.invoke('desktop_attachment_upload_write', { generation, uploadId: 'none', offset: 0, bytes: chunk });
    sync += performance.now() - t0;
    return call.then(
      () => {
        throw new Error('a write to no upload was taken');
      },
      () => {},
    );
  });
  out.invokeSync = sync / rounds;
  out.emptyCall = await each(() => bridge.invoke('desktop_get_app_offline', {}));
  out.fileSlice = await each((i) => file.slice(i * 262144, (i + 1) * 262144).arrayBuffer());
  // The same bytes read in slices of 4 MiB, per 256 KiB.
  {
    const t0 = performance.now();
    for (let o = 0; o < file.size; o += 4194304) await file.slice(o, o + 4194304).arrayBuffer();
    out.fileSliceLarge = (performance.now() - t0) / rounds;
  }
  // A stream like the download module's, whose chunks are there at once, read whole by a
  // Response: what the engine's stream and body reading cost alone.
  {
    let n = 0;
    const stream = new ReadableStream(
      {
        pull(c) {
          if (n++ === rounds) return c.close();
          c.enqueue(chunk.slice());
        },
      },
      { highWaterMark: 0 },
    );
    const t0 = performance.now();
    await new Response(stream).arrayBuffer();
    out.streamOnly = (performance.now() - t0) / rounds;
    n = 0;
    const reader = new ReadableStream(
      {
        pull(c) {
          if (n++ === rounds) return c.close();
          c.enqueue(chunk.slice());
        },
      },
      { highWaterMark: 0 },
    ).getReader();
    const t1 = performance.now();
    for (;;) if ((await reader.read()).done) break;
    out.streamReader = (performance.now() - t1) / rounds;
  }
  out.digest = await each(() => crypto.subtle.digest('SHA-256', chunk));
  const downloadId = crypto.randomUUID();
  await bridge.invoke('desktop_attachment_begin', { generation, downloadId, storageKey: key });
  // Within the object's first 200 chunks (a short read at its end would flatter the figure).
  out.readCall = await each(() => bridge.invoke('desktop_attachment_read', { generation, downloadId }), 100);
  out.readCallViews = await each(() => bridge.invoke('desktop_attachment_read', { generation, downloadId }, { byteViews: true }), 100);
  await bridge.invoke('desktop_attachment_cancel', { generation, downloadId }).catch(() => {});
  return out;
}

Object.defineProperty(window, '__tamblorEngineBench', { value: Object.freeze({ download, downloadModule, upload, pieces, migrate, profile }) });
