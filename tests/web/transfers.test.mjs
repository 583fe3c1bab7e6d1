// The runtime's transports: attachment download through the desktop fetch, attachment
// upload, local files, and the sync subscription's event source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge, flush, until } from './support/fake-bridge.mjs';
import { createDesktopFetch } from '../../web/src/desktop-runtime/fetch.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';
import { uploadDesktopAttachment } from '../../web/src/desktop-runtime/attachment-upload.js';
import { writeDesktopLocalAttachment } from '../../web/src/desktop-local-attachment.js';
import { sliceReader } from '../../web/src/slices.js';

const OWNER = 'user-9';
const config = {
  schemaVersion: 1,
  ownerId: OWNER,
  migrationState: 'verified',
  hostQualified: true,
  apiOrigin: 'https://tamblor.com',
  generation: 3,
  localSession: { user: { id: OWNER }, session: {} },
};

function verifiedState() {
  const state = createDesktopRuntimeState(config);
  state.setRemoteAuth('verified');
  return state;
}

let ids = 0;
const randomUUID = () => `id-${++ids}`;

function downloads(reads, begin = { contentType: 'image/png', expectedSize: null }) {
  const bridge = new FakeBridge()
    .on('desktop_attachment_begin', () => begin)
    .on('desktop_attachment_read', () => (typeof reads[0] === 'function' ? reads.shift()() : reads.shift()))
    .on('desktop_attachment_cancel', () => null);
  const state = verifiedState();
  const fetch = createDesktopFetch(config, bridge.invoke, () => assert.fail('not the built-in fetch'), state, { randomUUID });
  return { bridge, state, fetch };
}

test('a download streams its chunks on demand and ends without a cancel', async () => {
  const { bridge, fetch } = downloads([
    { bytes: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], done: false },
    { bytes: [], done: true },
  ]);
  const res = await fetch('/api/attachments/view?key=things%2Fu%2Fa.png&download=1');
  assert.equal(res.headers.get('content-type'), 'image/png');
  assert.deepEqual([...res.headers.keys()], ['content-type']);
  assert.equal(bridge.callsOf('desktop_attachment_read').length, 0, 'nothing is read before the consumer pulls');
  assert.deepEqual([...new Uint8Array(await res.arrayBuffer())], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  const [begin] = bridge.callsOf('desktop_attachment_begin');
  assert.equal(begin.storageKey, 'things/u/a.png');
  assert.equal(begin.generation, 3);
  assert.equal(bridge.callsOf('desktop_attachment_cancel').length, 0);
});

test('a download asks for its chunks as byte views and streams them as they come, or as arrays of numbers', async () => {
  const big = new Uint8Array(262144).map((_, i) => (i * 31) % 256);
  const { bridge, fetch } = downloads([
    { bytes: big, done: false },
    { bytes: [7, 8], done: false },
    { bytes: new Uint8Array([9]), done: true },
  ]);
  const res = await fetch('/api/attachments/view?key=k');
  const got = new Uint8Array(await res.arrayBuffer());
  assert.equal(got.length, 262144 + 3);
  assert.deepEqual(got.subarray(0, 262144), big);
  assert.deepEqual([...got.subarray(262144)], [7, 8, 9]);
  assert.deepEqual(bridge.optionsOf('desktop_attachment_read'), [{ byteViews: true }, { byteViews: true }, { byteViews: true }]);

  const over = downloads([{ bytes: new Uint8Array(262145), done: false }]);
  const refused = await over.fetch('/api/attachments/view?key=k');
  await assert.rejects(refused.arrayBuffer(), { message: 'DESKTOP_ATTACHMENT_CHUNK_INVALID' });
});

