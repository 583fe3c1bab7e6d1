// Attachment upload through the native transfer: the file goes chunk by chunk to
// `desktop_attachment_upload_write`, and the finish answers the storage key.
import { CHUNK_BYTES, MAX_ATTACHMENT_BYTES } from './attachment-download.js';
import { sliceReader } from '../slices.js';
import { transferGuard } from './guard.js';

// The native begin and finish report quota and size refusals as a JSON text with `message`
// and `data`; everything else is an error string.
export function normaliseUploadError(error) {
  if (error instanceof Error) return error;
  if (typeof error === 'string') {
    try {
      const parsed = JSON.parse(error);
      if (parsed && typeof parsed === 'object' && typeof parsed.message === 'string') {
        return Object.assign(new Error(parsed.message), { data: parsed.data });
      }
    } catch {
      // not JSON: the text is the message
    }
    return new Error(error);
  }
  return new Error('DESKTOP_UPLOAD_FAILED');
}

async function readSlice(file, start, end) {
  if (typeof file.slice === 'function' && typeof file.arrayBuffer === 'function') {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }
  return Uint8Array.from(file.bytes.subarray(start, end));
}

// job: {thingId, attachmentId, file: a File or {name, type, size, bytes}, assertCanContinue?}
export async function uploadDesktopAttachment(job, invoke, state, options = {}) {
  const start = state.getSnapshot();
  const randomUUID = options.randomUUID ?? (() => globalThis.crypto.randomUUID());
  const uploadId = randomUUID();
  const { generation, ownerId } = start;
  const transfer = transferGuard(state, start, { apiOrigin: true });
  const guard = () => {
    job.assertCanContinue?.();
    transfer();
  };
  const { file } = job;
  const size = file?.size;
  if (!Number.isSafeInteger(size) || size < 0 || size > MAX_ATTACHMENT_BYTES) throw new Error('DESKTOP_UPLOAD_METADATA_INVALID');

  let stop;
  const stopped = new Promise((_, reject) => (stop = reject));
  stopped.catch(() => {});
  const unsubscribe = state.subscribe(() => {
    try {
      guard();
    } catch (error) {
      stop(error);
    }
  });
  const step = async (cmd, args) => {
    guard();
    const answer = await Promise.race([Promise.resolve().then(() => invoke(cmd, args)), stopped]);
    guard();
    return answer;
  };

  try {
    guard();
    await step('desktop_attachment_upload_begin', {
      generation,
      uploadId,
      metadata: {
        thingId: job.thingId,
        attachmentId: job.attachmentId,
        fileName: file.name ? file.name : job.attachmentId,
        contentType: file.type ? file.type : 'application/octet-stream',
        size,
      },
    });
    // The file is read in windows of chunks, the next window while the chunks of this one are
    // written, so that the engine's read of a slice (some milliseconds) does not add to every
    // chunk's round trip.
    const chunkAt = sliceReader((from, to) => readSlice(file, from, to), size, CHUNK_BYTES);
    for (let offset = 0; offset < size; offset += CHUNK_BYTES) {
      guard();
      const bytes = await Promise.race([chunkAt(offset), stopped]);
      guard();
      await step('desktop_attachment_upload_write', { generation, uploadId, offset, bytes });
    }
    const key = await step('desktop_attachment_upload_finish', { generation, uploadId });
    if (typeof key !== 'string' || !key.startsWith(`things/${ownerId}/`)) throw new Error('DESKTOP_UPLOAD_RESPONSE_INVALID');
    return key;
  } catch (raw) {
    const error = normaliseUploadError(raw);
    Promise.resolve()
      .then(() => invoke('desktop_attachment_upload_cancel', { generation, uploadId }))
      .catch(() => {});
    if (error.message === 'DESKTOP_REMOTE_AUTH_REJECTED') state.setRemoteAuth('rejected');
    throw error;
  } finally {
    unsubscribe();
  }
}
