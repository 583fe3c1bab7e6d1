// The first window a new user sees, as on their desktop: a window manager places and frames
// it, and the service is reachable (the tests' HTTPS service stands in for it). The whole
// screen is saved once the window is on screen with the focus and its page shows its status.
// Run by screenshot.sh, under xvfb_run.sh; argv: the screenshot helper, the PNG to write.
import { execFileSync } from 'node:child_process';
import { App, DesktopPeer, Service, startWindowManager } from '../engine/harness.mjs';

const [shooter, out] = process.argv.slice(2);
const service = await Service.start();
const peer = await DesktopPeer.start();
const wm = await startWindowManager(peer);
const app = new App({ service });
try {
  await app.ready();
  const label = 'offline-migration-control';
  await app.window(label, (w) => w.visible && w.focused && w.native?.mapped, 'the first window on screen');
  await app.until(label, `const s = document.getElementById('status'); return s !== null && s.textContent.trim() !== ''`, 'its status line');
  // Two frames, so what the page shows is painted.
  await app.eval(label, 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
  execFileSync(shooter, [out], { stdio: 'inherit' });
  await app.close();
} finally {
  app.kill();
  await wm.stop();
  await peer.close();
  await service.close();
}
