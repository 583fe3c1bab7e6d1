// The system clipboard as the note editor's paste reads it in the desktop: the text, and an
// image turned into a PNG file. Every failure reads as "nothing there".
export const CLIPBOARD_IMAGE_NAME = 'desktop-clipboard-image.png';

async function pixelsOf(invoke, answer) {
  if (answer && typeof answer === 'object' && Number.isInteger(answer.width)) return { ...answer, close: null };
  // A resource handle: size and pixels are read through the image plug-in.
  const rid = answer;
  const size = await invoke('plugin:image|size', { rid });
  const rgba = await invoke('plugin:image|rgba', { rid });
  return { width: size?.width, height: size?.height, rgba, close: rid };
}

// encodePng({width, height, rgba}) → Blob of type image/png (a canvas in the page).
export async function readNativeClipboard(invoke, encodePng) {
  let text = '';
  try {
    const t = await invoke('plugin:clipboard-manager|read_text', {});
    text = typeof t === 'string' ? t.replace(/\r\n/g, '\n') : '';
  } catch {
    text = '';
  }
  let image = null;
  let close = null;
  try {
    const pixels = await pixelsOf(invoke, await invoke('plugin:clipboard-manager|read_image', {}));
    close = pixels.close;
    const { width, height } = pixels;
    const rgba = pixels.rgba instanceof Uint8Array ? pixels.rgba : Uint8Array.from(pixels.rgba ?? []);
    if (Number.isInteger(width) && Number.isInteger(height) && width > 0 && height > 0 && rgba.length === width * height * 4) {
      const png = await encodePng({ width, height, rgba });
      if (png) image = new File([png], CLIPBOARD_IMAGE_NAME, { type: 'image/png' });
    }
  } catch {
    image = null;
  } finally {
    if (close !== null && close !== undefined) invoke('plugin:resources|close', { rid: close }).catch(() => {});
  }
  return { text, image };
}

// What the editor does with the snapshot after the plain paste of `pastedText`.
export function clipboardPastePlan(snapshot, pastedText) {
  if (!snapshot.image) return { kind: 'none' };
  if (snapshot.text !== '' && snapshot.text !== pastedText) return { kind: 'redo', text: snapshot.text, image: snapshot.image };
  return { kind: 'attach', image: snapshot.image };
}