test('downloads that fail send exactly one cancel', async () => {
  const cases = [
    ['empty chunk not last', [{ bytes: [], done: false }], undefined, 'DESKTOP_ATTACHMENT_EMPTY_CHUNK'],
    ['chunk over 256 KiB', [{ bytes: new Array(262145).fill(0), done: false }], undefined, 'DESKTOP_ATTACHMENT_CHUNK_INVALID'],
    ['byte out of range', [{ bytes: [256], done: true }], undefined, 'DESKTOP_ATTACHMENT_CHUNK_INVALID'],
    ['over the expected size', [{ bytes: [1, 2, 3], done: false }], { contentType: 'a/b', expectedSize: 2 }, 'DESKTOP_ATTACHMENT_SIZE_MISMATCH'],
    ['short of the expected size', [{ bytes: [1], done: true }], { contentType: 'a/b', expectedSize: 2 }, 'DESKTOP_ATTACHMENT_SIZE_MISMATCH'],
    ['native read failure', [() => Promise.reject('DESKTOP_ATTACHMENT_READ_FAILED')], undefined, 'DESKTOP_ATTACHMENT_READ_FAILED'],
  ];
  for (const [what, reads, begin, message] of cases) {
    const { bridge, fetch } = downloads(reads, begin);
    const res = await fetch('/api/attachments/view?key=k');
    await assert.rejects(res.arrayBuffer(), { message }, what);
    await flush();
    assert.deepEqual(bridge.callsOf('desktop_attachment_cancel'), [{ generation: 3, downloadId: bridge.callsOf('desktop_attachment_begin')[0].downloadId }], what);
  }
  const badStarts = [
    { contentType: 1, expectedSize: null },
    { contentType: 'a', expectedSize: -1 },
    { contentType: 'a', expectedSize: 2 ** 30 + 1 },
    // Not header text: a line break, a NUL, a character outside Latin-1.
    { contentType: 'text/plain\r\nx-evil: 1', expectedSize: null },
    { contentType: 'text/plain\0', expectedSize: null },
    { contentType: 'text/plain; name=报告', expectedSize: null },
  ];
  for (const begin of badStarts) {
    const { bridge, fetch } = downloads([], begin);
    await assert.rejects(fetch('/api/attachments/view?key=k'), { message: 'DESKTOP_ATTACHMENT_METADATA_INVALID' });
    await flush();
    assert.equal(bridge.callsOf('desktop_attachment_cancel').length, 1);
  }
  // A rejected session answer marks the session.
  const rejected = downloads([() => Promise.reject('DESKTOP_REMOTE_AUTH_REJECTED')]);
  await assert.rejects((await rejected.fetch('/api/attachments/view?key=k')).arrayBuffer());
  assert.equal(rejected.state.getSnapshot().remoteAuth, 'rejected');
  // Without a verified session nothing starts.
  const unverified = downloads([]);
  unverified.state.setRemoteAuth('unavailable');
  await assert.rejects(unverified.fetch('/api/attachments/view?key=k'), { message: 'DESKTOP_REMOTE_AUTH_REQUIRED' });
  assert.equal(unverified.bridge.calls.length, 0);
});

test('cancelling the body or losing the session during a read ends the download once', async () => {
  let release;
  const { bridge, fetch } = downloads([() => new Promise((resolve) => (release = resolve)), () => new Promise(() => {})]);
  const res = await fetch('/api/attachments/view?key=k');
  const reader = res.body.getReader();
  const pending = reader.read();
  await until(() => release, 'first read');
  await reader.cancel();
  release({ bytes: [1], done: false });
  await pending.catch(() => {});
  await flush();
  assert.equal(bridge.callsOf('desktop_attachment_cancel').length, 1);

  const second = downloads([() => new Promise(() => {})]);
  const body = (await second.fetch('/api/attachments/view?key=k')).arrayBuffer();
  await until(() => second.bridge.callsOf('desktop_attachment_read').length === 1, 'read');
  second.state.setRemoteAuth('unavailable');
  await assert.rejects(body, { message: 'DESKTOP_REMOTE_AUTH_REQUIRED' });
  await flush();
  assert.equal(second.bridge.callsOf('desktop_attachment_cancel').length, 1);
});

