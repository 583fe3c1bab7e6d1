// The transfer guard of downloads and uploads: a transfer belongs to the runtime as it was
// when the transfer started, and goes on only while the session is verified.
export function transferGuard(state, start, { apiOrigin = false } = {}) {
  return function guard() {
    const s = state.getSnapshot();
    if (
      s.appOffline ||
      s.disposed ||
      s.ownerId !== start.ownerId ||
      s.generation !== start.generation ||
      (apiOrigin && s.apiOrigin !== start.apiOrigin) ||
      s.remoteAuth !== 'verified'
    ) {
      throw new Error('DESKTOP_REMOTE_AUTH_REQUIRED');
    }
  };
}
