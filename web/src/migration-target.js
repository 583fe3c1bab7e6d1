// /migration-target.js: a classic script. It defines the migration library on the page's
// global object and runs the target page's flow.
import { createLibrary } from './migration/library.js';
import { runTargetPage } from './migration/target-page.js';

Object.defineProperty(window, 'TamblorMigrationDatabase', { value: createLibrary(), enumerable: true });

const bridge = window.__TAMBLOR_INTERNALS__;
runTargetPage({
  document,
  storage: window.localStorage,
  indexedDB: window.indexedDB,
  invoke: bridge && typeof bridge.invoke === 'function' ? (cmd, args, options) => bridge.invoke(cmd, args, options) : null,
  preferredLanguage: window.navigator?.language,
  console,
});
