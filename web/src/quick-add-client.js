// The quick-add panel's hand-over after a creation: the local state is flushed, the rows
// created since the last reset are announced to the other windows, and the panel hides itself
// for the showing it was opened in.
import { emitUpsert } from './desktop-bridge.js';
import { hideWindow } from './desktop-host.js';

// deps: invoke, flush() → boolean, telemetry(name, data).
export function createQuickAddSession(deps) {
  let created = [];
  let resets = 0;
  let drafts = new Map();
  let shownBefore = false;
  return {
    get created() {
      return created;
    },
    // keep: a typed draft is stashed for the owner and given back on the next show.
    reset({ ownerId = null, draft = '', keep = false } = {}) {
      resets += 1;
      created = [];
      // Only a typed draft is kept: an emptied line leaves nothing to give back.
      if (keep && draft) drafts.set(ownerId, draft);
      else drafts.delete(ownerId);
    },
    onShown(ownerId, currentDraft) {
      const keep = shownBefore;
      shownBefore = true;
      this.reset({ ownerId, draft: currentDraft, keep });
      return keep ? (drafts.get(ownerId) ?? '') : '';
    },
    recordCreated(row) {
      created.push(row);
    },
    async finish() {
      const resetsAtStart = resets;
      let session = null;
      try {
        session = await deps.invoke('get_quick_add_session', {});
      } catch {
        session = null;
      }
      const rows = created;
      try {
        if ((await deps.flush()) === false) throw new Error('flush failed');
      } catch (error) {
        deps.telemetry?.('quick-add.flush-before-hide-failed', { error: String(error?.message ?? error) });
      }
      // The other windows read an announced row from the database by its id, so the rows are
      // announced once the flush has written them.
      for (const row of rows) await emitUpsert(deps.invoke, row).catch(() => {});
      if (resets !== resetsAtStart) return false;
      const args = session === null || session === undefined ? {} : { session };
      try {
        await deps.invoke('hide_quick_add', args);
      } catch {
        if (session === null || session === undefined) await hideWindow(deps.invoke).catch(() => {});
      }
      return true;
    },
  };
}
