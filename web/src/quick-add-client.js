// The quick-add panel's hand-over after a creation: the local state is flushed, the rows
// created since the last reset are announced to the other windows, and the panel hides itself
// for the showing it was opened in. The draft in the line is held on the native side as it is
// typed, so that the page that follows one whose web process ended gives it back.
import { emitUpsert } from './desktop-bridge.js';
import { hideWindow } from './desktop-host.js';

// deps: invoke, flush() → boolean, telemetry(name, data).
export function createQuickAddSession(deps) {
  let created = [];
  let resets = 0;
  let drafts = new Map();
  let shownBefore = false;
  // The draft the native side holds, as this page last told it.
  let held = '';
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
    // The line's draft as it is now, for the native side to hold.
    noteDraft(ownerId, draft) {
      if (draft === held) return;
      held = draft;
      deps.invoke('set_quick_add_draft', { ownerId, draft }).catch(() => {});
    },
    // The draft the native side held for an earlier page of this panel (its web process ended),
    // when it was the owner's: the line starts with it, and the next show keeps it as a show
    // keeps a draft after a hide. '' when there is none.
    async takeHeldDraft(ownerId) {
      let answer = null;
      try {
        answer = await deps.invoke('get_quick_add_draft', {});
      } catch {
        return '';
      }
      if (!answer || typeof answer.draft !== 'string' || !answer.draft || (answer.ownerId ?? null) !== ownerId) return '';
      held = answer.draft;
      drafts.set(ownerId, answer.draft);
      shownBefore = true;
      return answer.draft;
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
