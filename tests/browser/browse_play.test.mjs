// Browsing and playback in headless Chromium against the real server with a
// scanned library of films and a show made by ffmpeg, and the Tessary
// stand-in: a viewer browses, plays and seeks; the owner sees the stream on
// the dashboard's overview and "Now playing", stops it, and the overview and
// activity tell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { heading, waitFor } from './browser.mjs';
import { browseFixture, api, screenshots, signedIn } from './browse_fixture.mjs';

let s;
let server;
let owner;
let viewer;
let ownerBrowser;
let viewerBrowser;
browseFixture({ bigFilm: true, ready: (fx) => ({ s, server, owner, viewer, ownerBrowser, viewerBrowser } = fx) });

test('a viewer browses, plays and seeks; the owner sees the stream, stops it, and the overview and activity tell', { timeout: 360000 }, async () => {
  // After the stop the player's next range request is refused on purpose.
  const stopped = (text, url) => url.includes('/stream?') || /status of 403/.test(text);
  const vpage = await signedIn(viewerBrowser, 'vic', stopped);
  await heading(vpage, 'Welcome back, vic');
  await waitFor(() => vpage.locator('.shelf-row .card').count(), 6);
  await waitFor(() => vpage.getByRole('navigation', { name: 'Server' }).count(), 0);
  await waitFor(() => vpage.locator('.libs .lib').allTextContents(), ['Films3 films', 'Shows3 episodes']);
  await screenshots(vpage, 'home-with-items');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Shows/ }).click();
  await heading(vpage, 'Shows');
  await waitFor(() => vpage.locator('.page-head .lead').textContent(), '1 shows · 3 episodes');
  await waitFor(() => vpage.locator('.grid .card').count(), 1);
  await waitFor(() => vpage.locator('[aria-current="page"]').textContent(), 'Shows3');
  await screenshots(vpage, 'library-shows');
  await vpage.locator('.grid .card').click();
  await heading(vpage, 'Hearth');
  await waitFor(() => vpage.locator('.item-line').textContent(), /^S\d · E\d/);
  await screenshots(vpage, 'item-episode');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).click();
  await heading(vpage, 'Films');
  await waitFor(() => vpage.locator('.page-head .lead').textContent(), '3 films');
  await screenshots(vpage, 'library-films');

  // A file this browser can't play as it is: the decision and its reasons, no video.
  await vpage.locator('.grid .card', { hasText: 'Brazil' }).click();
  await heading(vpage, 'Brazil');
  await vpage.getByRole('button', { name: '▶ Play' }).click();
  const why = vpage.locator('.player .note');
  await why.waitFor();
  await waitFor(() => why.textContent(), /^This browser needs the server to (repackage|convert audio|transcode) this file \(.+\)\. That isn't built yet; it's next on the list\.$/);
  await waitFor(() => vpage.locator('.player .pill.warn').count(), 1);
  await waitFor(() => vpage.locator('.player video').count(), 0);
  await waitFor(() => vpage.getByRole('button', { name: '▶ Play' }).count(), 0);
  await screenshots(vpage, 'item-not-playable');

  await vpage.locator('.eyebrow', { hasText: '← Films' }).click();
  await heading(vpage, 'Films');
  await vpage.locator('.grid .card', { hasText: 'Arrival' }).click();
  await heading(vpage, 'Arrival');
  await waitFor(() => vpage.locator('.item .poster-title small').textContent(), '2016');
  await waitFor(() => vpage.locator('.facts').textContent(), /^Videoh264 · 640×360Audioaac · 1 chContainer\S+Size\d+ MB$/);
  await screenshots(vpage, 'item');

  await vpage.getByRole('button', { name: '▶ Play' }).click();
  await vpage.locator('.player .pill.good', { hasText: 'Direct play' }).waitFor();
  await vpage.waitForFunction(() => document.querySelector('.player video')?.currentTime > 0.3, null, { timeout: 15000 });
  const middle = await vpage.evaluate(() => {
    const v = document.querySelector('.player video');
    window.__seeked = new Promise((resolve) => v.addEventListener('seeked', resolve, { once: true }));
    v.currentTime = v.duration / 2;
    return v.duration / 2;
  });
  await vpage.evaluate(() => window.__seeked);
  assert.ok(middle > 55, `duration ${middle * 2}`);
  await vpage.waitForFunction((t) => document.querySelector('.player video').currentTime > t, middle, { timeout: 15000 });
  await screenshots(vpage, 'item-playing');

  // The session names the browser as its user agent describes it.
  const sessions = async () => (await api('GET', '/sessions', owner)).json.map(({ username, title, device }) => ({ username, title, device }));
  await waitFor(sessions, [{ username: 'vic', title: 'Arrival', device: 'Chrome on Linux' }]);

  const opage = await signedIn(ownerBrowser, 'olga');
  await heading(opage, 'Welcome back, olga');
  await opage.getByRole('link', { name: 'Overview' }).click();
  await heading(opage, 'Dashboard');
  const playing = opage.locator('.tile', { hasText: 'Now playing' });
  await waitFor(async () => [await playing.locator('.figure').textContent(), await playing.locator('.note').textContent()], ['1', 'vic']);
  await waitFor(() => opage.locator('.streams .stream', { hasText: 'Arrival' }).count(), 1);
  await waitFor(() => opage.locator('.streams').getByRole('button', { name: 'Stop' }).count(), 0);
  await screenshots(opage, 'overview-streaming');
  await opage.getByRole('navigation', { name: 'Server' }).getByRole('link', { name: 'Now playing' }).click();
  await heading(opage, 'Now playing');
  const row = opage.locator('.stream', { hasText: 'Arrival' });
  await row.waitFor();
  await waitFor(() => row.locator('.stream-main .note').first().textContent(), /^vic · Chrome on Linux · at home · 127\.0\.0\.1$/);
  await waitFor(() => row.locator('.stream-side .note').textContent(), /^(\d+(\.\d)? (kbps|Mbps) · )?\d+(\.\d)? (B|KB|MB) sent · started just now$/);
  await screenshots(opage, 'now-playing');

  opage.once('dialog', (d) => {
    assert.equal(d.message(), "Stop vic's stream of Arrival? Their player stops once it runs out of what it already loaded.");
    d.accept();
  });
  await row.getByRole('button', { name: 'Stop' }).click();
  await opage.getByText("Nobody's watching right now").waitFor();
  await waitFor(async () => (await api('GET', '/sessions', owner)).json, []);
  await screenshots(opage, 'now-playing-empty');

  // The player's next request for more of the file is refused.
  await vpage.evaluate(() => {
    const v = document.querySelector('.player video');
    v.currentTime = v.duration - 2;
  });
  await vpage.waitForFunction(() => document.querySelector('.player video').error !== null, null, { timeout: 15000 });

  await opage.getByRole('link', { name: 'Overview' }).click();
  await heading(opage, 'Dashboard');
  await waitFor(() => opage.locator('.streams').count(), 0);
  await waitFor(() => opage.locator('.tile', { hasText: 'Now playing' }).locator('.figure').textContent(), '0');
  await waitFor(() => opage.locator('.tile', { hasText: 'Now playing' }).locator('.note').textContent(), 'Nobody right now');
  await waitFor(() => opage.locator('.tile', { hasText: 'Libraries' }).locator('.figure').textContent(), '3');
  await waitFor(() => opage.locator('.tile', { hasText: 'Libraries' }).locator('.note').textContent(), '6 films and episodes');
  await waitFor(() => opage.locator('.problems li strong').allTextContents(), ["Quillmar can't open Archive"]);
  await waitFor(() => opage.locator('.facts dt', { hasText: 'FFmpeg' }).locator('+ dd').textContent(), 'Found');
  await opage.locator('.activity.kind-play', { hasText: "olga stopped vic's stream of Arrival" }).waitFor();
  await screenshots(opage, 'overview');
  await opage.getByRole('link', { name: 'All activity →' }).click();
  await heading(opage, 'Activity');
  await opage.getByRole('radio', { name: 'Watching' }).click();
  // The play entry is in the unfiltered list too: wait for the filtered one
  // to replace it.
  await opage.waitForFunction(() => document.querySelector('.activity-list .activity')
    && document.querySelectorAll('.activity-list .activity:not(.kind-play)').length === 0, null, { timeout: 15000 });
  await opage.locator('.activity', { hasText: "olga stopped vic's stream of Arrival" }).waitFor();
  await waitFor(() => opage.locator('.activity:not(.kind-play)').count(), 0);
  await waitFor(() => opage.getByRole('radio', { name: 'Watching' }).getAttribute('aria-checked'), 'true');
  await screenshots(opage, 'activity');

  assert.deepEqual(await vpage.troubles(), []);
  assert.deepEqual(await opage.troubles(), []);
});
