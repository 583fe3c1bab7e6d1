// Web modules that no page of the bundle carries by itself, bundled for one page of the
// application and evaluated there by the engine scenarios (harness.mjs, injectModules): they
// run in WebKit against the page's own bridge.
import { uploadDesktopAttachment } from '../../web/src/desktop-runtime/attachment-upload.js';
import { createEventSource } from '../../web/src/desktop-runtime/event-source.js';
import { createDesktopRuntimeState } from '../../web/src/desktop-runtime/state.js';

Object.defineProperty(window, '__tamblorEngineModules', {
  value: Object.freeze({ uploadDesktopAttachment, createEventSource, createDesktopRuntimeState }),
});
