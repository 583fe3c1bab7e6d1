// The desktop fetch: the page's fetch while a runtime is installed. Requests for the service's
// API leave through `desktop_http_request`, which attaches the session cookies natively; every
// other request goes to the page's built-in fetch unchanged.
import { isLocalBundleUrl } from '../desktop-host.js';
import { abortError } from './abort.js';
import { startDesktopDownload } from './attachment-download.js';

export const MAX_REQUEST_BYTES = 32 * 1024 * 1024;
export const MAX_RESPONSE_BYTES = 64 * 1024 * 1024;

const ALLOWED_REQUEST_HEADERS = new Set([
  'accept',
  'accept-language',
  'content-type',
  'cache-control',
  'trpc-accept',
  'x-trpc-source',
  'x-request-id',
]);
const ALLOWED_RESPONSE_HEADERS = new Set(['content-type', 'cache-control', 'retry-after']);
const BILLING_PATHS = new Set(['/api/billing/membership', '/api/billing/catalog', '/api/billing/orders']);
const BILLING_ORDER_DETAIL = /^\/api\/billing\/orders\/[A-Za-z0-9_-]+\/detail$/;
const SESSION_PATH = '/api/auth/get-session';
const SIGN_OUT_PATH = '/api/auth/sign-out';
const ATTACHMENT_VIEW_PATH = '/api/attachments/view';

// Native answers that concern the session or the page's qualification rather than the one
// request: only these make an ordinary request put the session into doubt.
const SESSION_LEVEL_CODES = new Set([
  'DESKTOP_NOT_QUALIFIED',
  'DESKTOP_GENERATION_CHANGED',
  'DESKTOP_REMOTE_AUTH_REQUIRED',
  'DESKTOP_AUTH_CHANGED_DURING_REQUEST',
  'DESKTOP_ATTACHMENT_IDENTITY_CHANGED',
  'DESKTOP_CALLER_DENIED',
  'DESKTOP_STATE_UNAVAILABLE',
  'DESKTOP_COOKIE_READ_FAILED',
]);
// Failures that say the service could not be reached or gave no usable answer: the session
// could not be checked either, so it is in doubt too.
const UNREACHABLE_CODES = new Set([
  'DESKTOP_NETWORK_FAILED',
  'DESKTOP_HTTP_UNAVAILABLE',
  'DESKTOP_RESPONSE_READ_FAILED',
  'DESKTOP_RESPONSE_INVALID',
  'DESKTOP_RESPONSE_HEADER_DENIED',
]);

const fail = (code) => new Error(code);

function isBillingPath(path) {
  return BILLING_PATHS.has(path) || BILLING_ORDER_DETAIL.test(path);
}

function pathAllowed(path) {
  return (
    isBillingPath(path) ||
    path === '/api/trpc' ||
    path.startsWith('/api/trpc/') ||
    path === SESSION_PATH ||
    path === SIGN_OUT_PATH ||
    path === ATTACHMENT_VIEW_PATH
  );
}

function isRequestObject(input) {
  return typeof Request !== 'undefined' && input instanceof Request;
}

function inputUrl(input) {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  if (isRequestObject(input)) return input.url;
  return String(input);
}

// Header pairs in the order the caller gave them, names in lower case.
function headerPairs(headers) {
  if (headers === undefined || headers === null) return [];
  let entries;
  // A Headers object of any realm.
  if (typeof headers.entries === 'function' && typeof headers.get === 'function') entries = [...headers.entries()];
  else if (Array.isArray(headers)) entries = headers.map((pair) => [pair[0], pair[1]]);
  else if (typeof headers === 'object') entries = Object.entries(headers);
  else throw new TypeError('headers must be a Headers object, an array of pairs or a record');
  return entries.map(([name, value]) => [String(name).toLowerCase(), String(value)]);
}

function isStream(body) {
  return typeof ReadableStream !== 'undefined' && body instanceof ReadableStream;
}

