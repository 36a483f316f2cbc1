// What everyone who may use the server sees: home, a library, one film or
// episode, and the player.
import { app } from '../state.js';
import { METHODS, countLabel, methodLabel } from '../labels.js';
import { h, link, pill } from '../dom.js';
import { api } from '../client.js';
import { addView, notFound } from '../nav.js';
import { shell } from '../shell.js';
import { displayTitle, fileSize, hues, oneCardPerShow, recentlyAdded, resolution, runtime, subtitle } from '../formats.js';

export function posterArt(title, year) {
  const [a, b] = hues(title);
  return h(
    'div',
    {
      class: 'poster',
      style: {
        background:
          `radial-gradient(120% 80% at 30% 20%, hsl(${a} 60% 42%), transparent 60%), ` +
          `linear-gradient(160deg, hsl(${a} 45% 22%), hsl(${b} 50% 9%))`,
      },
    },
    h('div', { class: 'poster-title' }, year ? h('small', {}, String(year)) : null, h('span', {}, String(title ?? '').toUpperCase())),
  );
}

export function posterCard(item) {
  const sub = subtitle(item);
  return link(
    `/item/${item.id}`,
    { class: 'card' },
    posterArt(displayTitle(item), item.kind === 'movie' ? item.year : null),
    h('span', { class: 'card-title' }, displayTitle(item)),
    sub ? h('span', { class: 'card-sub' }, sub) : null,
  );
}

const emptyBox = (title, ...text) => h('div', { class: 'empty' }, h('strong', {}, title), h('p', {}, ...text));

export async function homePage(libraries) {
  // A library that can't be read now (removed a moment ago, or its folder
  // gone) leaves the shelf to the others.
  const items = (l) =>
    api(`/libraries/${l.id}/items`).catch((problem) => {
      console.warn(`Recently added leaves out ${l.name}: ${problem?.message}`);
      return [];
    });
  const lists = await Promise.all(libraries.map(items));
  const recent = recentlyAdded(lists);
  let body;
  if (recent.length) {
    body = h('section', { class: 'shelf' }, h('h2', {}, 'Recently added'), h('div', { class: 'shelf-row' }, recent.map(posterCard)));
  } else if (libraries.length) {
    body = emptyBox('Nothing here yet', 'Quillmar scans each library folder for films and episodes. New files show up after the next scan.');
  } else if (app.me?.role === 'owner') {
    body = emptyBox('No libraries yet', link('/dashboard/libraries', {}, 'Add a library'), ' with your films or TV shows and Quillmar scans it right away.');
  } else {
    body = emptyBox('No libraries yet', "The owner hasn't shared any libraries with you yet.");
  }
  return [
    h('header', { class: 'page-head' }, h('p', { class: 'eyebrow' }, app.identity.name), h('h1', {}, `Welcome back, ${app.me?.username ?? ''}`)),
    body,
    libraries.length
      ? h(
          'section',
          { class: 'shelf' },
          h('h2', {}, 'Libraries'),
          h(
            'div',
            { class: 'libs' },
            libraries.map((l) => link(`/library/${l.id}`, { class: 'lib' }, h('strong', {}, l.name), h('span', { class: 'note' }, countLabel(l)))),
          ),
        )
      : null,
  ];
}

export async function libraryPage(libraries, id) {
  const library = libraries.find((l) => String(l.id) === String(id));
  if (!library) return notFound();
  const items = await api(`/libraries/${id}/items`);
  const cards = oneCardPerShow(items);
  const line =
    library.kind === 'shows'
      ? `${cards.length} shows · ${items.length} episodes`
      : `${items.length} films`;
  return [
    h('header', { class: 'page-head' }, h('p', { class: 'eyebrow' }, 'Library'), h('h1', {}, library.name), h('p', { class: 'lead' }, line)),
    cards.length
      ? h('div', { class: 'grid' }, cards.map(posterCard))
      : emptyBox('This library is empty', "Quillmar scans the folder when it's added and when the server starts."),
  ];
}

