// An auth incident (for example a 401 of the sync pass) is kept for 14 days with the session
// cookie's diagnostics, which the native side reads without ever showing the cookie's value.
export const AUTH_INCIDENT_KEY = 'tamblor.authIncident.v1';
export const KEEP_MS = 14 * 24 * 3600 * 1000;

export async function captureAuthIncident(storage, invoke, incident, now = Date.now()) {
  const id = `${now}-${Math.random().toString(36).slice(2)}`;
  const record = { id, at: now, ...incident, sessionCookie: null };
  storage.setItem(AUTH_INCIDENT_KEY, JSON.stringify(record));
  let diagnostics = null;
  try {
    diagnostics = invoke ? await invoke('get_session_cookie_diagnostics', {}) : null;
  } catch {
    diagnostics = null;
  }
  try {
    const stored = JSON.parse(storage.getItem(AUTH_INCIDENT_KEY));
    if (stored?.id !== id) return stored;
    stored.sessionCookie = diagnostics ?? null;
    storage.setItem(AUTH_INCIDENT_KEY, JSON.stringify(stored));
    return stored;
  } catch {
    return null;
  }
}

export function readAuthIncident(storage, now = Date.now()) {
  try {
    const stored = JSON.parse(storage.getItem(AUTH_INCIDENT_KEY));
    if (!stored || typeof stored.at !== 'number' || now - stored.at > KEEP_MS) return null;
    return stored;
  } catch {
    return null;
  }
}
