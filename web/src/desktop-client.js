// The auth client's options in the local bundle. The auth client talks to the service only
// through the desktop fetch that installDesktopRuntime registered; its configured base URL is
// a sentinel host under the reserved .invalid domain, so that a request the client builds
// against its base URL is refused instead of leaving the page.
import { isLocalBundlePage } from './desktop-host.js';

export const AUTH_SENTINEL_BASE_URL = 'https://auth.tamblor.invalid';
export const AUTH_BASE_PATH = '/api/auth';
const SENTINEL_HOST = new URL(AUTH_SENTINEL_BASE_URL).host;

let admittedTransport = null;
let sessionStore = null;

export function registerDesktopAuthTransport(fetchFn) {
  admittedTransport = fetchFn;
}

export function unregisterDesktopAuthTransport(fetchFn) {
  if (admittedTransport === fetchFn) admittedTransport = null;
}

// The session store of the web application (anything with `refetch()`), which the session
// recovery and the login-completion listener ask to fetch the session again.
export function setDesktopSessionStore(store) {
  sessionStore = store;
  return () => {
    if (sessionStore === store) sessionStore = null;
  };
}

export function getDesktopSessionStore() {
  return sessionStore;
}

function requestUrl(input) {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  if (input && typeof input.url === 'string') return input.url;
  return String(input);
}

// The fetch handed to the auth client. Outside the local bundle it is the page's own fetch.
export function createAuthClientOptions(win = globalThis) {
  if (!isLocalBundlePage(win)) {
    return { baseURL: undefined, basePath: AUTH_BASE_PATH, fetch: (input, init) => win.fetch(input, init) };
  }
  const authFetch = async (input, init) => {
    const current = win.fetch;
    if (!admittedTransport || current !== admittedTransport) throw new Error('DESKTOP_AUTH_TRANSPORT_UNAVAILABLE');
    let host = null;
    try {
      host = new URL(requestUrl(input), 'tamblor://localhost').host;
    } catch {
      host = null;
    }
    if (host === SENTINEL_HOST) throw new Error('DESKTOP_AUTH_SENTINEL_DENIED');
    return current(input, init);
  };
  return { baseURL: AUTH_SENTINEL_BASE_URL, basePath: AUTH_BASE_PATH, fetch: authFetch };
}
