// The routing table: which view a path names once the person is signed in
// and approved, and the dashboard's pages in rail order with the roles that
// may open them. Views are known by these names alone: each view module adds
// its drawing under its name (`addView` in nav.js). Nothing here touches the
// page, so the tests import this module directly.

// First match wins: a path of its own, a path and everything under it, or a
// pattern whose one group is the id. Any other path is "not-found".
const ROUTES = [
  { path: '/', view: 'home' },
  { path: '/setup', view: 'setup' },
  { path: '/libraries', redirect: '/dashboard/libraries' },
  { under: '/dashboard', view: 'dashboard' },
  { pattern: /^\/library\/(\d+)$/, view: 'library' },
  { pattern: /^\/item\/(\d+)$/, view: 'item' },
];

export function matchRoute(path) {
  for (const route of ROUTES) {
    if (route.path === path) return route.redirect ? { view: 'redirect', to: route.redirect } : { view: route.view };
    if (route.under && (path === route.under || path.startsWith(`${route.under}/`))) return { view: route.view, path };
    const m = route.pattern?.exec(path);
    if (m) return { view: route.view, id: m[1] };
  }
  return { view: 'not-found' };
}

// What the "dashboard" view draws for each of its paths.
export const DASHBOARD_PAGES = [
  { path: '/dashboard', view: 'overview', label: 'Overview', roles: ['owner', 'manager'] },
  { path: '/dashboard/streams', view: 'streams', label: 'Now playing', roles: ['owner', 'manager'] },
  { path: '/dashboard/libraries', view: 'libraries', label: 'Libraries', roles: ['owner', 'manager'] },
  { path: '/dashboard/people', view: 'people', label: 'People', roles: ['owner', 'manager'] },
  { path: '/dashboard/activity', view: 'activity', label: 'Activity', roles: ['owner', 'manager'] },
  { path: '/dashboard/settings', view: 'settings', label: 'Settings', roles: ['owner'] },
];

export const dashboardPagesFor = (role) => DASHBOARD_PAGES.filter((p) => p.roles.includes(role));
