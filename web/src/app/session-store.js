// The session store of the host application: the remote session as the service last reported
// it, fetched through the auth client's fetch (which, in the local bundle, is the desktop
// fetch). The session recovery and the login-completion listener ask it to refetch.
import { createAuthClientOptions } from '../desktop-client.js';

export function createSessionStore({ win = globalThis, onChange = () => {} } = {}) {
  let session = null;
  let inflight = null;
  const store = {
    get session() {
      return session;
    },
    refetch() {
      if (inflight) return inflight;
      const options = createAuthClientOptions(win);
      inflight = (async () => {
        try {
          const res = await options.fetch(`${options.basePath}/get-session`, { headers: { accept: 'application/json' } });
          session = res.ok ? await res.json().catch(() => null) : null;
        } catch (error) {
          session = null;
          throw error;
        } finally {
          inflight = null;
          onChange(session);
        }
        return session;
      })();
      return inflight;
    },
    clear() {
      session = null;
      onChange(session);
    },
  };
  return store;
}

// What the web application is shown as its session: the bootstrap's local session while the
// runtime is live, the fetched one once it is verified for the same user, else none.
export function presentedSession(snapshot, fetched) {
  if (!snapshot) return fetched ?? null;
  const local = snapshot.localSession;
  if (snapshot.disposed || snapshot.remoteAuth === 'signed-out' || local?.user?.id !== snapshot.ownerId) return null;
  if (snapshot.remoteAuth === 'verified' && fetched?.user?.id === snapshot.ownerId) return fetched;
  return local;
}
