// Chunks of a blob or file, read from the engine in larger slices: a slice's read costs the
// engine some milliseconds whatever its length (in WebKit 3.5-4.7 ms for 256 KiB, 1.4-2.8 ms
// for each 256 KiB of a 4 MiB slice), so the transfers read a window of chunks at once, and the
// next window while the chunks of the current one are sent.
export const WINDOW_BYTES = 4 * 1024 * 1024;

// `read(start, end)` answers the bytes [start, end) as a Uint8Array. The reader answers the
// chunk at `offset` ([offset, offset + chunkBytes) cut at `size`) for offsets asked for in
// increasing order, each once the one before it is answered; each chunk is a view into its
// window (shorter, or empty, where the read came back short). At most two windows are held.
export function sliceReader(read, size, chunkBytes, windowBytes = WINDOW_BYTES) {
  const span = Math.max(chunkBytes, windowBytes - (windowBytes % chunkBytes));
  const load = (start) => {
    const end = Math.min(start + span, size);
    const got = Promise.resolve()
      .then(() => read(start, end))
      .then((bytes) => ({ start, bytes }));
    got.catch(() => {}); // a transfer that stopped meanwhile never takes it
    return got;
  };
  let current = null;
  let ahead = null; // the next window's read, under way
  let aheadStart = -1;
  return async function chunkAt(offset) {
    if (current === null || offset < current.start || offset >= current.start + current.bytes.length) {
      current = await (ahead !== null && aheadStart === offset ? ahead : load(offset));
      const next = current.start + current.bytes.length;
      ahead = next < size ? load(next) : null;
      aheadStart = ahead === null ? -1 : next;
    }
    const from = offset - current.start;
    return current.bytes.subarray(from, Math.min(from + chunkBytes, current.bytes.length));
  };
}
