// A page task that runs once its native event listener is in place and again on every such
// event. Runs never overlap: a request during a run makes it run once more when it ends, so
// an older run's late outcome cannot overwrite a later one.
import { listenDesktop } from '../desktop-host.js';

// runOnce() handles its own failures; onListenFailed() runs when the listener cannot be
// installed (then nothing runs).
export function createListenedRun({ bridge, event, runOnce, onListenFailed }) {
  let running = null;
  let again = false;
  let mounted = false;
  let stop = null;

  async function loop() {
    do {
      again = false;
      await runOnce();
    } while (again && mounted);
  }

  function request() {
    if (!mounted) return Promise.resolve();
    if (running) {
      again = true;
      return running;
    }
    running = loop().finally(() => {
      running = null;
    });
    return running;
  }

  return {
    async mount() {
      mounted = true;
      try {
        stop = await listenDesktop(bridge, event, () => request(), { isCurrent: () => mounted });
      } catch {
        onListenFailed();
        return;
      }
      await request();
    },
    request,
    unmount() {
      mounted = false;
      stop?.();
    },
    get running() {
      return running;
    },
  };
}