// Resolves with `promise` unless the signal aborts first; `onAbort` runs once at the abort.
function raceAbort(promise, signal, onAbort) {
  if (!signal) return promise;
  return new Promise((resolve, reject) => {
    const abort = () => {
      onAbort?.();
      reject(abortError());
    };
    if (signal.aborted) {
      abort();
      return;
    }
    signal.addEventListener('abort', abort, { once: true });
    promise.then(
      (v) => {
        signal.removeEventListener('abort', abort);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener('abort', abort);
        reject(e);
      },
    );
  });
}

function validByteArray(value, max) {
  if (!Array.isArray(value) || value.length > max) return false;
  for (let i = 0; i < value.length; i++) {
    const b = value[i];
    if (!Number.isInteger(b) || b < 0 || b > 255) return false;
  }
  return true;
}

function requestPrefix(config, randomUUID) {
  const uuid = randomUUID?.();
  if (typeof uuid === 'string' && uuid) return uuid;
  return `${config.generation}-${Math.random().toString(36).slice(2)}`;
}

// options: randomUUID, onSessionSuspect (an ordinary request was refused with 401/403: the
// session is checked again), download (the attachment route; defaults to the native download).
export function createDesktopFetch(config, invoke, builtinFetch, state, options = {}) {
  const { apiOrigin, generation, ownerId } = config;
  const randomUUID = options.randomUUID ?? (() => globalThis.crypto?.randomUUID?.());
  const download = options.download ?? startDesktopDownload;
  const prefix = requestPrefix(config, randomUUID);
  let counter = 0;
  let highestVerified = 0;

  function assertLive() {
    const s = state.getSnapshot();
    if (s.disposed) throw fail('DESKTOP_RUNTIME_DISPOSED');
    if (s.appOffline) throw fail('DESKTOP_APP_OFFLINE');
  }

  return async function desktopFetch(input, init = {}) {
    init = init ?? {};
    const text = inputUrl(input);
    if (text.includes('\\')) throw fail('DESKTOP_PATH_DENIED');
    let target;
    try {
      target = new URL(text, apiOrigin);
    } catch {
      return builtinFetch(input, init);
    }
    if (isLocalBundleUrl(target)) target = new URL(target.pathname + target.search + target.hash, apiOrigin);
    if (target.origin !== apiOrigin || !target.pathname.startsWith('/api/')) return builtinFetch(input, init);
    if (target.username !== '' || target.password !== '' || target.href.includes('#')) throw fail('DESKTOP_PATH_DENIED');

    assertLive();
    const path = target.pathname;
    if (!pathAllowed(path)) throw fail('DESKTOP_PATH_DENIED');

    const source = isRequestObject(input) ? input : null;
    if (isStream(init.body)) throw fail('DESKTOP_STREAMING_UPLOAD_UNSUPPORTED');
    const signal = init.signal ?? source?.signal ?? null;
    if (signal?.aborted) throw abortError();
    const method = String(init.method ?? source?.method ?? 'GET').toUpperCase();
    if (isBillingPath(path) ? method !== 'GET' : !['GET', 'POST', 'HEAD'].includes(method)) {
      throw fail('DESKTOP_METHOD_DENIED');
    }
    const headers = init.headers !== undefined ? headerPairs(init.headers) : headerPairs(source?.headers);
    for (const [name] of headers) if (!ALLOWED_REQUEST_HEADERS.has(name)) throw fail('DESKTOP_FORBIDDEN_HEADER');

    const bodySource = init.body !== undefined ? init.body : source?.body ? source : null;
    if (path === ATTACHMENT_VIEW_PATH) {
      if (method !== 'GET' || (bodySource !== null && bodySource !== undefined)) throw fail('DESKTOP_METHOD_DENIED');
      const names = [...target.searchParams.keys()];
      const keys = target.searchParams.getAll('key');
      if (keys.length !== 1 || names.some((n) => n !== 'key' && n !== 'download')) {
        throw fail('DESKTOP_ATTACHMENT_KEY_DENIED');
      }
      return download({ storageKey: keys[0], signal, state, invoke, config, randomUUID });
    }

    let body = null;
    if (bodySource !== null && bodySource !== undefined) {
      // The platform's own body rules (strings, blobs, form data, buffers) and its content type.
      const carrier = bodySource === source ? source.clone() : new Request(target.href, { method: 'POST', body: bodySource });
      const bytes = new Uint8Array(await raceAbort(carrier.arrayBuffer(), signal));
      if (bytes.byteLength > MAX_REQUEST_BYTES) throw fail('DESKTOP_REQUEST_TOO_LARGE');
      const type = carrier.headers.get('content-type');
      if (type !== null && !headers.some(([name]) => name === 'content-type')) headers.push(['content-type', type]);
      body = bytes;
    }
    if (signal?.aborted) throw abortError();

    const n = ++counter;
    const requestId = `${prefix}:${n}`;
    let cancelled = false;
    const cancel = () => {
      cancelled = true;
      Promise.resolve()
        .then(() => invoke('desktop_http_cancel', { requestId, generation }))
        .catch(() => {});
    };

    try {
      const answer = await raceAbort(
        Promise.resolve().then(() =>
          invoke('desktop_http_request', {
            request: { requestId, generation, path: target.pathname + target.search, method, headers, body },
          }),
        ),
        signal,
        cancel,
      );
      assertLive();
      const status = answer?.status;
      if (!Number.isInteger(status) || status < 200 || status > 599 || !validByteArray(answer.body, MAX_RESPONSE_BYTES)) {
        throw fail('DESKTOP_RESPONSE_INVALID');
      }
      const answerHeaders = Array.isArray(answer.headers) ? answer.headers : [];
      if (answer.headers !== undefined && !Array.isArray(answer.headers)) throw fail('DESKTOP_RESPONSE_INVALID');
      for (const pair of answerHeaders) {
        if (!Array.isArray(pair) || typeof pair[0] !== 'string' || typeof pair[1] !== 'string') {
          throw fail('DESKTOP_RESPONSE_INVALID');
        }
        if (!ALLOWED_RESPONSE_HEADERS.has(pair[0].toLowerCase())) throw fail('DESKTOP_RESPONSE_HEADER_DENIED');
      }
      const bytes = Uint8Array.from(answer.body);
      const noBody = status === 204 || status === 205 || status === 304 || method === 'HEAD';

      if (path === SESSION_PATH) {
        if (status === 401 || status === 403) state.setRemoteAuth('rejected');
        else if (status >= 200 && status < 300) {
          let session;
          try {
            session = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
          } catch {
            throw fail('DESKTOP_RESPONSE_INVALID');
          }
          // Only the owner's id itself verifies; any other value, whatever its type, names
          // someone else. An answer without a user id (or with null for it) has no session.
          const userId = session?.user?.id;
          if (userId === ownerId) {
            state.setRemoteAuth('verified');
            highestVerified = Math.max(highestVerified, n);
          } else if (userId === undefined || userId === null) {
            state.setRemoteAuth('rejected');
          } else {
            state.setRemoteAuth('rejected');
            throw fail('DESKTOP_OWNER_MISMATCH');
          }
        }
      } else if (status === 401 || status === 403) {
        // One refused call is not proof that the session is gone: the session check decides.
        options.onSessionSuspect?.();
      } else if (path === SIGN_OUT_PATH && status >= 200 && status < 300) {
        state.setRemoteAuth('signed-out');
      }
      assertLive();
      return new Response(noBody ? null : bytes, { status, headers: answerHeaders });
    } catch (error) {
      if (!cancelled) {
        const known = typeof error === 'string' || error instanceof Error || error instanceof DOMException;
        const code = typeof error === 'string' ? error : known ? error.message : 'DESKTOP_NETWORK_FAILED';
        if (code === 'DESKTOP_OWNER_MISMATCH' || code === 'DESKTOP_REMOTE_AUTH_REJECTED') state.setRemoteAuth('rejected');
        const s = state.getSnapshot();
        const doubt = path === SESSION_PATH || SESSION_LEVEL_CODES.has(code) || UNREACHABLE_CODES.has(code);
        if (doubt && !s.disposed && s.remoteAuth !== 'rejected' && !(s.remoteAuth === 'verified' && n < highestVerified)) {
          state.setRemoteAuth('unavailable');
        }
      }
      if (cancelled) throw abortError();
      if (error instanceof Error || error instanceof DOMException) throw error;
      if (typeof error === 'string') throw new Error(error);
      throw fail('DESKTOP_NETWORK_FAILED');
    }
  };
}
