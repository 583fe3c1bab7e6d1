// Local files: bytes the page holds are handed to the native side, which saves them into the
// Downloads folder (download true) or opens them with the default application.
import { CHUNK_BYTES } from './desktop-runtime/attachment-download.js';
import { sliceReader } from './slices.js';
import { getInstalledRuntime } from './desktop-runtime/registry.js';

export function changedError() {
  return Object.assign(new Error('DESKTOP_LOCAL_FILE_CHANGED'), { reason: 'changed' });
}

// Answers false without a runtime (the caller then uses a browser download), true once the
// native side took the file. `isCurrent` is the caller's own check that the file still
// belongs to what the user is looking at.
export async function writeDesktopLocalAttachment(blob, name, download, isCurrent = () => true, runtime = getInstalledRuntime()) {
  if (!runtime) return false;
  const { state, invoke } = runtime;
  const start = state.getSnapshot();
  const { generation } = start;
  const guard = () => {
    const s = state.getSnapshot();
    if (
      s.disposed ||
      s.remoteAuth === 'signed-out' ||
      s.ownerId !== start.ownerId ||
      s.generation !== start.generation ||
      getInstalledRuntime() !== runtime
    ) {
      throw changedError();
    }
    if (isCurrent() === false) throw changedError();
  };
  let id = null;
  try {
    guard();
    const begun = await invoke('desktop_local_attachment_begin', { generation, name, size: blob.size, download: download === true });
    if (!begun || typeof begun.id !== 'string') throw new Error('DESKTOP_LOCAL_FILE_RESPONSE_INVALID');
    id = begun.id;
    guard();
    // Read in windows of chunks, the next while this one's are written (slices.js).
    const chunkAt = sliceReader(async (from, to) => new Uint8Array(await blob.slice(from, to).arrayBuffer()), blob.size, CHUNK_BYTES);
    for (let offset = 0; offset < blob.size; offset += CHUNK_BYTES) {
      const bytes = await chunkAt(offset);
      guard();
      await invoke('desktop_local_attachment_write', { generation, id, offset, bytes });
      guard();
    }
    guard();
    await invoke('desktop_local_attachment_finish', { generation, id });
    id = null;
    return true;
  } finally {
    if (id !== null) {
      const held = id;
      Promise.resolve()
        .then(() => invoke('desktop_local_attachment_cancel', { generation, id: held }))
        .catch(() => console.error('[desktop-local-file] cleanup deferred to native revocation'));
    }
  }
}
