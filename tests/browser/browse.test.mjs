// Browsing and playback, and the dashboard's overview, "Now playing" and
// activity, in headless Chromium against the real server with a scanned
// library of films and a show made by ffmpeg, and the Tessary stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startSeededServer, linkSql, tempDir, request } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots as takeScreenshots, NARROW } from './browser.mjs';

let s;
let server;
let owner;
let viewer;
let ownerBrowser;
let viewerBrowser;

// A small film; `big` makes one of 6 Mbps whose noise keeps it from
// compressing, so that no player can load much of it ahead.
function film(file, seconds, { audio = 'aac', big = false } = {}) {
  const source = `testsrc=size=640x360:rate=25:duration=${seconds}${big ? ',noise=alls=30:allf=t' : ''}`;
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', source, '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', ...(big ? ['-b:v', '6M', '-maxrate', '6M', '-bufsize', '12M'] : []), '-pix_fmt', 'yuv420p',
    '-c:a', audio, '-shortest', ...(file.endsWith('.mp4') ? ['-movflags', '+faststart'] : []), file,
  ]);
}

// Films (one in a container this browser can't play), a show with two
// seasons, and a library whose folder is gone.
function mediaTree() {
  const root = tempDir('quillmar-media-');
  const films = path.join(root, 'Films');
  const shows = path.join(root, 'Shows');
  mkdirSync(films);
  mkdirSync(path.join(shows, 'Hearth', 'Season 1'), { recursive: true });
  mkdirSync(path.join(shows, 'Hearth', 'Season 2'), { recursive: true });
  film(path.join(films, 'Arrival (2016).mp4'), 120, { big: true });
  film(path.join(films, 'Heat (1995).mp4'), 2);
  film(path.join(films, 'Brazil (1985).mkv'), 2, { audio: 'ac3' });
  for (const name of ['Season 1/Hearth S01E01.mp4', 'Season 1/Hearth S01E02.mp4', 'Season 2/Hearth S02E01.mp4']) film(path.join(shows, 'Hearth', name), 2);
  return { films, shows, gone: path.join(root, 'Archive') };
}

