// The route table of the local bundle: every business-window path is answered with
// /index.html, and the page decides from its location what to show.
export const REDIRECTS = { '/': '/today', '/index.html': '/today', '/list': '/list/inbox', '/calendar': '/calendar/month' };
export const CALENDAR_VIEWS = ['day', 'week', 'month'];
export const VIEWS = ['/today', '/plan', '/notes', '/events', '/history', '/settings', '/agent', '/tasks', '/goals', '/redeem'];
export const UNKNOWN_ROUTE_TEXT = '此页面尚未接入桌面本地入口：';

// {redirect} | {view, params} | {unknown: path}
export function resolveRoute(path) {
  if (Object.prototype.hasOwnProperty.call(REDIRECTS, path)) return { redirect: REDIRECTS[path] };
  if (VIEWS.includes(path)) return { view: path.slice(1), params: {} };
  const list = /^\/list\/([^/]+)$/.exec(path);
  if (list) return { view: 'list', params: { listId: decodeURIComponent(list[1]) } };
  const calendar = /^\/calendar\/([^/]+)$/.exec(path);
  if (calendar && CALENDAR_VIEWS.includes(calendar[1])) return { view: 'calendar', params: { mode: calendar[1] } };
  return { unknown: path };
}
