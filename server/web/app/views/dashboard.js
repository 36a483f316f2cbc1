// The dashboard's frame: which pages exist, who may open them, and each
// page drawn inside the shell with its own entry marked.
import { app } from '../state.js';
import { dashboardPagesFor } from '../labels.js';
import { head } from '../dom.js';
import { shell } from '../shell.js';
import { notFound } from '../nav.js';

const PAGES = {};

export async function dashboardRoute(path, libraries) {
  const page = dashboardPagesFor(app.me?.role).find((p) => p.path === path);
  if (!page) return shell(libraries, null, notFound());
  const build = PAGES[path] ?? (() => head(page.label));
  return shell(libraries, path, await build(libraries));
}
