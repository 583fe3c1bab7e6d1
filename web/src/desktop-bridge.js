// What every desktop page does for the desktop: the `data-desktop` attribute, and the merge of
// rows that other windows announce with "tamblor:local-thing-upsert". Any page can emit that
// event, so its payload only names a row: the row itself is read again from the local database
// by its id, and nothing of the payload is kept.
import { emitDesktop, isDesktop, listenDesktop } from './desktop-host.js';
import { isValidItemId } from './desktop-app-intents.js';

export const UPSERT_EVENT = 'tamblor:local-thing-upsert';

export function markDesktop(doc, win) {
  if (isDesktop(win)) doc.documentElement.setAttribute('data-desktop', '');
}

const timeOf = (v) => (typeof v === 'number' ? v : typeof v === 'string' ? Date.parse(v) : NaN);
const later = (a, b) => {
  const x = timeOf(a);
  const y = timeOf(b);
  return Number.isFinite(x) && (!Number.isFinite(y) || x > y);
};

// deps: getThing(id) from the local database, rows (a Map of the page's in-memory rows),
// ownerId(), onChange().
export async function mergeUpsert(payload, deps) {
  if (payload === null || typeof payload !== 'object' || !isValidItemId(payload.id)) return false;
  const row = await deps.getThing(payload.id);
  if (!row || row.ownerId !== deps.ownerId()) return false;
  const present = deps.rows.get(row.id);
  if (present && !later(row.updatedAt, present.updatedAt)) return false;
  deps.rows.set(row.id, row);
  deps.onChange?.(row);
  return true;
}

export function listenUpserts(bridge, deps, isCurrent) {
  return listenDesktop(bridge, UPSERT_EVENT, (event) => mergeUpsert(event?.payload, deps).catch(() => false), { isCurrent });
}

export function emitUpsert(invoke, row) {
  return emitDesktop(invoke, UPSERT_EVENT, { id: row.id, updatedAt: row.updatedAt });
}
