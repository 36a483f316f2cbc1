// The dashboard's libraries page: a card per library with its scan state,
// problems and actions, and for the owner the library adder.
import { app } from '../state.js';
import { kindLabel } from '../labels.js';
import { scanState, skippedSummary, usedFraction } from '../admin_labels.js';
import { ago, bytes } from '../formats.js';
import { h, fixCommand, head, link, pill, swap } from '../dom.js';
import { api } from '../client.js';
import { addView, autoRefresh, render } from '../nav.js';
import { libraryAdder } from './adder.js';
import { meter } from './shared.js';

const alertProblem = (problem) => window.alert(problem?.message || 'Something went wrong.');

export function scanSummary(library) {
  const state = scanState(library, ago);
  if (state.kind === 'scanning') return h('span', { class: 'pill scanning' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), state.text);
  if (state.kind === 'failed') return pill(state.text, 'warn');
  return h('span', { class: 'note' }, state.text);
}

const codeList = (examples) => h('ul', { class: 'examples' }, (examples ?? []).map((e) => h('li', {}, h('code', {}, e))));

function scanButton(library, refresh) {
  // A redraw that fails leaves the list to the page's next refresh.
  const redraw = () => refresh().catch((problem) => console.warn(`The libraries weren't redrawn after a scan: ${problem?.message}`));
  const button = h('button', { type: 'button', class: 'btn small', disabled: Boolean(library.scanning) }, 'Scan now');
  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = 'Scanning…';
    // The answer comes when the scan ends; the list shows it running before.
    api(`/libraries/${library.id}/scan`, { method: 'POST' })
      .catch(alertProblem)
      .finally(redraw);
    setTimeout(redraw, 400);
  });
  return button;
}

function renameButton(library) {
  return h(
    'button',
    {
      type: 'button',
      class: 'btn small ghost',
      onclick: async () => {
        const answer = window.prompt('New name for this library', library.name);
        if (!answer || answer.trim() === library.name) return;
        try {
          await api(`/libraries/${library.id}`, { method: 'PATCH', body: { name: answer } });
        } catch (problem) {
          alertProblem(problem);
        }
        render(false);
      },
    },
    'Rename',
  );
}

function removeButton(library) {
  return h(
    'button',
    {
      type: 'button',
      class: 'btn small ghost danger',
      onclick: async () => {
        if (!window.confirm(`Remove ${library.name} from Quillmar? The files stay where they are.`)) return;
        try {
          await api(`/libraries/${library.id}`, { method: 'DELETE' });
        } catch (problem) {
          alertProblem(problem);
        }
        render(false);
      },
    },
    'Remove',
  );
}

export function libraryCard(library, refresh) {
  const last = library.last_scan ?? null;
  const report = last?.report ?? null;
  const owner = app.me?.role === 'owner';
  const used = usedFraction(library.space);
  const shows = library.kind === 'shows';
  return h(
    'li',
    { class: 'lib-card' },
    h(
      'div',
      { class: 'lib-head' },
      h('div', { class: 'lib-title' }, link(`/library/${library.id}`, { class: 'lib-name' }, h('strong', {}, library.name)), h('code', { class: 'path' }, library.path)),
      h('span', { class: 'chip' }, kindLabel(library.kind)),
    ),
    h(
      'div',
      { class: 'lib-figures' },
      h('span', {}, h('strong', {}, Number(library.item_count ?? 0).toLocaleString()), shows ? ' episodes' : ' films'),
      h('span', {}, h('strong', {}, bytes(library.size_bytes))),
      report ? h('span', { class: 'note' }, `${report.updated ?? 0} new or changed last time`) : null,
      scanSummary(library),
    ),
    used !== null
      ? h(
          'div',
          { class: 'gauge' },
          meter(used, 'Drive used'),
          h('p', { class: 'note' }, `${bytes(library.space.free_bytes)} free of ${bytes(library.space.total_bytes)} on this drive`),
        )
      : null,
    library.readable === false
      ? h('div', { class: 'problem-box' }, h('strong', {}, `Quillmar can't open this folder: ${library.problem}.`), library.fix ? fixCommand(library.fix) : null)
      : last?.error
        ? h('div', { class: 'problem-box' }, h('strong', {}, 'The last scan failed'), h('p', { class: 'note' }, last.error))
        : null,
    report?.skipped
      ? h(
          'details',
          { class: 'fold', 'data-fold': `${library.id}-skipped` },
          h('summary', {}, skippedSummary(report.skipped)),
          h(
            'p',
            { class: 'note' },
            shows ? 'Episodes need the season and episode in the file name, like Show - S01E02.mkv.' : "These couldn't be added.",
          ),
          codeList(report.skipped_examples),
        )
      : null,
    report?.unreadable
      ? h(
          'details',
          { class: 'fold warn', 'data-fold': `${library.id}-unreadable` },
          h('summary', {}, `${report.unreadable} couldn't be read`),
          codeList(report.unreadable_examples),
          library.fix ? fixCommand(library.fix) : null,
        )
      : null,
    h('div', { class: 'actions' }, scanButton(library, refresh), owner ? renameButton(library) : null, owner ? removeButton(library) : null),
  );
}

export async function librariesPage(libraries) {
  const list = h('div', { class: 'dash-body' });
  const build = async () => {
    const fresh = await api('/libraries');
    if (!fresh.length)
      return h('div', { class: 'empty' }, h('strong', {}, 'No libraries yet'), h('p', {}, 'Add the folders with your films and TV shows below.'));
    const refresh = () => swap(list, build);
    // A box someone opened stays open through the refreshes.
    const open = new Set([...list.querySelectorAll('details[open]')].map((d) => d.dataset.fold));
    const cards = h('ul', { class: 'lib-cards' }, fresh.map((l) => libraryCard(l, refresh)));
    for (const d of cards.querySelectorAll('details')) d.open = open.has(d.dataset.fold);
    return cards;
  };
  await swap(list, build);
  autoRefresh(5000, list, () => swap(list, build));
  const adder =
    app.me?.role === 'owner'
      ? h('section', { class: 'stack' }, h('h2', {}, 'Add a library'), await libraryAdder(libraries, () => render(false)))
      : null;
  return [head('Libraries', "The folders this server shares. Removing a library doesn't delete any files."), list, adder];
}

addView('libraries', librariesPage);
