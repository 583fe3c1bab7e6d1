// The entry page's client-side router: every business window's route is answered with
// /index.html, and the page must recognise it, trailing slash or not.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { matchRoute, normaliseRoute } from '../../web/src/router.js';

test('the business windows\' routes are recognised', () => {
  for (const path of ['/today', '/desktop/quick-add', '/desktop/tray', '/desktop/tray/']) {
    assert.ok(matchRoute(path), path);
  }
  assert.equal(matchRoute('/desktop/tray/').path, '/desktop/tray');
});

test('unknown routes and the bare origin match nothing', () => {
  for (const path of ['/', '', '/index.html', '/Today', '/desktop', '/today/extra']) {
    assert.equal(matchRoute(path), null, path);
  }
  assert.equal(normaliseRoute(''), '/');
  assert.equal(normaliseRoute('/'), '/');
});
