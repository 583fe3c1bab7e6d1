import { matchRoute, normaliseRoute } from './router.js';
import './main.css';

function render(root, location) {
  const path = normaliseRoute(location.pathname);
  const route = matchRoute(path);
  root.replaceChildren();
  const heading = document.createElement('h1');
  heading.textContent = route ? route.title : '页面不存在';
  const where = document.createElement('p');
  where.className = 'route';
  where.textContent = path;
  root.append(heading, where);
  document.title = route ? `Tamblor · ${route.title}` : 'Tamblor';
}

const root = document.getElementById('app');
render(root, window.location);
window.addEventListener('popstate', () => render(root, window.location));
