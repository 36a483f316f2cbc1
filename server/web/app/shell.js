// The frame of every signed-in page but the setup pages: the side rail with
// the libraries and the dashboard pages, the update notice and the account row.
import { app } from './state.js';
import { dashboardPagesFor } from './routes.js';
import { h, link, logo } from './dom.js';
import { signOut } from './nav.js';

const navLink = (href, current, ...children) => link(href, { 'aria-current': current ? 'page' : null }, ...children);

function accountRow() {
  const username = app.me?.username ?? '';
  return h(
    'div',
    { class: 'account' },
    h('span', { class: 'avatar', 'aria-hidden': 'true' }, username ? username.charAt(0).toUpperCase() : '?'),
    h('span', { class: 'account-name' }, username),
    h('button', { type: 'button', class: 'link-button', onclick: signOut }, 'Sign out'),
  );
}

export function updateNotice() {
  const id = app.identity;
  if (app.me?.role !== 'owner' || id?.update_available !== true) return null;
  return h(
    'div',
    { class: 'notice' },
    h('div', {}, h('strong', {}, `Quillmar ${id.latest_version} is available`), h('p', { class: 'note' }, `This server runs ${id.version}.`)),
    link('/dashboard/settings#update', { class: 'btn small' }, 'How to update'),
  );
}

// `current` is "home", a library id, a dashboard path or null.
export function shell(libraries, current, main) {
  const name = app.identity?.name ?? '';
  const role = app.me?.role;
  const onDashboard = typeof current === 'string' && current.startsWith('/dashboard');
  const dashboard = role === 'owner' || role === 'manager' ? dashboardPagesFor(role) : [];
  return h(
    'div',
    { class: 'app' },
    h(
      'aside',
      { class: 'rail' },
      link('/', { class: 'rail-logo', 'aria-label': `${name} home` }, logo()),
      h('div', { class: 'local-badge' }, h('span', { class: 'dot', 'aria-hidden': 'true' }), h('span', {}, name)),
      h(
        'nav',
        { 'aria-label': 'Libraries' },
        h('p', { class: 'eyebrow' }, 'Browse'),
        navLink('/', current === 'home', 'Home'),
        libraries.map((l) =>
          navLink(`/library/${l.id}`, current === l.id, h('span', { class: 'nav-name' }, l.name), h('span', { class: 'count' }, Number(l.item_count ?? 0).toLocaleString())),
        ),
      ),
      dashboard.length
        ? h('nav', { 'aria-label': 'Server' }, h('p', { class: 'eyebrow' }, 'Server'), dashboard.map((p) => navLink(p.path, current === p.path, p.label)))
        : null,
      accountRow(),
    ),
    h('main', { class: 'main' }, onDashboard ? null : updateNotice(), main),
  );
}
