// The app-offline flag as the native side reports it. Today's native side answers
// {enabled: false, available: false} and never sends the event, so the flag stays off.
import { isUnknownCommandError, listenDesktop } from '../desktop-host.js';

function readStatus(payload) {
  if (payload === null || typeof payload !== 'object') return null;
  const { enabled, available } = payload;
  if (typeof enabled !== 'boolean' || typeof available !== 'boolean') return null;
  return available && enabled;
}

export async function installDesktopOfflineMode(state, invoke, { bridge, window: win } = {}) {
  let eventSeen = false;
  const apply = (payload) => {
    const next = readStatus(payload);
    if (next === null) return;
    const before = state.getSnapshot().appOffline;
    state.setAppOffline(next);
    if (before !== next && win?.dispatchEvent) win.dispatchEvent(new win.Event(next ? 'offline' : 'online'));
  };
  const stop = await listenDesktop(bridge, 'desktop:app-offline', (event) => {
    eventSeen = true;
    apply(event?.payload);
  });
  let answer;
  try {
    answer = await invoke('desktop_get_app_offline', {});
  } catch (error) {
    stop();
    if (isUnknownCommandError(error)) return () => {};
    throw error;
  }
  if (!eventSeen) apply(answer);
  return stop;
}
