// Element builders and the small widgets every view uses. Text always goes
// into the page as text nodes, never as markup.
import { app } from './state.js';
import { splitFix } from './labels.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

export function setProps(el, props) {
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on')) el.addEventListener(name.slice(2).toLowerCase(), value);
    else if (name === 'class') el.setAttribute('class', value);
    else if (name === 'style') Object.assign(el.style, value);
    else el.setAttribute(name, value === true ? '' : value);
  }
  return el;
}

export function flatten(children, out = []) {
  for (const c of children) {
    if (Array.isArray(c)) flatten(c, out);
    else if (c !== null && c !== undefined && c !== false) out.push(c);
  }
  return out;
}

function append(el, children) {
  for (const c of flatten(children)) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}

export const h = (tag, props, ...children) => append(setProps(document.createElement(tag), props), children);
export const svg = (tag, props, ...children) => append(setProps(document.createElementNS(SVG_NS, tag), props), children);

export const link = (href, props, ...children) => h('a', { ...props, href, 'data-nav': true }, ...children);

// A link to the product web site, in a new tab.
export function site(path, text, props) {
  const base = String(app.identity?.web_url ?? '').replace(/\/+$/, '');
  return h('a', { ...props, href: base + path, target: '_blank', rel: 'noopener' }, text);
}

export function logo() {
  // Colours from the design tokens go through the style object: presentation
  // attributes don't read custom properties.
  const dots = (r, fill) => [[10, 7], [10, 33], [33, 20]].map(([cx, cy]) => svg('circle', { cx, cy, r, ...fill }));
  const mark = svg(
    'svg',
    { width: 28, height: 28, viewBox: '0 0 40 40', 'aria-hidden': 'true', class: 'mark' },
    svg(
      'defs',
      {},
      svg(
        'linearGradient',
        { id: 'qm-mark', x1: 0, y1: 0, x2: 1, y2: 1 },
        svg('stop', { offset: 0, style: { stopColor: 'var(--accent)' } }),
        svg('stop', { offset: 1, style: { stopColor: 'var(--violet)' } }),
      ),
    ),
    svg('path', {
      d: 'M10 7 L10 33 L33 20 Z',
      fill: 'url(#qm-mark)',
      'fill-opacity': '.22',
      stroke: 'url(#qm-mark)',
      'stroke-width': 4,
      'stroke-linejoin': 'round',
    }),
    dots(5, { fill: 'url(#qm-mark)' }),
    dots(1.9, { style: { fill: 'var(--bg)' } }),
  );
  return h('span', { class: 'logo' }, mark, h('span', { class: 'brand' }, 'quillmar'));
}

// The centred box of the sign-in and setup pages.
export function card({ title, lead, wide, steps }, ...children) {
  return h(
    'main',
    { class: 'auth' },
    h(
      'div',
      { class: wide ? 'auth-card wide' : 'auth-card' },
      logo(),
      steps ?? null,
      h('div', { class: 'auth-head' }, h('h1', {}, title), lead ? h('p', { class: 'lead' }, lead) : null),
      ...children,
    ),
  );
}

export const field = (label, input, hint) =>
  h('label', { class: 'field' }, h('span', { class: 'label' }, label), input, hint ? h('small', { class: 'hint' }, hint) : null);

export function errorLine() {
  const el = h('p', { class: 'error', role: 'alert', hidden: true });
  el.show = (message) => {
    el.textContent = message ?? '';
    el.hidden = !message;
  };
  return el;
}

// Runs `work` on submit with the button busy; a thrown problem shows in the
// form's error line.
export function onSubmit(form, button, busyText, work) {
  const error = errorLine();
  form.append(error);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.show('');
    const text = button.textContent;
    button.disabled = true;
    button.textContent = busyText;
    try {
      await work();
    } catch (problem) {
      error.show(problem?.message || 'Something went wrong.');
    } finally {
      button.disabled = false;
      button.textContent = text;
    }
  });
  return form;
}

// `wrap` is for links, which are read before they are sent: one wraps in
// its box, preferably after a slash, instead of scrolling out of sight.
export function copyable(text, { wrap = false } = {}) {
  const shown = wrap ? String(text).split(/(?<=\/)/).flatMap((part, i) => (i ? [h('wbr'), part] : [part])) : [text];
  const code = h('code', {}, shown);
  const button = h('button', { type: 'button', class: 'btn small ghost', 'aria-label': 'Copy' }, 'Copy');
  let timer = null;
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = 'Copied';
    } catch {
      // The clipboard needs a secure origin; plain HTTP at home often isn't one.
      const range = document.createRange();
      range.selectNodeContents(code);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      button.textContent = 'Selected';
    }
    clearTimeout(timer);
    timer = setTimeout(() => {
      button.textContent = 'Copy';
    }, 1600);
  });
  return h('div', { class: wrap ? 'copyable wrap' : 'copyable' }, code, button);
}

export function fixCommand(fix) {
  const parts = splitFix(fix);
  if (!parts) return h('p', { class: 'note' }, fix);
  return [parts.note ? h('p', { class: 'note' }, parts.note) : null, copyable(parts.command)];
}

export const pill = (text, tone, props) => h('span', { ...props, class: tone ? `pill ${tone}` : 'pill' }, text);

// The head of a dashboard page.
export const head = (title, lead, ...extra) =>
  h(
    'header',
    { class: 'page-head' },
    h('p', { class: 'eyebrow' }, app.identity?.name ?? ''),
    h('h1', {}, title),
    lead ? h('p', { class: 'lead' }, lead) : null,
    ...extra,
  );

// A segmented choice: a radio group of pill buttons. `value` reads the
// choice; setting it selects without calling `onChange`.
export function segmented(label, options, initial, onChange, props) {
  let current = initial;
  const buttons = options.map(([value, text]) =>
    h('button', { type: 'button', role: 'radio', 'aria-checked': String(value === current), 'data-value': value }, text),
  );
  const select = (value) => {
    current = value;
    for (const b of buttons) b.setAttribute('aria-checked', String(b.dataset.value === value));
  };
  for (const b of buttons) {
    b.addEventListener('click', () => {
      select(b.dataset.value);
      onChange?.(current);
    });
  }
  const el = h('div', { ...props, class: `segmented ${props?.class ?? ''}`.trim(), role: 'radiogroup', 'aria-label': label }, buttons);
  Object.defineProperty(el, 'value', { get: () => current, set: select });
  return el;
}

// Replaces an element's content with what `build` gives; the element keeps
// its place.
export async function swap(el, build) {
  const built = await build();
  el.replaceChildren(...flatten([built]).filter((c) => c !== '').map((c) => (c instanceof Node ? c : String(c))));
  return el;
}