function uploads(finish = (args) => `things/${OWNER}/${args.uploadId}`) {
  const bridge = new FakeBridge()
    .on('desktop_attachment_upload_begin', () => null)
    .on('desktop_attachment_upload_write', () => null)
    .on('desktop_attachment_upload_finish', finish)
    .on('desktop_attachment_upload_cancel', () => null);
  return { bridge, state: verifiedState() };
}

// Chunks of 4 bytes from windows of 16: every size around the chunk's and the window's bounds.
test('the slice reader: chunks cut from windows read one ahead, the bytes as they are', async () => {
  for (const size of [0, 1, 3, 4, 5, 15, 16, 17, 50]) {
    const source = Uint8Array.from({ length: size }, (_, i) => (i * 37 + 1) & 0xff);
    const reads = [];
    const chunkAt = sliceReader(
      async (start, end) => {
        reads.push([start, end]);
        return source.slice(start, end);
      },
      size,
      4,
      16,
    );
    const got = [];
    for (let offset = 0; offset < Math.max(1, size); offset += 4) {
      const chunk = await chunkAt(offset);
      got.push(...chunk);
      assert.equal(chunk.length, Math.min(4, size - offset), `the chunk at ${offset} of ${size}`);
      // Read so far: this chunk's window and at most the one after it.
      const window = Math.floor(offset / 16);
      assert.ok(reads.length <= window + 2, `reads ahead at ${offset} of ${size}: ${JSON.stringify(reads)}`);
    }
    assert.deepEqual(got, [...source], `the bytes of ${size}`);
    const windows = Array.from({ length: Math.max(1, Math.ceil(size / 16)) }, (_, w) => [w * 16, Math.min(size, w * 16 + 16)]);
    assert.deepEqual(reads, windows, `one read a window for ${size}`);
  }
});

test('uploads: chunks, empty files, the owner check of the key, and refusals', async () => {
  const { bridge, state } = uploads();
  const bytes = new Uint8Array(262144 + 10).map((_, i) => i % 256);
  const file = new File([bytes], '', { type: '' });
  const key = await uploadDesktopAttachment({ thingId: 't', attachmentId: 'att', file }, bridge.invoke, state, { randomUUID });
  assert.match(key, new RegExp(`^things/${OWNER}/`));
  const [begin] = bridge.callsOf('desktop_attachment_upload_begin');
  assert.deepEqual(begin.metadata, { thingId: 't', attachmentId: 'att', fileName: 'att', contentType: 'application/octet-stream', size: 262154 });
  assert.deepEqual(
    bridge.callsOf('desktop_attachment_upload_write').map((w) => [w.offset, w.bytes.length]),
    [
      [0, 262144],
      [262144, 10],
    ],
  );

  const empty = uploads();
  await uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: new File([], 'e.txt', { type: 'text/plain' }) }, empty.bridge.invoke, empty.state, { randomUUID });
  assert.deepEqual(empty.bridge.calls.map((c) => c.cmd), ['desktop_attachment_upload_begin', 'desktop_attachment_upload_finish']);

  const foreign = uploads(() => 'things/someone-else/x');
  await assert.rejects(uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: new File(['x'], 'x') }, foreign.bridge.invoke, foreign.state), {
    message: 'DESKTOP_UPLOAD_RESPONSE_INVALID',
  });
  await flush();
  assert.equal(foreign.bridge.callsOf('desktop_attachment_upload_cancel').length, 1);

  const quota = uploads(() => {
    throw JSON.stringify({ message: 'ATTACHMENT_QUOTA_EXCEEDED', data: { limit: 10 } });
  });
  await assert.rejects(uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: new File(['x'], 'x') }, quota.bridge.invoke, quota.state), (e) => {
    assert.equal(e.message, 'ATTACHMENT_QUOTA_EXCEEDED');
    assert.deepEqual(e.data, { limit: 10 });
    return true;
  });

  const invalid = uploads();
  await assert.rejects(
    uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: { name: 'x', type: '', size: 2 ** 30 + 1 } }, invalid.bridge.invoke, invalid.state),
    { message: 'DESKTOP_UPLOAD_METADATA_INVALID' },
  );
  assert.equal(invalid.bridge.calls.length, 0);

  // The job's own check runs before each step; a refused session is marked.
  const stale = uploads();
  let pending = true;
  const job = { thingId: 't', attachmentId: 'a', file: new File(['x'], 'x'), assertCanContinue: () => {
    if (!pending) throw new Error('ATTACHMENT_OWNER_CHANGED');
  } };
  stale.bridge.on('desktop_attachment_upload_begin', () => {
    pending = false;
    return null;
  });
  await assert.rejects(uploadDesktopAttachment(job, stale.bridge.invoke, stale.state), { message: 'ATTACHMENT_OWNER_CHANGED' });
  const rejected = uploads(() => {
    throw 'DESKTOP_REMOTE_AUTH_REJECTED';
  });
  await assert.rejects(uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: new File(['x'], 'x') }, rejected.bridge.invoke, rejected.state));
  assert.equal(rejected.state.getSnapshot().remoteAuth, 'rejected');
});