// What this browser can play, for the playback decision.
export function browserProfile() {
  const video = document.createElement('video');
  const probe = (list) => list.filter(([type]) => video.canPlayType(type) !== '').map(([, name]) => name);
  // Probed in this order: video codecs, audio codecs, then the containers.
  const videoCodecs = probe([
    ['video/mp4; codecs="avc1.640028"', 'h264'],
    ['video/mp4; codecs="hvc1.1.6.L120.90"', 'hevc'],
    ['video/mp4; codecs="av01.0.08M.08"', 'av1'],
    ['video/webm; codecs="vp9"', 'vp9'],
  ]);
  const audioCodecs = probe([
    ['audio/mp4; codecs="mp4a.40.2"', 'aac'],
    ['audio/mpeg', 'mp3'],
    ['audio/mp4; codecs="ec-3"', 'eac3'],
    ['audio/webm; codecs="opus"', 'opus'],
    ['audio/flac', 'flac'],
  ]);
  const containers = probe([
    ['video/mp4', 'mp4'],
    ['video/webm', 'webm'],
  ]);
  return {
    containers,
    video_codecs: videoCodecs,
    audio_codecs: audioCodecs,
    max_height: 2160,
    hdr: window.matchMedia('(dynamic-range: high)').matches,
  };
}

export function player(id) {
  const button = h('button', { type: 'button', class: 'btn' }, '▶ Play');
  const note = h('p', { class: 'note' });
  const block = h('div', { class: 'player' }, button, note);
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = '▶ Starting…';
    note.textContent = '';
    let decision;
    try {
      decision = await api(`/items/${id}/playback`, { method: 'POST', body: browserProfile() });
    } catch (problem) {
      note.textContent = problem?.message || 'Something went wrong.';
      button.disabled = false;
      button.textContent = '▶ Play';
      return;
    }
    const playable = decision.method === 'direct_play' && Boolean(decision.stream_url);
    const label = methodLabel(decision.method);
    const status = pill(label, playable ? 'good' : 'warn');
    if (playable) {
      const video = h('video', { src: decision.stream_url, controls: true, autoplay: true, playsinline: true });
      block.replaceChildren(status, video);
      video.play().catch(() => {});
    } else {
      const action = Object.hasOwn(METHODS, decision.method) ? label.toLowerCase() : 'convert';
      const reasons = (decision.reasons ?? []).join('; ');
      block.replaceChildren(
        status,
        h('p', { class: 'note' }, `This browser needs the server to ${action} this file (${reasons}). That isn't built yet; it's next on the list.`),
      );
    }
  });
  return block;
}

function facts(rows) {
  return h('dl', { class: 'facts' }, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));
}

const joined = (parts) => parts.filter((p) => p !== null && p !== undefined && p !== '' && p !== false).join(' · ');

export function itemPage(libraries, item) {
  const library = libraries.find((l) => l.id === item.library_id);
  const res = resolution(item);
  const sub = subtitle(item);
  const run = runtime(item.duration_secs);
  const video = joined([item.video_codec, item.width && item.height ? `${item.width}×${item.height}` : null, item.hdr]);
  const audio = joined([item.audio_codec, item.audio_channels ? `${item.audio_channels} ch` : null]);
  return h(
    'article',
    { class: 'item' },
    posterArt(displayTitle(item), item.kind === 'movie' ? item.year : null),
    h(
      'div',
      { class: 'item-text' },
      library ? link(`/library/${library.id}`, { class: 'eyebrow' }, `← ${library.name}`) : null,
      h('h1', {}, displayTitle(item)),
      h(
        'p',
        { class: 'item-line' },
        sub ? h('span', {}, sub) : null,
        run ? h('span', {}, run) : null,
        res ? h('span', { class: 'chip' }, res) : null,
        item.hdr ? h('span', { class: 'chip hdr' }, item.hdr) : null,
      ),
      player(item.id),
      facts([
        ['Video', video || 'Unknown'],
        ['Audio', audio || 'Unknown'],
        ['Container', item.container || 'Unknown'],
        ['Size', fileSize(item.size_bytes)],
      ]),
    ),
  );
}

addView('home', async (match, libraries) => shell(libraries, 'home', await homePage(libraries)));
addView('library', async (match, libraries) => shell(libraries, Number(match.id), await libraryPage(libraries, match.id)));
addView('item', async (match, libraries) => {
  let item = null;
  try {
    item = await api(`/items/${match.id}`);
  } catch (problem) {
    if (problem.status !== 404) throw problem;
  }
  return item ? shell(libraries, item.library_id, itemPage(libraries, item)) : shell(libraries, null, notFound());
});
addView('not-found', (match, libraries) => shell(libraries, null, notFound()));
