// The dashboard: its frame (the page of its path, when the person's role has
// one), the overview, "Now playing" and the activity feed. The libraries,
// people and settings pages add their views from their own modules.
import { app } from '../state.js';
import { ACTIVITY_KINDS, installLabel, methodLabel } from '../labels.js';
import { dashboardPagesFor } from '../routes.js';
import { ago, bitrate, bytes, uptime } from '../formats.js';
import { collectProblems, gauges, remoteAccess, streamPosition, watchers, whereFrom } from '../problems.js';
import { h, errorLine, fixCommand, head, link, pill, segmented, swap } from '../dom.js';
import { api } from '../client.js';
import { shell } from '../shell.js';
import { addView, autoRefresh, notFound, render, viewNamed } from '../nav.js';
import { meter, updateSteps } from './shared.js';

const joined = (parts) => parts.filter((p) => p !== null && p !== undefined && p !== '').join(' · ');

export function tile(label, value, sub, href) {
  const children = [h('span', { class: 'eyebrow' }, label), h('strong', { class: 'figure' }, value), sub ? h('span', { class: 'note' }, sub) : null];
  return href ? link(href, { class: 'tile' }, children) : h('div', { class: 'tile' }, children);
}

export function activityRow(entry) {
  const at = new Date(entry.at * 1000);
  return h(
    'li',
    { class: `activity kind-${entry.kind}` },
    h('span', { class: 'dot', 'aria-hidden': 'true' }),
    h('span', { class: 'message' }, entry.message),
    h('time', { datetime: at.toISOString(), title: at.toLocaleString() }, ago(entry.at)),
  );
}

export function streamRow(stream, withStop) {
  const where = streamPosition(stream);
  const position = where ? [meter(where.fraction, 'Position', true), h('p', { class: 'note' }, where.text)] : null;
  let stop = null;
  if (withStop) {
    stop = h('button', { type: 'button', class: 'btn small ghost danger' }, 'Stop');
    stop.addEventListener('click', async () => {
      const question = `Stop ${stream.username}'s stream of ${stream.title}? Their player stops once it runs out of what it already loaded.`;
      if (!window.confirm(question)) return;
      stop.disabled = true;
      try {
        await api(`/sessions/${encodeURIComponent(stream.id)}`, { method: 'DELETE' });
      } catch (problem) {
        window.alert(problem?.message || 'Something went wrong.');
      }
      render(false);
    });
  }
  return h(
    'li',
    { class: 'stream' },
    h(
      'div',
      { class: 'stream-main' },
      link(`/item/${stream.item_id}`, { class: 'stream-title' }, stream.title),
      h('p', { class: 'note' }, joined([stream.username, stream.device, whereFrom(stream), stream.address])),
      position,
    ),
    h(
      'div',
      { class: 'stream-side' },
      h(
        'div',
        { class: 'stream-tags' },
        stream.sending
          ? pill('Streaming', 'good', { title: 'Sending the file now' })
          : pill('Buffered', null, { title: 'The player has loaded ahead' }),
        h('span', { class: 'chip' }, methodLabel(stream.method)),
      ),
      h('p', { class: 'note' }, joined([bitrate(stream.bitrate_bps), `${bytes(stream.bytes_sent)} sent`, `started ${ago(stream.started_at)}`])),
      stop,
    ),
  );
}

const facts = (rows) => h('dl', { class: 'facts' }, rows.map(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]));

