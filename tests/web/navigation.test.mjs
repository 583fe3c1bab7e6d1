// The local bundle's routes and the router's navigation rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { resolveRoute } from '../../web/src/desktop/routes.js';
import { classifyNavigation, handleLinkClick, installRouter, navigate } from '../../web/src/desktop/navigation.js';

test('the route table', () => {
  const cases = [
    ['/', { redirect: '/today' }],
    ['/index.html', { redirect: '/today' }],
    ['/list', { redirect: '/list/inbox' }],
    ['/calendar', { redirect: '/calendar/month' }],
    ['/today', { view: 'today', params: {} }],
    ['/list/abc%20d', { view: 'list', params: { listId: 'abc d' } }],
    ['/calendar/week', { view: 'calendar', params: { mode: 'week' } }],
    ['/calendar/decade', { unknown: '/calendar/decade' }],
    ['/desktop/elsewhere', { unknown: '/desktop/elsewhere' }],
  ];
  for (const [path, expected] of cases) assert.deepEqual(resolveRoute(path), expected, path);
});

test('navigation: in the page, to the system browser, or refused', () => {
  const base = 'tamblor://localhost/today';
  const cases = [
    ['/plan?x=1#top', { kind: 'in-app', path: '/plan?x=1#top' }],
    ['tamblor://localhost/notes', { kind: 'in-app', path: '/notes' }],
    ['https://example.com/a', { kind: 'external', href: 'https://example.com/a' }],
    ['http://tamblor.com/today', { kind: 'external', href: 'http://tamblor.com/today' }],
    ['javascript:alert(1)', { kind: 'refused' }],
    ['JavaScript:alert(1)', { kind: 'refused' }],
    ['file:///etc/passwd', { kind: 'refused' }],
    ['data:text/html,<b>x</b>', { kind: 'refused' }],
    ['tamblor-settings://localhost/', { kind: 'refused' }],
    ['tamblor://localhost:8080/x', { kind: 'refused' }],
    ['https://u:p@example.com/', { kind: 'refused' }],
  ];
  for (const [to, expected] of cases) assert.deepEqual(classifyNavigation(to, base), expected, to);
});

test('the router follows pushes, replaces and link clicks', () => {
  const dom = new JSDOM('<a id="in" href="/notes">n</a><a id="out" href="https://example.com/">x</a><a id="js" href="javascript:void 0">j</a><a id="dl" href="/plan" download>d</a>', {
    url: 'https://localhost/today',
  });
  const win = dom.window;
  const seen = [];
  const opened = [];
  win.open = (...args) => opened.push(args);
  win.scrollTo = () => {};
  const remove = installRouter(win, (path) => seen.push(path));
  navigate(win, '/plan');
  navigate(win, '/goals', { replace: true });
  assert.deepEqual(seen, ['/today', '/plan', '/goals']);
  assert.equal(win.location.href, 'https://localhost/goals');
  const click = (id, init = {}) => {
    const event = new win.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    win.document.getElementById(id).dispatchEvent(event);
    handleLinkClick(win, event);
    return event.defaultPrevented;
  };
  assert.equal(click('in'), true);
  assert.equal(win.location.pathname, '/notes');
  assert.equal(click('in', { metaKey: true }), false, "a modified click is the platform's");
  assert.equal(click('dl'), false);
  assert.equal(click('out'), true);
  assert.deepEqual(opened, [['https://example.com/', '_blank', 'noopener']]);
  assert.equal(click('js'), true, 'a refused scheme is not followed');
  remove();
});
