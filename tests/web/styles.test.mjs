// The two stylesheets as rules: every class or element is styled in one of
// them only, so its look never depends on which one the page loads last,
// and no selector has two rules of its own in one place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const SHEETS = ['quillmar.css', 'local.css'];
const read = (name) => readFileSync(fileURLToPath(new URL(`../../server/web/${name}`, import.meta.url)), 'utf8');

// The style rules of a stylesheet as { selectors, media }; the blocks of
// @font-face and @keyframes are left out, @media blocks are opened.
export function styleRules(text) {
  text = text.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules = [];
  const media = [];
  let head = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '}') {
      media.pop();
      head = '';
    } else if (c !== '{') {
      head += c;
    } else if (head.trim().startsWith('@media')) {
      media.push(head.trim().replace(/\s+/g, ' '));
      head = '';
    } else {
      let depth = 1;
      let j = i + 1;
      for (; depth > 0; j++) {
        if (j >= text.length) throw new Error(`unclosed block after "${head.trim()}"`);
        if (text[j] === '{') depth += 1;
        else if (text[j] === '}') depth -= 1;
      }
      if (!head.trim().startsWith('@')) rules.push({ selectors: head.split(',').map((s) => s.trim().replace(/\s+/g, ' ')), media: media.join(' ') });
      head = '';
      i = j - 1;
    }
  }
  return rules;
}

// What a selector styles: every class of the part it styles, its last one
// (".tile .note" styles notes, ".btn.ghost:hover" ghost buttons), or, when
// that part names no class (".fold summary", ".meter.warn > span"), of the
// nearest part before it that does; a selector without any class styles its
// first part's element, pseudo-class or attribute. The classes of a
// pseudo-class's argument (":not(.x)") are not what it styles.
export function subjectsOf(selector) {
  const parts = selector.replace(/\([^)]*\)/g, '()').split(/\s*[\s>+~]\s*/).filter(Boolean);
  for (const part of [...parts].reverse()) {
    const classes = part.match(/\.[\w-]+/g);
    if (classes) return [...new Set(classes)];
  }
  const first = parts[0] ?? selector;
  return [/^(?:[\w-]+|\*|:[\w-]+|\[[\w-]+)/.exec(first)?.[0] ?? first];
}

test('the rule reader and the subject of a selector', () => {
  const rules = styleRules('/* a { } */ a, .b > c { x: 1 } @font-face { y: 2 } @media (w) { .d:hover { z: 3 } } @keyframes k { to { q: 1 } } e {}');
  assert.deepEqual(rules, [
    { selectors: ['a', '.b > c'], media: '' },
    { selectors: ['.d:hover'], media: '@media (w)' },
    { selectors: ['e'], media: '' },
  ]);
  for (const [selector, want] of [
    ['a.tile:hover', ['.tile']],
    ['.page-head .segmented', ['.segmented']],
    ['.tile .note', ['.note']],
    ['.guide summary .note', ['.note']],
    ['.btn.ghost:hover', ['.btn', '.ghost']],
    ['.auth-card .btn.wide', ['.btn', '.wide']],
    ['.meter.warn > span', ['.meter', '.warn']],
    ['.panel-box > .inline-form + .inline-form', ['.inline-form']],
    ['.fold > :not(summary)', ['.fold']],
    ['.card:not(.poster) span', ['.card']],
    ['.auth-card > *', ['.auth-card']],
    ['input[type="checkbox"]', ['input']],
    ['*::before', ['*']],
    [':root', [':root']],
    ['[hidden]', ['[hidden']],
    ['.step[aria-current="step"]::before', ['.step']],
  ]) assert.deepEqual(subjectsOf(selector), want, selector);
});

test('every class and element is styled in one stylesheet only', () => {
  const sheetsOf = new Map();
  for (const sheet of SHEETS) {
    for (const rule of styleRules(read(sheet))) {
      for (const selector of rule.selectors) {
        for (const subject of subjectsOf(selector)) sheetsOf.set(subject, [...new Set([...(sheetsOf.get(subject) ?? []), sheet])]);
      }
    }
  }
  assert.ok(sheetsOf.size > 100, `${sheetsOf.size} subjects read`);
  assert.deepEqual([...sheetsOf].filter(([, sheets]) => sheets.length > 1).map(([subject]) => subject), []);
});

test('no selector has two rules of its own in one stylesheet and media', () => {
  for (const sheet of SHEETS) {
    const alone = styleRules(read(sheet)).filter((r) => r.selectors.length === 1).map((r) => `${r.media} ${r.selectors[0]}`.trim());
    assert.deepEqual(alone.filter((key, i) => alone.indexOf(key) !== i), [], sheet);
  }
});
