// The client-side router of the local bundle. Same-origin navigations stay in the page's
// history; an http(s) page of another origin opens as a new window, which the main window's
// new-window handler passes to the system browser; every other scheme (javascript:, file:,
// data:, custom schemes) is refused.
import { LOCAL_BUNDLE_ORIGIN } from '../desktop-host.js';

export const ROUTE_EVENT = 'tamblor:desktop-route';

// Scheme, host and port: the page's own origin also under a custom scheme, whose serialised
// origin is opaque.
const place = (u) => `${u.protocol}//${u.host}`;

export function classifyNavigation(to, base = LOCAL_BUNDLE_ORIGIN) {
  let url;
  let page;
  try {
    page = new URL(String(base));
    url = new URL(String(to), page);
  } catch {
    return { kind: 'refused' };
  }
  if (place(url) === place(page) && url.username === '' && url.password === '') {
    return { kind: 'in-app', path: url.pathname + url.search + url.hash };
  }
  if (url.protocol === 'https:' || url.protocol === 'http:') {
    if (url.username !== '' || url.password !== '') return { kind: 'refused' };
    return { kind: 'external', href: url.href };
  }
  return { kind: 'refused' };
}

// Wraps the history's push and replace so that each announces the new route.
export function installRouter(win, onRoute) {
  const { history } = win;
  const push = history.pushState;
  const replace = history.replaceState;
  const announce = () => win.dispatchEvent(new win.Event(ROUTE_EVENT));
  history.pushState = function pushState(...args) {
    const result = push.apply(this, args);
    announce();
    return result;
  };
  history.replaceState = function replaceState(...args) {
    const result = replace.apply(this, args);
    announce();
    return result;
  };
  const read = () => onRoute(win.location.pathname, win.location);
  win.addEventListener(ROUTE_EVENT, read);
  win.addEventListener('popstate', read);
  read();
  return () => {
    win.removeEventListener(ROUTE_EVENT, read);
    win.removeEventListener('popstate', read);
    if (history.pushState.name === 'pushState') history.pushState = push;
    if (history.replaceState.name === 'replaceState') history.replaceState = replace;
  };
}

export function navigate(win, to, { replace = false, scroll = true } = {}) {
  const target = classifyNavigation(to, win.location.href);
  if (target.kind === 'in-app') {
    if (replace) win.history.replaceState(null, '', target.path);
    else win.history.pushState(null, '', target.path);
    if (scroll) win.scrollTo?.(0, 0);
    return true;
  }
  if (target.kind === 'external') {
    win.open(target.href, '_blank', 'noopener');
    return true;
  }
  return false;
}

// Link clicks: a plain primary click on a same-origin link navigates in the page; everything
// else is left to the platform, except refused schemes.
export function handleLinkClick(win, event) {
  const anchor = event.target?.closest?.('a[href]');
  if (!anchor) return;
  const target = classifyNavigation(anchor.getAttribute('href'), win.location.href);
  if (target.kind === 'refused') {
    event.preventDefault();
    return;
  }
  const plain =
    event.button === 0 && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.altKey && !anchor.hasAttribute('download');
  const newWindow = anchor.getAttribute('target') && anchor.getAttribute('target') !== '_self';
  if (target.kind === 'in-app' && plain && !newWindow) {
    event.preventDefault();
    navigate(win, target.path);
  } else if (target.kind === 'external') {
    event.preventDefault();
    win.open(target.href, '_blank', 'noopener');
  }
}
