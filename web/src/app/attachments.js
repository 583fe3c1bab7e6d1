// How the application presents an attachment whose bytes it holds: inline only for passive
// types that cannot run anything; HTML, SVG and every other type leave as a download (through
// the native local-file transport in the desktop, a download link elsewhere).
import { writeDesktopLocalAttachment } from '../desktop-local-attachment.js';

export const INLINE_TYPES = new Set([
  'image/png',
  'image/jpeg',
  'image/gif',
  'image/webp',
  'image/avif',
  'image/bmp',
  'text/plain',
  'audio/mpeg',
  'audio/mp4',
  'audio/wav',
  'video/mp4',
  'video/webm',
]);

export function inlineType(type) {
  const base = String(type ?? '')
    .split(';')[0]
    .trim()
    .toLowerCase();
  return INLINE_TYPES.has(base) ? base : null;
}

// Reads a remote attachment through the desktop fetch, which turns the view request into the
// native download.
export async function fetchRemoteAttachment(win, storageKey, signal) {
  const res = await win.fetch(`/api/attachments/view?key=${encodeURIComponent(storageKey)}`, { signal });
  if (!res.ok) throw new Error(`DESKTOP_HTTP_${res.status}`);
  const type = res.headers.get('content-type') ?? 'application/octet-stream';
  return new Blob([await res.arrayBuffer()], { type });
}

// {kind: "inline", type, url} | {kind: "native"} | {kind: "link", url}
export async function presentAttachment(win, blob, name, { download = false, isCurrent } = {}) {
  const type = inlineType(blob.type);
  if (!download && type) {
    const typed = blob.type === type ? blob : new Blob([blob], { type });
    return { kind: 'inline', type, url: win.URL.createObjectURL(typed) };
  }
  if (await writeDesktopLocalAttachment(blob, name, true, isCurrent)) return { kind: 'native' };
  // Outside the desktop: a download link of a neutral type, so the browser never renders it.
  const neutral = new Blob([blob], { type: 'application/octet-stream' });
  return { kind: 'link', url: win.URL.createObjectURL(neutral), name };
}
