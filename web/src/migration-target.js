// Placeholder of the migration target page: it only shows that the page was loaded from the
// embedded bundle until the migration library lands.
const root = document.getElementById('migration-target');
const status = document.createElement('p');
status.textContent = '正在准备本地数据…';
root.append(status);
