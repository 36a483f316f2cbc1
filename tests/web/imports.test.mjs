// The order of the web app's modules, read from their import statements:
// each imports only its own layer or lower ones, no two import each other
// in a circle, and the entry reaches every module, so every view is added
// before the first drawing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const appDir = fileURLToPath(new URL('../../server/web/app/', import.meta.url));
const ENTRY = 'main.js';

// Lowest first. A name ending in "/" holds the folder's modules not named
// in an earlier layer.
const LAYERS = [
  ['state.js', 'labels.js', 'formats.js', 'admin_labels.js', 'problems.js'], // no page, no calls
  ['dom.js'], // element builders and widgets
  ['client.js'], // calls to this server and Tessary
  ['routes.js', 'nav.js'], // the routing table, navigation and drawing
  ['shell.js'], // the frame of the signed-in pages
  ['views/adder.js', 'views/shared.js'], // widgets of more than one view
  ['views/'], // the views, which add their drawings by name
  [ENTRY],
];

function layerOf(name) {
  const exact = LAYERS.findIndex((layer) => layer.includes(name));
  if (exact >= 0) return exact;
  return LAYERS.findIndex((layer) => layer.some((entry) => entry.endsWith('/') && name.startsWith(entry) && !name.slice(entry.length).includes('/')));
}

function modules(dir = appDir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return modules(full);
    return e.name.endsWith('.js') ? [path.relative(appDir, full).split(path.sep).join('/')] : [];
  });
}

// Static imports and re-exports, side-effect imports and dynamic imports.
const IMPORTS = [
  /^\s*(?:import|export)\s+(?:[\w$*{}\s,]+?\s+from\s+)?(['"])([^'"\n]+)\1/gm,
  /\bimport\s*\(\s*(['"])([^'"\n]+)\1\s*\)/g,
];

function importsOf(name) {
  const text = readFileSync(path.join(appDir, name), 'utf8');
  const found = new Set();
  for (const re of IMPORTS) {
    for (const m of text.matchAll(re)) {
      const spec = m[2];
      assert.ok(spec.startsWith('./') || spec.startsWith('../'), `${name} imports "${spec}": the app uses only its own modules`);
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(name), spec));
      assert.ok(existsSync(path.join(appDir, target)), `${name} imports "${spec}", which is missing`);
      found.add(target);
    }
  }
  return [...found];
}

const graph = () => new Map(modules().map((name) => [name, importsOf(name)]));

// The first circle found, as the path that closes it, or null.
function findCycle(edges) {
  const state = new Map(); // name -> 'open' while on the path, 'done' after
  const trail = [];
  function visit(name) {
    if (state.get(name) === 'done') return null;
    if (state.get(name) === 'open') return [...trail.slice(trail.indexOf(name)), name];
    state.set(name, 'open');
    trail.push(name);
    for (const next of edges.get(name) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    state.set(name, 'done');
    return null;
  }
  for (const name of [...edges.keys()].sort()) {
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

test('the circle finder finds circles and only circles', () => {
  for (const [edges, want] of [
    [{ a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    [{ a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']],
    [{ a: ['b'], b: ['b'] }, ['b', 'b']],
  ]) assert.deepEqual(findCycle(new Map(Object.entries(edges))), want);
});

test('the import statements are all found', () => {
  const edges = graph();
  assert.ok(edges.get('nav.js').includes('client.js'));
  assert.ok(edges.get('views/libraries.js').includes('views/adder.js'));
  assert.ok(edges.get(ENTRY).includes('views/settings.js'), 'a side-effect import');
});

test('every module sits in a layer and imports only its own layer or lower ones', () => {
  for (const [name, targets] of graph()) {
    const layer = layerOf(name);
    assert.ok(layer >= 0, `${name} is in no layer of this test: add it where it belongs`);
    for (const target of targets) {
      assert.ok(layerOf(target) <= layer, `${name} imports ${target}, a module above it`);
    }
  }
});

test('no modules import each other in a circle', () => {
  const cycle = findCycle(graph());
  assert.equal(cycle, null, `import circle: ${cycle?.join(' -> ')}`);
});

test('the entry reaches every module', () => {
  const edges = graph();
  const reached = new Set();
  const walk = (name) => {
    if (reached.has(name)) return;
    reached.add(name);
    for (const next of edges.get(name)) walk(next);
  };
  walk(ENTRY);
  assert.deepEqual([...edges.keys()].filter((name) => !reached.has(name)), []);
});
