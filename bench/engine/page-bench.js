// The engine benchmark's page side (engine_bench.mjs), bundled and evaluated in the pages of
// the real application: the upload module and the migration library, the benchmark's bytes
// (the same xorshift32 words as engine_bench_native.cpp), and per-call timings taken with
// performance.now around the page bridge.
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

async function upload(config, size) {
  const file = new File([benchBytes(size)], 'bench.bin', { type: 'application/octet-stream' });
  const state = createDesktopRuntimeState(config);
  state.setRemoteAuth('verified');
  const writes = [];
  const invoke = timedInvoke('desktop_attachment_upload_write', writes);
  const t0 = performance.now();
  const key = await uploadDesktopAttachment({ thingId: 'thing-bench', attachmentId: 'upload-bench', file }, invoke, state);
  return { key, ms: performance.now() - t0, writes: summary(writes) };
}

// The page-side pieces of one 256 KiB chunk, each way, timed alone: the base64 the page
// script makes of a byte view, and the array of numbers an answer's base64 becomes.
function pieces(rounds = 30) {
  const chunk = benchBytes(262144);
  const encode = [];
  const decode = [];
  let text = '';
  for (let i = 0; i < rounds; i++) {
    let t0 = performance.now();
    text = chunk.toBase64();
    encode.push(performance.now() - t0);
    t0 = performance.now();
    const bytes = Uint8Array.fromBase64(text);
    const out = new Array(bytes.length);
    for (let k = 0; k < bytes.length; k++) out[k] = bytes[k];
    Uint8Array.from(out);
    decode.push(performance.now() - t0);
  }
  return { toBase64: median(encode), answerToBytes: median(decode) };
}

// The staged migration in the source page: a legacy database with `count` blobs of
// `size / count` bytes, read, exported chunk by chunk to the staging area, its manifest
// written and staged.
async function migrate(ownerId, size, count) {
  const bridge = window.__TAMBLOR_INTERNALS__;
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
  void bridge;
  const sizes = manifest.blobs.map((b) => b.chunks.reduce((a, c) => a + c.size, 0));
  return { runId, readMs, chunksMs, stagedMs, blobBytes: sizes.reduce((a, b) => a + b, 0), appends: summary(appends) };
}

Object.defineProperty(window, '__tamblorEngineBench', { value: Object.freeze({ download, upload, pieces, migrate }) });
