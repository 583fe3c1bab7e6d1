// DesktopRuntimeState: the page's view of its runtime. The snapshot is immutable and replaced
// on every change; subscribers run after each change.

export const REMOTE_AUTH = Object.freeze(['unknown', 'verified', 'rejected', 'unavailable', 'signed-out']);

export function createDesktopRuntimeState(config) {
  let snapshot = Object.freeze({
    schemaVersion: config.schemaVersion,
    ownerId: config.ownerId,
    migrationState: config.migrationState,
    hostQualified: config.hostQualified,
    apiOrigin: config.apiOrigin,
    generation: config.generation,
    localSession: config.localSession,
    remoteAuth: 'unknown',
    disposed: false,
    appOffline: false,
  });
  const subscribers = new Set();

  function change(patch) {
    let changed = false;
    for (const [k, v] of Object.entries(patch)) if (snapshot[k] !== v) changed = true;
    if (!changed) return;
    snapshot = Object.freeze({ ...snapshot, ...patch });
    for (const fn of [...subscribers]) {
      try {
        fn(snapshot);
      } catch (error) {
        console.error(error);
      }
    }
  }

  return {
    getSnapshot: () => snapshot,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    setRemoteAuth(value) {
      if (!REMOTE_AUTH.includes(value)) throw new TypeError(`not a remote session state: ${value}`);
      if (snapshot.remoteAuth === 'signed-out') return;
      change({ remoteAuth: value });
    },
    setAppOffline(value) {
      const enabled = value === true;
      const patch = { appOffline: enabled };
      // Offline, the session cannot be confirmed any more than it was.
      if (enabled && (snapshot.remoteAuth === 'verified' || snapshot.remoteAuth === 'unknown')) {
        patch.remoteAuth = 'unavailable';
      }
      change(patch);
    },
    dispose() {
      change({ disposed: true, remoteAuth: 'signed-out' });
    },
  };
}

// A transfer belongs to the runtime as it was when the transfer started.
export function sameIdentity(a, b) {
  return a.ownerId === b.ownerId && a.generation === b.generation;
}