const api = async (method, p, account, body) => {
  const r = await request(server.port, {
    method,
    path: `/api/v1${p}`,
    headers: { authorization: `Bearer ${s.accessToken({ account })}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, json: r.text ? JSON.parse(r.text) : null };
};

before(async () => {
  s = await startStandin();
  owner = s.addAccount({ username: 'olga' });
  viewer = s.addAccount({ username: 'vic' });
  const manager = s.addAccount({ username: 'mia' });
  const newcomer = s.addAccount({ username: 'nina' });
  const record = s.addServer({ id: 'srv-browse', owner });
  const { films, shows, gone } = mediaTree();
  server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      libraries: [
        { id: 1, name: 'Films', kind: 'movies', path: films },
        { id: 2, name: 'Shows', kind: 'shows', path: shows },
        { id: 3, name: 'Archive', kind: 'movies', path: gone },
      ],
      people: [
        { id: 1, account_id: owner.id, username: 'olga', email: owner.email, role: 'owner' },
        { id: 2, account_id: viewer.id, username: 'vic', email: viewer.email, role: 'viewer', library_ids: [1, 2] },
        { id: 3, account_id: manager.id, username: 'mia', email: manager.email, role: 'manager', library_ids: [1, 2] },
        { id: 4, account_id: newcomer.id, username: 'nina', email: newcomer.email, role: 'viewer' },
      ],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Cinema Room' },
  });
  for (const id of [1, 2]) {
    // A scan answers when it is done; one already running from start-up is waited out.
    let r;
    for (let tries = 0; tries < 150; tries++) {
      r = await api('POST', `/libraries/${id}/scan`, owner);
      if (r.status === 200) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(r.status, 200, `scan of library ${id}: ${JSON.stringify(r.json)}`);
  }
  ownerBrowser = await launchBrowser();
  viewerBrowser = await launchBrowser();
});

after(async () => {
  await ownerBrowser?.close();
  await viewerBrowser?.close();
  await server?.stop();
  await s?.close();
});

// Screenshots at both widths; a narrow window never scrolls sideways.
async function screenshots(page, name) {
  await page.setViewportSize(NARROW);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= NARROW.width, `${name} is ${width} px wide in a ${NARROW.width} px window`);
  return takeScreenshots(page, name);
}

const heading = (page, text) => page.getByRole('heading', { name: text, exact: true }).waitFor({ timeout: 10000 });

async function signedIn(context, login, allow) {
  const page = await watchedPage(context, { allow });
  await page.goto(server.url + '/');
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  return page;
}

test('a viewer browses, plays and seeks; the owner sees the stream, stops it, and the overview and activity tell', async () => {
  // After the stop the player's next range request is refused on purpose.
  const stopped = (text, url) => url.includes('/stream?') || /status of 403/.test(text);
  const vpage = await signedIn(viewerBrowser, 'vic', stopped);
  await heading(vpage, 'Welcome back, vic');
  assert.equal(await vpage.locator('.shelf-row .card').count(), 6);
  assert.equal(await vpage.getByRole('navigation', { name: 'Server' }).count(), 0);
  assert.deepEqual(await vpage.locator('.libs .lib').allTextContents(), ['Films3 films', 'Shows3 episodes']);
  await screenshots(vpage, 'home-with-items');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Shows/ }).click();
  await heading(vpage, 'Shows');
  assert.equal(await vpage.locator('.page-head .lead').textContent(), '1 shows · 3 episodes');
  assert.equal(await vpage.locator('.grid .card').count(), 1);
  assert.equal(await vpage.locator('[aria-current="page"]').textContent(), 'Shows3');
  await screenshots(vpage, 'library-shows');
  await vpage.locator('.grid .card').click();
  await heading(vpage, 'Hearth');
  assert.match(await vpage.locator('.item-line').textContent(), /^S\d · E\d/);
  await screenshots(vpage, 'item-episode');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).click();
  await heading(vpage, 'Films');
  assert.equal(await vpage.locator('.page-head .lead').textContent(), '3 films');
  await screenshots(vpage, 'library-films');

  // A file this browser can't play as it is: the decision and its reasons, no video.
  await vpage.locator('.grid .card', { hasText: 'Brazil' }).click();
  await heading(vpage, 'Brazil');
  await vpage.getByRole('button', { name: '▶ Play' }).click();
  const why = vpage.locator('.player .note');
  await why.waitFor();
  assert.match(await why.textContent(), /^This browser needs the server to (repackage|convert audio|transcode) this file \(.+\)\. That isn't built yet; it's next on the list\.$/);
  assert.equal(await vpage.locator('.player .pill.warn').count(), 1);
  assert.equal(await vpage.locator('.player video').count(), 0);
  assert.equal(await vpage.getByRole('button', { name: '▶ Play' }).count(), 0);
  await screenshots(vpage, 'item-not-playable');

  await vpage.locator('.eyebrow', { hasText: '← Films' }).click();
  await heading(vpage, 'Films');
  await vpage.locator('.grid .card', { hasText: 'Arrival' }).click();
  await heading(vpage, 'Arrival');
  assert.equal(await vpage.locator('.item .poster-title small').textContent(), '2016');
  assert.match(await vpage.locator('.facts').textContent(), /^Videoh264 · 640×360Audioaac · 1 chContainer\S+Size\d+ MB$/);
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
  const sessions = (await api('GET', '/sessions', owner)).json;
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].username, 'vic');
  assert.equal(sessions[0].title, 'Arrival');
  assert.equal(sessions[0].device, 'Chrome on Linux');

  const opage = await signedIn(ownerBrowser, 'olga');
  await heading(opage, 'Welcome back, olga');
  await opage.getByRole('link', { name: 'Overview' }).click();
  await heading(opage, 'Dashboard');
  const playing = opage.locator('.tile', { hasText: 'Now playing' });
  assert.deepEqual([await playing.locator('.figure').textContent(), await playing.locator('.note').textContent()], ['1', 'vic']);
  assert.equal(await opage.locator('.streams .stream', { hasText: 'Arrival' }).count(), 1);
  assert.equal(await opage.locator('.streams').getByRole('button', { name: 'Stop' }).count(), 0);
  await screenshots(opage, 'overview-streaming');
  await opage.getByRole('navigation', { name: 'Server' }).getByRole('link', { name: 'Now playing' }).click();
  await heading(opage, 'Now playing');
  const row = opage.locator('.stream', { hasText: 'Arrival' });
  await row.waitFor();
  assert.match(await row.locator('.stream-main .note').first().textContent(), /^vic · Chrome on Linux · at home · 127\.0\.0\.1$/);
  assert.match(await row.locator('.stream-side .note').textContent(), /^(\d+(\.\d)? (kbps|Mbps) · )?\d+(\.\d)? (B|KB|MB) sent · started just now$/);
  await screenshots(opage, 'now-playing');

  opage.once('dialog', (d) => {
    assert.equal(d.message(), "Stop vic's stream of Arrival? Their player stops once it runs out of what it already loaded.");
    d.accept();
  });
  await row.getByRole('button', { name: 'Stop' }).click();
  await opage.getByText("Nobody's watching right now").waitFor();
  assert.deepEqual((await api('GET', '/sessions', owner)).json, []);
  await screenshots(opage, 'now-playing-empty');

  // The player's next request for more of the file is refused.
  await vpage.evaluate(() => {
    const v = document.querySelector('.player video');
    v.currentTime = v.duration - 2;
  });
  await vpage.waitForFunction(() => document.querySelector('.player video').error !== null, null, { timeout: 15000 });

  await opage.getByRole('link', { name: 'Overview' }).click();
  await heading(opage, 'Dashboard');
  assert.equal(await opage.locator('.streams').count(), 0);
  assert.equal(await opage.locator('.tile', { hasText: 'Now playing' }).locator('.figure').textContent(), '0');
  assert.equal(await opage.locator('.tile', { hasText: 'Now playing' }).locator('.note').textContent(), 'Nobody right now');
  assert.equal(await opage.locator('.tile', { hasText: 'Libraries' }).locator('.figure').textContent(), '3');
  assert.equal(await opage.locator('.tile', { hasText: 'Libraries' }).locator('.note').textContent(), '6 films and episodes');
  assert.deepEqual(await opage.locator('.problems li strong').allTextContents(), ["Quillmar can't open Archive"]);
  assert.equal(await opage.locator('.facts dt', { hasText: 'FFmpeg' }).locator('+ dd').textContent(), 'Found');
  await opage.locator('.activity.kind-play', { hasText: "olga stopped vic's stream of Arrival" }).waitFor();
  await screenshots(opage, 'overview');
  await opage.getByRole('link', { name: 'All activity →' }).click();
  await heading(opage, 'Activity');
  await opage.getByRole('radio', { name: 'Watching' }).click();
  await opage.locator('.activity', { hasText: "olga stopped vic's stream of Arrival" }).waitFor();
  assert.equal(await opage.locator('.activity:not(.kind-play)').count(), 0);
  assert.equal(await opage.getByRole('radio', { name: 'Watching' }).getAttribute('aria-checked'), 'true');
  await screenshots(opage, 'activity');

  assert.deepEqual(await vpage.troubles(), []);
  assert.deepEqual(await opage.troubles(), []);
});

test('a modified click leaves the link to the browser; an item the viewer may not see does not exist', async () => {
  const page = await watchedPage(viewerBrowser, { allow: (text, url) => url.includes('/api/v1/items/') && /status of 404/.test(text) });
  await page.goto(server.url + '/');
  await heading(page, 'Welcome back, vic');
  const opened = viewerBrowser.waitForEvent('page');
  await page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).click({ modifiers: ['Control'] });
  const tab = await opened;
  assert.equal(new URL(page.url()).pathname, '/');
  await tab.close();

  await page.goto(server.url + '/item/9999');
  await page.getByText("This page doesn't exist").waitFor();
  assert.equal(await page.locator('[aria-current="page"]').count(), 0);
  await screenshots(page, 'not-found');
  await page.goto(server.url + '/libraries');
  await page.getByText("This page doesn't exist").waitFor();
  assert.equal(new URL(page.url()).pathname, '/dashboard/libraries');
  assert.deepEqual(await page.troubles(), []);
});

test('who may open which dashboard page', async () => {
  const browser = await launchBrowser();
  try {
    for (const [login, links, refused] of [
      ['mia', ['Overview', 'Now playing', 'Libraries', 'People', 'Activity'], ['/dashboard/settings', '/dashboard/nowhere']],
      ['vic', [], ['/dashboard', '/dashboard/streams', '/dashboard/activity', '/dashboard/people', '/dashboard/settings']],
    ]) {
      const page = await signedIn(browser, login);
      await heading(page, `Welcome back, ${login}`);
      const serverNav = page.getByRole('navigation', { name: 'Server' });
      assert.deepEqual(links.length ? await serverNav.getByRole('link').allTextContents() : [], links, login);
      assert.equal(await serverNav.count(), links.length ? 1 : 0, login);
      for (const p of refused) {
        await page.goto(server.url + p);
        await page.getByText("This page doesn't exist").waitFor();
        assert.equal(await page.locator('[aria-current="page"]').count(), 0, `${login} ${p}`);
      }
      if (login === 'mia') {
        await page.goto(server.url + '/dashboard/activity');
        await heading(page, 'Activity');
        assert.equal(await page.locator('[aria-current="page"]').textContent(), 'Activity');
      }
      assert.deepEqual(await page.troubles(), [], login);
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('a viewer without libraries is told so at home', async () => {
  const browser = await launchBrowser();
  try {
    const page = await signedIn(browser, 'nina');
    await heading(page, 'Welcome back, nina');
    assert.equal(await page.locator('.empty strong').textContent(), 'No libraries yet');
    assert.equal(await page.locator('.empty p').textContent(), "The owner hasn't shared any libraries with you yet.");
    assert.equal(await page.locator('.shelf').count(), 0);
    await screenshots(page, 'home-no-libraries');
    assert.deepEqual(await page.troubles(), []);
  } finally {
    await browser.close();
  }
});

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
        assert.match(await page.locator('.player video').getAttribute('src'), new RegExp(`/items/${heat.id}/stream\\?`));
      },
    },
    {
      name: 'a browser that plays nothing',
      init: playsNothing,
      check: async (page, body, raw) => {
        assert.equal(raw, JSON.stringify({ containers: [], video_codecs: [], audio_codecs: [], max_height: 2160, hdr: false }));
        const decision = (await api('POST', `/items/${heat.id}/playback`, viewer, body)).json;
        const label = { remux: 'Repackage', transcode_audio: 'Convert audio', transcode: 'Transcode' }[decision.method];
        assert.equal(await page.locator('.player .pill.warn').textContent(), label);
        assert.equal(
          await page.locator('.player .note').textContent(),
          `This browser needs the server to ${label.toLowerCase()} this file (${decision.reasons.join('; ')}). That isn't built yet; it's next on the list.`,
        );
        assert.equal(await page.locator('.player video').count(), 0);
      },
    },
    {
      name: 'a refused request',
      route: refused,
      check: async (page) => {
        const button = page.getByRole('button', { name: '▶ Play' });
        await page.locator('.player .note', { hasText: "You can't play this here." }).waitFor();
        assert.equal(await button.isEnabled(), true);
        assert.equal(await page.locator('.player .pill').count(), 0);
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

test('a library whose items fail to load: home drops its items, its page offers to try again', async () => {
  const failing = '**/api/v1/libraries/2/items';
  const page = await watchedPage(viewerBrowser, { allow: (text, url) => url.includes('/libraries/2/items') && /status of 500/.test(text) });
  await page.route(failing, (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'the disk is on fire', code: 'internal' }) }),
  );
  await page.goto(server.url + '/');
  await heading(page, 'Welcome back, vic');
  assert.deepEqual((await page.locator('.shelf-row .card .card-title').allTextContents()).sort(), ['Arrival', 'Brazil', 'Heat']);

  await page.goto(server.url + '/library/2');
  await heading(page, "Quillmar can't load");
  assert.equal(await page.locator('.auth-card .lead').textContent(), 'The disk is on fire.');
  await screenshots(page, 'problem-page');
  await page.unroute(failing);
  await page.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'Shows');
  assert.equal(new URL(page.url()).pathname, '/library/2');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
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
  assert.equal(await row.locator('.stream-side .note').textContent(), '1.5 KB sent · started 2 min ago');
  assert.equal(await row.locator('.pill').textContent(), 'Buffered');
  assert.equal(await row.locator('.pill').getAttribute('title'), 'The player has loaded ahead');
  assert.equal(await row.locator('[role="meter"]').count(), 0);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message()]);
    d.accept();
  });
  const drawn = page.waitForRequest((r) => r.url().endsWith('/api/v1/identity'));
  await row.getByRole('button', { name: 'Stop' }).click();
  await drawn;
  await heading(page, 'Now playing');
  assert.deepEqual(dialogs.map(([type]) => type), ['confirm', 'alert']);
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
  assert.equal(await page.locator('.stream', { hasText: 'mia' }).count(), 0);

  // mia plays an episode from another player while the page stays open.
  const episode = (await api('GET', '/libraries/2/items', 'mia')).json[0];
  const profile = { containers: ['mp4'], video_codecs: ['h264'], audio_codecs: ['aac'], max_height: 2160, hdr: false };
  const decision = (await api('POST', `/items/${episode.id}/playback`, 'mia', profile)).json;
  assert.equal(decision.method, 'direct_play');
  const r = await request(server.port, { path: decision.stream_url, headers: { 'user-agent': 'VLC/3.0.18 LibVLC/3.0.18', range: 'bytes=0-1023' } });
  assert.equal(r.status, 206);

  const row = page.locator('.stream', { hasText: 'mia' });
  await row.waitFor({ timeout: 20000 });
  assert.match(await row.locator('.stream-main .note').first().textContent(), /^mia · VLC · at home · 127\.0\.0\.1$/);
  assert.equal(await row.locator('.stream-title').textContent(), episode.title);
  assert.deepEqual(await page.troubles(), []);
});
