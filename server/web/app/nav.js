// In-page navigation: links, history, drawing the current path, the routing
// table, the auto-refresh rule and the problem pages.
import { app } from './state.js';
import { API, matchRoute } from './labels.js';
import { h, link, card, flatten } from './dom.js';
import { api, request } from './client.js';
import { shell } from './shell.js';
import { setupLinkPage, signInPage, noAccessPage, pendingPage, setupLibrariesPage } from './views/setup.js';
import { dashboardRoute } from './views/dashboard.js';
import { homePage, libraryPage, itemPage } from './views/browse.js';

export function go(path, replace = false) {
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  return render(true);
}

// Puts a finished view on the page; any drawing still under way is dropped.
export function show(view, scroll = false) {
  app.rendering += 1;
  place(view, scroll);
}

function place(view, scroll) {
  document.getElementById('app').replaceChildren(...flatten([view]));
  if (scroll) window.scrollTo(0, 0);
  // The browser scrolled to the fragment before the page had the element.
  if (location.hash.length > 1) {
    let id = location.hash.slice(1);
    try {
      id = decodeURIComponent(id);
    } catch {
      // keep it as written
    }
    document.getElementById(id)?.scrollIntoView();
  }
}

export async function render(scroll = false) {
  const number = ++app.rendering;
  let view;
  try {
    view = await route(location.pathname);
  } catch (problem) {
    view = problemPage(problem);
  }
  if (number !== app.rendering) return;
  place(view, scroll);
}

export function homeRedirect(libraries) {
  history.replaceState(null, '', '/');
  return routeSignedIn('/', libraries);
}

export async function route(path) {
  app.identity = await request(API, '/identity');
  document.title = app.identity.server_id ? `${app.identity.name} · Quillmar` : 'Set up Quillmar';
  if (!app.identity.server_id) return setupLinkPage();
  if (!app.session) return signInPage();
  try {
    app.me = await api('/me');
  } catch (problem) {
    if (problem.code === 'signed_out') return signInPage(problem.message);
    if (problem.code === 'no_access') return noAccessPage();
    if (problem.code === 'pending') return pendingPage();
    throw problem;
  }
  const libraries = await api('/libraries');
  return routeSignedIn(path, libraries);
}

async function routeSignedIn(path, libraries) {
  const match = matchRoute(path);
  switch (match.view) {
    case 'setup':
      return app.me.role === 'owner' ? setupLibrariesPage(libraries) : homeRedirect(libraries);
    case 'redirect':
      history.replaceState(null, '', match.to);
      return routeSignedIn(match.to, libraries);
    case 'dashboard':
      return dashboardRoute(match.path, libraries);
    case 'library':
      return shell(libraries, Number(match.id), await libraryPage(libraries, match.id));
    case 'item': {
      let item = null;
      try {
        item = await api(`/items/${match.id}`);
      } catch (problem) {
        if (problem.status !== 404) throw problem;
      }
      return item ? shell(libraries, item.library_id, itemPage(libraries, item)) : shell(libraries, null, notFound());
    }
    case 'not-found':
      return shell(libraries, null, notFound());
    default:
      return shell(libraries, 'home', await homePage(libraries));
  }
}

export function problemPage(problem) {
  return card(
    { title: "Quillmar can't load", lead: problem?.message || 'Something went wrong.' },
    h('button', { type: 'button', class: 'btn wide', onclick: () => render(false) }, 'Try again'),
  );
}

export const notFound = () =>
  h(
    'div',
    { class: 'empty' },
    h('strong', {}, "This page doesn't exist"),
    h('p', {}, 'It may have been removed. ', link('/', {}, 'Go home'), '.'),
  );

// Keeps part of the page fresh while it is on screen. Only one runs at a
// time; it never redraws under someone typing, nor in a hidden tab.
export function autoRefresh(ms, el, update) {
  clearInterval(app.refreshTimer);
  let shown = false;
  const timer = setInterval(async () => {
    if (!el.isConnected) {
      if (shown) clearInterval(timer);
      return;
    }
    shown = true;
    if (document.hidden) return;
    const focused = document.activeElement;
    if (focused && el.contains(focused) && ['INPUT', 'SELECT', 'TEXTAREA'].includes(focused.tagName)) return;
    try {
      await update();
    } catch {
      // the page keeps what it showed
    }
  }, ms);
  app.refreshTimer = timer;
  return timer;
}

// One listener for in-page links; modified and middle clicks stay the browser's.
export function startNavigation() {
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const a = event.target instanceof Element ? event.target.closest('a[data-nav]') : null;
    if (!a) return;
    event.preventDefault();
    go(a.getAttribute('href'));
  });
  window.addEventListener('popstate', () => render(false));
}
