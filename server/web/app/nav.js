// In-page navigation: links, history, drawing the current path through the
// routing table (routes.js, beside this module), signing out, the
// auto-refresh rule and the problem pages.
//
// The views come above this module: each adds its drawing under its name
// with `addView`, and main.js imports every view before the first drawing.
// So this module never imports a view, and a view may call `go` or `render`.
import { app } from './state.js';
import { API } from './labels.js';
import { matchRoute } from './routes.js';
import { h, link, card, flatten } from './dom.js';
import { api, endSession, request } from './client.js';

// Views by name: the pages before sign-in ("link", "sign-in", "no-access",
// "pending"), one per view of `matchRoute` but "redirect", and one per
// dashboard page of DASHBOARD_PAGES. Each gets what its caller passes: a
// message for "sign-in", the match and the libraries for a view of
// `matchRoute`, the libraries for a dashboard page.
const views = new Map();

export function addView(name, draw) {
  if (views.has(name)) throw new Error(`The view "${name}" is added twice`);
  views.set(name, draw);
}

// The drawing of the view `name`. A name the table gives that no module
// added is a fault of the app, drawn as the problem page like any failure.
export function viewNamed(name) {
  const draw = views.get(name);
  if (!draw) throw new Error(`The view "${name}" is missing`);
  return draw;
}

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
  if (!app.identity.server_id) return viewNamed('link')();
  if (!app.session) return viewNamed('sign-in')();
  try {
    app.me = await api('/me');
  } catch (problem) {
    if (problem.code === 'signed_out') return viewNamed('sign-in')(problem.message);
    if (problem.code === 'no_access') return viewNamed('no-access')();
    if (problem.code === 'pending') return viewNamed('pending')();
    throw problem;
  }
  const libraries = await api('/libraries');
  return routeSignedIn(path, libraries);
}

function routeSignedIn(path, libraries) {
  const match = matchRoute(path);
  if (match.view === 'redirect') {
    history.replaceState(null, '', match.to);
    return routeSignedIn(match.to, libraries);
  }
  return viewNamed(match.view)(match, libraries);
}

export function signOut() {
  endSession();
  go('/', true);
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
