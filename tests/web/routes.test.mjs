// The web app's routing table, imported straight from its module, and the
// names it gives checked against the views the modules add.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { matchRoute, DASHBOARD_PAGES, dashboardPagesFor } from '../../server/web/app/routes.js';

const appDir = fileURLToPath(new URL('../../server/web/app/', import.meta.url));

test('the routing table', () => {
  for (const [path, want] of [
    ['/', { view: 'home' }],
    ['/setup', { view: 'setup' }],
    ['/libraries', { view: 'redirect', to: '/dashboard/libraries' }],
    ['/dashboard', { view: 'dashboard', path: '/dashboard' }],
    ['/dashboard/people', { view: 'dashboard', path: '/dashboard/people' }],
    ['/dashboard/nope', { view: 'dashboard', path: '/dashboard/nope' }],
    ['/dashboards', { view: 'not-found' }],
    ['/library/12', { view: 'library', id: '12' }],
    ['/library/12a', { view: 'not-found' }],
    ['/library/', { view: 'not-found' }],
    ['/item/7', { view: 'item', id: '7' }],
    ['/item/-7', { view: 'not-found' }],
    ['/item/7/', { view: 'not-found' }],
    ['/setup/', { view: 'not-found' }],
  ]) assert.deepEqual(matchRoute(path), want, path);
});

test('dashboard pages by role', () => {
  const labels = (role) => dashboardPagesFor(role).map((p) => p.label);
  assert.deepEqual(labels('owner'), ['Overview', 'Now playing', 'Libraries', 'People', 'Activity', 'Settings']);
  assert.deepEqual(labels('manager'), ['Overview', 'Now playing', 'Libraries', 'People', 'Activity']);
  assert.deepEqual(labels('viewer'), []);
  assert.deepEqual(labels(undefined), []);
});

// The names given to addView and viewNamed with a quoted literal, by module.
function namesIn(dir, call) {
  const re = new RegExp(`\\b${call}\\(\\s*'([^']+)'`, 'g');
  return readdirSync(dir, { recursive: true })
    .filter((name) => name.endsWith('.js'))
    .flatMap((name) => [...readFileSync(path.join(dir, name), 'utf8').matchAll(re)].map((m) => m[1]));
}

test('every view the table and the navigation name is added once, and only those', () => {
  const added = namesIn(path.join(appDir, 'views'), 'addView');
  assert.deepEqual(added.filter((name, i) => added.indexOf(name) !== i), [], 'added twice');
  const paths = ['/', '/setup', '/dashboard', '/library/1', '/item/1', '/nowhere'];
  const named = new Set([
    ...paths.map((p) => matchRoute(p).view),
    ...DASHBOARD_PAGES.map((p) => p.view),
    ...namesIn(appDir, 'viewNamed'),
  ]);
  assert.deepEqual([...named].filter((name) => !added.includes(name)), [], 'named but never added');
  assert.deepEqual(added.filter((name) => !named.has(name)), [], 'added but never named');
  // A name is a name, never a path: one key style for every view.
  for (const name of added) assert.match(name, /^[a-z][a-z-]*$/, name);
});
