// What a page of the web application knows about the desktop application around it: whether
// the page bridge is there, how to call a native command through it, how to listen to native
// events, and how to tell "this build lacks the command" from every other failure.

export const LOCAL_BUNDLE_ORIGIN = 'tamblor://localhost';
const LOCAL_BUNDLE_PROTOCOL = 'tamblor:';
const LOCAL_BUNDLE_HOST = 'localhost';

// The page bridge global that the desktop framework defines in every one of its web views.
export function pageBridge(win = globalThis) {
  const internals = win?.__TAMBLOR_INTERNALS__;
  return internals && typeof internals.invoke === 'function' ? internals : null;
}

export function isDesktop(win = globalThis) {
  return pageBridge(win) !== null;
}

// The command's answer through the page bridge, or null outside the desktop application.
export async function invokeIfDesktop(command, args, win = globalThis) {
  const bridge = pageBridge(win);
  if (!bridge) return null;
  return bridge.invoke(command, args ?? {});
}

// True for a URL (text or URL object) with the scheme and host of the local bundle, without
// port or credentials.
export function isLocalBundleUrl(url) {
  let parsed;
  try {
    parsed = url instanceof URL ? url : new URL(String(url));
  } catch {
    return false;
  }
  return (
    parsed.protocol === LOCAL_BUNDLE_PROTOCOL &&
    parsed.hostname === LOCAL_BUNDLE_HOST &&
    parsed.port === '' &&
    parsed.username === '' &&
    parsed.password === ''
  );
}

export function isLocalBundlePage(win = globalThis) {
  const href = win?.location?.href;
  return typeof href === 'string' && isLocalBundleUrl(href);
}

// The error texts by which the running application says that it lacks a command: the
// framework's own "Command <name> not found" for a name it does not know, and the dispatcher's
// "DESKTOP_NOT_BUILT: <subsystem>" for a command whose subsystem is not wired yet. Anchored,
// so that a message which merely mentions a missing thing is not mistaken for either.
const COMMAND_NOT_FOUND = /^Command [^\s]+ not found$/;
const NOT_BUILT = /^DESKTOP_NOT_BUILT: /;

export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return '';
}

export function isUnknownCommandError(error) {
  const text = errorText(error);
  return COMMAND_NOT_FOUND.test(text) || NOT_BUILT.test(text);
}

// A native error string as an Error whose message is the string; other errors unchanged.
export function asError(error, fallback = 'UNKNOWN') {
  if (error instanceof Error) return error;
  if (typeof error === 'string') return new Error(error);
  if (error && typeof error.message === 'string') return Object.assign(new Error(error.message), { cause: error });
  return new Error(fallback);
}

// Listens to a native event through the page bridge; resolves with a function that stops
// listening. `isCurrent` lets a caller that went away meanwhile have the listener removed as
// soon as its registration completes.
export async function listenDesktop(bridge, event, handler, { target, isCurrent } = {}) {
  const options = target === undefined ? undefined : { target };
  const stop = await bridge.listen(event, handler, options);
  let stopped = false;
  const unlisten = () => {
    if (stopped) return;
    stopped = true;
    Promise.resolve()
      .then(() => stop())
      .catch(() => {});
  };
  if (isCurrent && !isCurrent()) {
    unlisten();
  }
  return unlisten;
}

// Sends a page-to-page event through the framework's event plug-in.
export function emitDesktop(invoke, event, payload) {
  return invoke('plugin:event|emit', { event, payload });
}

// Hides the calling window through the window plug-in.
export function hideWindow(invoke) {
  return invoke('plugin:window|hide', {});
}

export function randomId(cryptoImpl = globalThis.crypto) {
  if (cryptoImpl && typeof cryptoImpl.randomUUID === 'function') return cryptoImpl.randomUUID();
  return null;
}
