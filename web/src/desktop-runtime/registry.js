// The runtime installed in this page, if any: its state and the invoke function its
// transports use. One page holds at most one.
let installed = null;

export function setInstalledRuntime(runtime) {
  installed = runtime;
}

export function clearInstalledRuntime(runtime) {
  if (installed === runtime) installed = null;
}

export function getInstalledRuntime() {
  return installed;
}

export function getDesktopRuntimeTransport() {
  return installed ? { state: installed.state, invoke: installed.invoke } : null;
}

export function getDesktopRuntimeState() {
  return installed ? installed.state : null;
}

export function isDesktopRuntimeInstalled() {
  return installed !== null;
}

export function isDesktopHostQualified(ownerId) {
  if (!installed) return false;
  const s = installed.state.getSnapshot();
  return !s.disposed && s.remoteAuth !== 'signed-out' && s.ownerId === ownerId;
}

export function getDesktopApiUrl(path) {
  if (!installed) return path;
  return new URL(path, installed.state.getSnapshot().apiOrigin).href;
}