test('a session change during an upload call cancels it at once', async () => {
  const { bridge, state } = uploads();
  bridge.on('desktop_attachment_upload_write', () => new Promise(() => {}));
  const upload = uploadDesktopAttachment({ thingId: 't', attachmentId: 'a', file: new File(['abc'], 'a') }, bridge.invoke, state);
  await until(() => bridge.callsOf('desktop_attachment_upload_write').length === 1, 'write');
  state.setRemoteAuth('unavailable');
  await assert.rejects(upload, { message: 'DESKTOP_REMOTE_AUTH_REQUIRED' });
  await flush();
  assert.equal(bridge.callsOf('desktop_attachment_upload_cancel').length, 1);
});

test('local files: chunks, the owner guard, and cleanup of a held id', async () => {
  const bridge = new FakeBridge()
    .on('desktop_local_attachment_begin', () => ({ id: 'f'.repeat(32) }))
    .on('desktop_local_attachment_write', () => null)
    .on('desktop_local_attachment_finish', () => null)
    .on('desktop_local_attachment_cancel', () => null);
  const runtime = { state: verifiedState(), invoke: bridge.invoke };
  assert.equal(await writeDesktopLocalAttachment(new Blob(['x']), 'a.txt', true, undefined, null), false);
  const blob = new Blob([new Uint8Array(262144 * 2 + 1)]);
  // A runtime that is not the installed one has changed.
  await assert.rejects(writeDesktopLocalAttachment(blob, 'a.bin', true, () => true, runtime), (e) => e.reason === 'changed');
  assert.equal(bridge.calls.length, 0);

  // With the runtime installed (the registry is what the guard consults).
  const { setInstalledRuntime, clearInstalledRuntime } = await import('../../web/src/desktop-runtime/registry.js');
  setInstalledRuntime(runtime);
  try {
    assert.equal(await writeDesktopLocalAttachment(blob, 'a.bin', false, () => true, runtime), true);
    assert.deepEqual(bridge.callsOf('desktop_local_attachment_begin').at(-1), { generation: 3, name: 'a.bin', size: 524289, download: false });
    assert.deepEqual(bridge.callsOf('desktop_local_attachment_write').map((w) => [w.offset, w.bytes.length]).slice(-3), [
      [0, 262144],
      [262144, 262144],
      [524288, 1],
    ]);
    let current = true;
    bridge.on('desktop_local_attachment_write', () => {
      current = false;
      return null;
    });
    await assert.rejects(writeDesktopLocalAttachment(blob, 'a.bin', true, () => current, runtime), (e) => e.reason === 'changed');
    await flush();
    assert.equal(bridge.callsOf('desktop_local_attachment_cancel').length, 1, 'the held id is released');
  } finally {
    clearInstalledRuntime(runtime);
  }
});
