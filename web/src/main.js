// /entry-*.js: the module that /index.html loads in every business window.
import './main.css';
import { isUnknownCommandError } from './desktop-host.js';
import { startApp } from './app/start.js';

if (document.getElementById('root')) {
  startApp().catch((error) => {
    if (!isUnknownCommandError(error)) console.error(error);
  });
}
