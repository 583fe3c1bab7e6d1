// Attachment download through the native transfer: the desktop fetch turns an attachment view
// request into a response whose body is read chunk by chunk with `desktop_attachment_read`,
// one read per pull of the consumer.
import { abortError } from './abort.js';
import { transferGuard } from './guard.js';

export const CHUNK_BYTES = 262144;
export const MAX_ATTACHMENT_BYTES = 1073741824;

const isByte = (b) => Number.isInteger(b) && b >= 0 && b <= 255;

// A chunk's bytes come as a Uint8Array from a bridge that gives byte views (the read asks
// for them), else as the array of numbers the command promises.
const isBytesView = (b) => b instanceof Uint8Array || Object.prototype.toString.call(b) === '[object Uint8Array]';

function validChunk(answer) {
  if (answer === null || typeof answer !== 'object' || typeof answer.done !== 'boolean') return false;
  const { bytes } = answer;
  if (isBytesView(bytes)) return bytes.length <= CHUNK_BYTES;
  return Array.isArray(bytes) && bytes.length <= CHUNK_BYTES && bytes.every(isByte);
}

// A header value the response can carry: Latin-1 text without NUL, CR or LF.
const HEADER_TEXT = /^[^\0\r\n\u0100-\uffff]*$/;

function validStart(answer) {
  if (answer === null || typeof answer !== 'object' || typeof answer.contentType !== 'string') return false;
  if (!HEADER_TEXT.test(answer.contentType)) return false;
  const size = answer.expectedSize;
  return size === null || (Number.isSafeInteger(size) && size >= 0 && size <= MAX_ATTACHMENT_BYTES);
}

const codeOf = (error) => (typeof error === 'string' ? error : error?.message);
const asError = (error) => (error instanceof Error || error instanceof DOMException ? error : new Error(String(error)));

export async function startDesktopDownload({ storageKey, signal, state, invoke, config, randomUUID }) {
  const start = state.getSnapshot();
  const guard = transferGuard(state, start, { apiOrigin: false });
  if (signal?.aborted) throw abortError();
  guard();
  const downloadId = (randomUUID ?? (() => globalThis.crypto.randomUUID()))();
  const generation = config.generation;

  let ended = false;
  let endError = null;
  let rejectEnded;
  const endedP = new Promise((_, reject) => (rejectEnded = reject));
  endedP.catch(() => {});
  let controller = null;
  let unsubscribe = () => {};
  const onAbort = () => end(abortError());

  function cleanup() {
    unsubscribe();
    signal?.removeEventListener('abort', onAbort);
  }

  // Every way a download can end short of its last chunk ends it here, once.
  function end(error) {
    if (ended) return;
    ended = true;
    endError = asError(error);
    cleanup();
    if (codeOf(error) === 'DESKTOP_REMOTE_AUTH_REJECTED') state.setRemoteAuth('rejected');
    Promise.resolve()
      .then(() => invoke('desktop_attachment_cancel', { generation, downloadId }))
      .catch(() => {});
    rejectEnded(endError);
    if (controller) {
      try {
        controller.error(endError);
      } catch {
        // already closed or errored
      }
    }
  }

  async function call(cmd, args, options) {
    if (ended) throw endError;
    try {
      return await Promise.race([Promise.resolve().then(() => (options ? invoke(cmd, args, options) : invoke(cmd, args))), endedP]);
    } catch (error) {
      end(error);
      throw endError;
    }
  }

  function check() {
    if (ended) throw endError;
    try {
      guard();
    } catch (error) {
      end(error);
      throw endError;
    }
  }

  signal?.addEventListener('abort', onAbort, { once: true });
  unsubscribe = state.subscribe(() => {
    try {
      guard();
    } catch (error) {
      end(error);
    }
  });

  const begun = await call('desktop_attachment_begin', { generation, downloadId, storageKey });
  check();
  if (!validStart(begun)) {
    end(new Error('DESKTOP_ATTACHMENT_METADATA_INVALID'));
    throw endError;
  }
  const expected = begun.expectedSize;
  let total = 0;

  const body = new ReadableStream(
    {
      start(c) {
        controller = c;
      },
      async pull(c) {
        try {
          check();
          const chunk = await call('desktop_attachment_read', { generation, downloadId }, { byteViews: true });
          check();
          if (!validChunk(chunk)) throw new Error('DESKTOP_ATTACHMENT_CHUNK_INVALID');
          total += chunk.bytes.length;
          if (total > MAX_ATTACHMENT_BYTES || (expected !== null && total > expected)) {
            throw new Error('DESKTOP_ATTACHMENT_SIZE_MISMATCH');
          }
          // A view the bridge made for this answer alone is handed on as it is.
          if (chunk.bytes.length > 0) c.enqueue(isBytesView(chunk.bytes) ? chunk.bytes : Uint8Array.from(chunk.bytes));
          if (chunk.done) {
            if (expected !== null && total !== expected) throw new Error('DESKTOP_ATTACHMENT_SIZE_MISMATCH');
            ended = true;
            cleanup();
            c.close();
            return;
          }
          if (chunk.bytes.length === 0) throw new Error('DESKTOP_ATTACHMENT_EMPTY_CHUNK');
        } catch (error) {
          end(error);
          throw endError;
        }
      },
      cancel() {
        end(abortError());
      },
    },
    { highWaterMark: 0 },
  );
  try {
    return new Response(body, { status: 200, headers: [['content-type', begun.contentType]] });
  } catch {
    end(new Error('DESKTOP_ATTACHMENT_METADATA_INVALID'));
    throw endError;
  }
}
