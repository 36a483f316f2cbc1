// The player and "Now playing" in headless Chromium against the real server
// and the Tessary stand-in: what the player asks for and says when it gets
// no stream, a stop the server refuses, and a stream that starts while the
// page is open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from '../e2e/harness.mjs';
import { heading, launchBrowser, watchedPage, waitFor } from './browser.mjs';
import { browseFixture, api, screenshots, signedIn } from './browse_fixture.mjs';

let s;
let server;
let owner;
let viewer;
let ownerBrowser;
let viewerBrowser;
browseFixture({ viewerSignedIn: true, ready: (fx) => ({ s, server, owner, viewer, ownerBrowser, viewerBrowser } = fx) });

test('the player sends what this browser can play and says why when it gets no stream', async () => {
  const items = (await api('GET', '/libraries/1/items', viewer)).json;
  const heat = items.find((i) => i.title === 'Heat');
  const playsNothing = () => {
    HTMLMediaElement.prototype.canPlayType = () => '';
  };
  const refused = (route) =>
    route.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: "you can't play this here", code: 'not_allowed' }) });
  for (const { name, init, route, check } of [
    {
      name: 'this browser',
      check: async (page, body) => {
        assert.deepEqual(Object.keys(body), ['containers', 'video_codecs', 'audio_codecs', 'max_height', 'hdr']);
        assert.deepEqual(body.containers, ['mp4', 'webm']);
        assert.ok(body.video_codecs.includes('h264') && body.audio_codecs.includes('aac'), JSON.stringify(body));
        assert.equal(body.max_height, 2160);
        await page.locator('.player video').waitFor();
        await waitFor(() => page.locator('.player video').getAttribute('src'), new RegExp(`/items/${heat.id}/stream\\?`));
      },
    },
    {
      name: 'a browser that plays nothing',
      init: playsNothing,
      check: async (page, body, raw) => {
        assert.equal(raw, JSON.stringify({ containers: [], video_codecs: [], audio_codecs: [], max_height: 2160, hdr: false }));
        const decision = (await api('POST', `/items/${heat.id}/playback`, viewer, body)).json;
        const label = { remux: 'Repackage', transcode_audio: 'Convert audio', transcode: 'Transcode' }[decision.method];
        await waitFor(() => page.locator('.player .pill.warn').textContent(), label);
        await waitFor(
          () => page.locator('.player .note').textContent(),
          `This browser needs the server to ${label.toLowerCase()} this file (${decision.reasons.join('; ')}). That isn't built yet; it's next on the list.`,
        );
        await waitFor(() => page.locator('.player video').count(), 0);
      },
    },
    {
      name: 'a refused request',
      route: refused,
      check: async (page) => {
        const button = page.getByRole('button', { name: '▶ Play' });
        await page.locator('.player .note', { hasText: "You can't play this here." }).waitFor();
        await waitFor(() => button.isEnabled(), true);
        await waitFor(() => page.locator('.player .pill').count(), 0);
      },
    },
  ]) {
    const page = await watchedPage(viewerBrowser, { allow: (text, url) => Boolean(route) && url.includes('/playback') && /status of 403/.test(text) });
    if (init) await page.addInitScript(init);
    if (route) await page.route('**/api/v1/items/*/playback', route);
    await page.goto(`${server.url}/item/${heat.id}`);
    await heading(page, 'Heat');
    const sent = page.waitForRequest((r) => r.url().endsWith(`/api/v1/items/${heat.id}/playback`) && r.method() === 'POST');
    await page.getByRole('button', { name: '▶ Play' }).click();
    const raw = (await sent).postData();
    if (!route) await page.locator('.player .pill').waitFor();
    await check(page, JSON.parse(raw), raw);
    assert.deepEqual(await page.troubles(), [], name);
    await page.close();
  }
});

test('a stop the server refuses is told in an alert, and the page is drawn again', async (t) => {
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await signedIn(browser, 'olga', (text, url) => url.includes('/api/v1/sessions/') && /status of 404/.test(text));
  await heading(page, 'Welcome back, olga');
  const fake = { id: 'gone', username: 'vic', item_id: 1, title: 'Heat', device: 'Chrome on Linux', address: '127.0.0.1', away: false, via_relay: false, sending: false, method: 'direct_play', bitrate_bps: 0, bytes_sent: 1500, started_at: Date.now() / 1000 - 90, position_secs: null, duration_secs: null };
  // One stream that the server no longer knows.
  await page.route('**/api/v1/sessions', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([fake]) }));
  await page.goto(server.url + '/dashboard/streams');
  const row = page.locator('.stream', { hasText: 'Heat' });
  await row.waitFor();
  await waitFor(() => row.locator('.stream-side .note').textContent(), '1.5 KB sent · started 2 min ago');
  await waitFor(() => row.locator('.pill').textContent(), 'Buffered');
  await waitFor(() => row.locator('.pill').getAttribute('title'), 'The player has loaded ahead');
  await waitFor(() => row.locator('[role="meter"]').count(), 0);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message()]);
    d.accept();
  });
  const drawn = page.waitForRequest((r) => r.url().endsWith('/api/v1/identity'));
  await row.getByRole('button', { name: 'Stop' }).click();
  await drawn;
  await heading(page, 'Now playing');
  await waitFor(() => dialogs.map(([type]) => type), ['confirm', 'alert']);
  assert.equal(dialogs[1][1], 'Stream not found.');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('"Now playing" picks up a stream that starts while it is open', async (t) => {
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await signedIn(browser, 'olga');
  await heading(page, 'Welcome back, olga');
  await page.goto(server.url + '/dashboard/streams');
  await heading(page, 'Now playing');
  await page.locator('.dash-body').waitFor();
  await waitFor(() => page.locator('.stream', { hasText: 'mia' }).count(), 0);

  // mia plays an episode from another player while the page stays open.
  const episode = (await api('GET', '/libraries/2/items', 'mia')).json[0];
  const profile = { containers: ['mp4'], video_codecs: ['h264'], audio_codecs: ['aac'], max_height: 2160, hdr: false };
  const decision = (await api('POST', `/items/${episode.id}/playback`, 'mia', profile)).json;
  assert.equal(decision.method, 'direct_play');
  const r = await request(server.port, { path: decision.stream_url, headers: { 'user-agent': 'VLC/3.0.18 LibVLC/3.0.18', range: 'bytes=0-1023' } });
  assert.equal(r.status, 206);

  const row = page.locator('.stream', { hasText: 'mia' });
  await row.waitFor({ timeout: 20000 });
  await waitFor(() => row.locator('.stream-main .note').first().textContent(), /^mia · VLC · at home · 127\.0\.0\.1$/);
  await waitFor(() => row.locator('.stream-title').textContent(), episode.title);
  assert.deepEqual(await page.troubles(), []);
});
