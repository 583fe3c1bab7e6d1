// Client-side routes of the local web application. Every route is served with /index.html by
// the desktop side, so the page itself decides what to show from the location it was opened at.

export const ROUTES = [
  { path: '/today', title: '今天' },
  { path: '/desktop/quick-add', title: '快速添加' },
  { path: '/desktop/tray', title: '托盘' },
];

// A trailing slash names the same route ("/desktop/tray/" is "/desktop/tray").
export function normaliseRoute(pathname) {
  if (pathname.length > 1 && pathname.endsWith('/')) return pathname.slice(0, -1);
  return pathname || '/';
}

export function matchRoute(pathname) {
  const path = normaliseRoute(pathname);
  return ROUTES.find((route) => route.path === path) ?? null;
}
