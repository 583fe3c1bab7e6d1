// The app-offline flag as the native side reports it. Today's native side answers
// {enabled: false, available: false} and never sends the event, so the flag stays off.
// Any page of the window can emit "desktop:app-offline", so the event is only a hint: the
// flag is what `desktop_get_app_offline` answers, read again after every event.
import { isUnknownCommandError, listenDesktop } from '../desktop-host.js';

function readStatus(payload) {
  if (payload === null || typeof payload !== 'object') return null;
  const { enabled, available } = payload;
  if (typeof enabled !== 'boolean' || typeof available !== 'boolean') return null;
  return available && enabled;
}

export async function installDesktopOfflineMode(state, invoke, { bridge, window: win } = {}) {
  let stopped = false;
  let reads = 0;
  const apply = (payload) => {
    const next = readStatus(payload);
    if (next === null || stopped) return;
    const before = state.getSnapshot().appOffline;
    state.setAppOffline(next);
    if (before !== next && win?.dispatchEvent) win.dispatchEvent(new win.Event(next ? 'offline' : 'online'));
  };
  // Only the answer of the latest read counts, so a slow early answer cannot undo a later one.
  const read = async () => {
    const mine = ++reads;
    const answer = await invoke('desktop_get_app_offline', {});
    if (mine === reads) apply(answer);
  };
  const unlisten = await listenDesktop(bridge, 'desktop:app-offline', () => {
    read().catch(() => {});
  });
  const stop = () => {
    stopped = true;
    unlisten();
  };
  try {
    await read();
  } catch (error) {
    stop();
    if (isUnknownCommandError(error)) return () => {};
    throw error;
  }
  return stop;
}
