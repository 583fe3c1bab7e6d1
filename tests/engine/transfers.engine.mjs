// The main page's transports in the real engine, against the HTTPS test service: the page's
// own fetch (the desktop fetch its start-up installed) for a bridged request and a download
// of a few MiB, an upload of a few MiB through the upload module, and one sync stream event
// through the event source; the bytes are checked by SHA-256 on the far side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Service, injectModules, mainPageLaunch } from './harness.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const UPLOAD_SIZE = 2 * 1024 * 1024 + 17;
// The transfers go through the page bridge in chunks: on a loaded machine that takes a while.
const TRANSFER_MS = 120000;
const uploadBytes = () => new Uint8Array(UPLOAD_SIZE).map((_, i) => (i * 7) % 251);

test('a bridged fetch, a download and an upload of a few MiB, and a sync event, from the main page', async () => {
  const service = await Service.start();
  let app = null;
  try {
    app = await mainPageLaunch(service);

    // The bridged fetch: the session check of the page's own fetch.
    const session = await app.eval('main', `const r = await fetch('/api/auth/get-session'); return { status: r.status, body: await r.json() };`);
    assert.equal(session.status, 200);
    assert.equal(session.body.user.id, service.info.owner);

    // The download: the attachment view streams the object through the bridge.
    const { key, size, sha256: digest } = service.info.object;
    const download = await app.eval(
      'main',
      `const r = await fetch('/api/attachments/view?key=' + encodeURIComponent(${JSON.stringify(key)}));
       const bytes = await r.arrayBuffer();
       const hash = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
       return { status: r.status, size: bytes.byteLength, hash };`,
      TRANSFER_MS,
    );
    assert.deepEqual(download, { status: 200, size, hash: digest });

    // The upload and the sync stream, with the runtime's owner and generation.
    const boot = await app.call('main', 'desktop_offline_bootstrap_v1');
    assert.equal(boot.ok, true);
    const config = { ownerId: boot.value.ownerId, generation: boot.value.generation, apiOrigin: boot.value.apiOrigin };
    await injectModules(app, 'main');
    const uploaded = await app.eval(
      'main',
      `const m = window.__tamblorEngineModules;
       const bridge = window.__TAMBLOR_INTERNALS__;
       const state = m.createDesktopRuntimeState(${JSON.stringify(config)});
       state.setRemoteAuth('verified');
       const bytes = new Uint8Array(${UPLOAD_SIZE}).map((_, i) => (i * 7) % 251);
       const file = new File([bytes], 'notes.bin', { type: 'application/octet-stream' });
       const invoke = (cmd, args) => bridge.invoke(cmd, args ?? {});
       return await m.uploadDesktopAttachment({ thingId: 'thing-2', attachmentId: 'attachment-2', file }, invoke, state);`,
      TRANSFER_MS,
    );
    assert.equal(uploaded, `things/${service.info.owner}/thing-2/attachment-2`);
    const stored = await service.stored(uploaded);
    const bytes = uploadBytes();
    assert.deepEqual(
      { size: stored.size, sha256: stored.sha256, complete: stored.complete },
      { size: bytes.byteLength, sha256: sha256(bytes), complete: true },
    );

    const heard = await app.eval(
      'main',
      `const m = window.__tamblorEngineModules;
       const bridge = window.__TAMBLOR_INTERNALS__;
       const state = m.createDesktopRuntimeState(${JSON.stringify(config)});
       state.setRemoteAuth('verified');
       const invoke = (cmd, args) => bridge.invoke(cmd, args ?? {});
       const source = m.createEventSource('/api/sync/events', { runtime: { state, invoke }, Channel: bridge.Channel });
       const heard = [];
       source.addEventListener('ping', (e) => heard.push('ping:' + e.data));
       const changed = await new Promise((resolve, reject) => {
         source.addEventListener('changed', (e) => resolve(e.data));
         setTimeout(() => reject(new Error('no changed event within 20 s')), 20000);
       });
       const delay = source.reconnectDelay;
       source.close();
       return { heard, changed, delay };`,
    );
    assert.deepEqual(heard, { heard: ['ping:{"degraded":false}'], changed: '{"at":1}', delay: 4000 });
    await app.close();
  } finally {
    app?.kill();
    await service.close();
  }
});