function overviewBody(system, streams, activity, libraries) {
  const problems = collectProblems(system, libraries);
  const host = system.host ?? {};
  const items = libraries.reduce((n, l) => n + (l.item_count ?? 0), 0);
  return [
    system.update_available
      ? h(
          'div',
          { class: 'notice update' },
          h('strong', {}, `Quillmar ${system.latest_version} is available`),
          h('p', { class: 'note' }, `This server runs ${system.version}.`),
          updateSteps(system.install),
        )
      : null,
    problems.length
      ? h(
          'section',
          { class: 'stack' },
          h('h2', {}, 'Needs attention'),
          h(
            'ul',
            { class: 'problems' },
            problems.map((p) => h('li', {}, h('strong', {}, p.title), h('p', { class: 'note' }, p.text), p.fix ? fixCommand(p.fix) : null)),
          ),
        )
      : null,
    h(
      'div',
      { class: 'tiles' },
      tile('Now playing', String(streams.length), watchers(streams), '/dashboard/streams'),
      tile('Libraries', String(libraries.length), `${items.toLocaleString()} films and episodes`, '/dashboard/libraries'),
      tile('Remote access', remoteAccess(system), null, '/dashboard/settings'),
      tile('Up for', uptime(system.started_at), `Quillmar ${system.version}`),
    ),
    streams.length
      ? h('section', { class: 'stack' }, h('h2', {}, 'Now playing'), h('ul', { class: 'streams' }, streams.slice(0, 3).map((s) => streamRow(s, false))))
      : null,
    h(
      'div',
      { class: 'columns' },
      h(
        'section',
        { class: 'panel-box' },
        h('h2', {}, 'This server'),
        facts([
          ['Name', system.name],
          ['Version', system.version],
          ['Installed', installLabel(system.install)],
          ['Runs as', system.service_user],
          ['Machine', joined([host.hostname, host.os, host.arch])],
          ['Data', system.data_dir],
          ['FFmpeg', host.ffmpeg ? 'Found' : 'Missing'],
          ['GPU', host.gpu ? 'Available for hardware transcoding' : 'None found'],
        ]),
        gauges(system).map((g) => h('div', { class: 'gauge' }, h('p', {}, g.text), meter(g.fraction, g.label))),
      ),
      h(
        'section',
        { class: 'panel-box' },
        h('h2', {}, 'Recent activity'),
        activity.length ? h('ul', { class: 'activity-list' }, activity.map(activityRow)) : h('p', { class: 'note' }, 'Nothing yet.'),
        link('/dashboard/activity', {}, 'All activity →'),
      ),
    ),
  ];
}

async function refreshing(ms, build) {
  const body = h('div', { class: 'dash-body' });
  await swap(body, build);
  autoRefresh(ms, body, () => swap(body, build));
  return body;
}

async function overviewPage() {
  const body = await refreshing(10000, async () => {
    const [system, streams, activity, libraries] = await Promise.all([api('/system'), api('/sessions'), api('/activity?limit=8'), api('/libraries')]);
    return overviewBody(system, streams, activity, libraries);
  });
  return [head('Dashboard'), body];
}

async function streamsPage() {
  const body = await refreshing(5000, async () => {
    const streams = await api('/sessions');
    if (!streams.length)
      return h(
        'div',
        { class: 'empty' },
        h('strong', {}, "Nobody's watching right now"),
        h('p', {}, 'Streams show up here as soon as someone presses play, at home or away.'),
      );
    return h('ul', { class: 'streams' }, streams.map((s) => streamRow(s, true)));
  });
  return [head('Now playing', "Who's watching what. Updates every few seconds."), body];
}

async function activityPage() {
  let kind = '';
  const build = async () => {
    const entries = (await api('/activity?limit=300')).filter((e) => kind === '' || e.kind === kind);
    return entries.length
      ? h('ul', { class: 'activity-list' }, entries.map(activityRow))
      : h('div', { class: 'empty' }, h('strong', {}, 'Nothing here yet'));
  };
  const body = await refreshing(10000, build);
  const tabs = segmented('Show', [['', 'Everything'], ...ACTIVITY_KINDS], '', (value) => {
    kind = value;
    // The entries of the last choice would pass for this one's: a failure
    // shows in their place until the next refresh.
    swap(body, build).catch((problem) => {
      const error = errorLine();
      error.show(problem?.message || 'Something went wrong.');
      body.replaceChildren(error);
    });
  }, { class: 'small' });
  return [head('Activity', "What's happened on this server lately.", tabs), body];
}

// A path under /dashboard that the person's role has no page for does not exist.
async function dashboardRoute(path, libraries) {
  const page = dashboardPagesFor(app.me?.role).find((p) => p.path === path);
  if (!page) return shell(libraries, null, notFound());
  return shell(libraries, path, await viewNamed(page.view)(libraries));
}

addView('dashboard', (match, libraries) => dashboardRoute(match.path, libraries));
addView('overview', overviewPage);
addView('streams', streamsPage);
addView('activity', activityPage);
