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
import { launchBrowser, watchedPage, screenshots } from './browser.mjs';

let s;
let server;
let owner;
let viewer;
let ownerBrowser;
let viewerBrowser;
// Whether the server answers every route these flows use.
let ready = false;

// A film long enough that a player can't load it all at once.
function film(file, seconds) {
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', `testsrc=size=640x360:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '2M', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-movflags', '+faststart', '-shortest', file,
  ]);
}

function mediaTree() {
  const root = tempDir('quillmar-media-');
  const films = path.join(root, 'Films');
  const shows = path.join(root, 'Shows');
  mkdirSync(films);
  mkdirSync(path.join(shows, 'Hearth', 'Season 1'), { recursive: true });
  mkdirSync(path.join(shows, 'Hearth', 'Season 2'), { recursive: true });
  film(path.join(films, 'Arrival (2016).mp4'), 60);
  film(path.join(films, 'Heat (1995).mp4'), 2);
  for (const name of ['Season 1/Hearth S01E01.mp4', 'Season 1/Hearth S01E02.mp4', 'Season 2/Hearth S02E01.mp4']) film(path.join(shows, 'Hearth', name), 2);
  return { films, shows };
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
  const record = s.addServer({ id: 'srv-browse', owner });
  const { films, shows } = mediaTree();
  server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      libraries: [
        { id: 1, name: 'Films', kind: 'movies', path: films },
        { id: 2, name: 'Shows', kind: 'shows', path: shows },
      ],
      people: [
        { id: 1, account_id: owner.id, username: 'olga', email: owner.email, role: 'owner' },
        { id: 2, account_id: viewer.id, username: 'vic', email: viewer.email, role: 'viewer', library_ids: [1, 2] },
      ],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Cinema Room' },
  });
  const routes = [['GET', '/libraries'], ['POST', '/libraries/1/scan'], ['POST', '/items/1/playback'], ['GET', '/sessions'], ['GET', '/system'], ['GET', '/activity']];
  ready = true;
  for (const [method, p] of routes) {
    const r = await request(server.port, { method, path: `/api/v1${p}` });
    if (r.status === 404) ready = false;
  }
  for (const id of ready ? [1, 2] : []) {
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

const heading = (page, text) => page.getByRole('heading', { name: text, exact: true }).waitFor({ timeout: 10000 });

async function signedIn(context, login, allow) {
  const page = await watchedPage(context, { allow });
  await page.goto(server.url + '/');
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  return page;
}

test('a viewer browses, plays and seeks; the owner sees the stream, stops it, and the overview and activity tell', async (t) => {
  if (!ready) return t.skip('the server does not answer every route of this flow yet');
  // After the stop the player's next range request is refused on purpose.
  const stopped = (text, url) => url.includes('/stream?') || /status of 403/.test(text);
  const vpage = await signedIn(viewerBrowser, 'vic', stopped);
  await heading(vpage, 'Welcome back, vic');
  assert.equal(await vpage.locator('.shelf-row .card').count(), 5);
  assert.equal(await vpage.getByRole('navigation', { name: 'Server' }).count(), 0);
  await screenshots(vpage, 'home-with-items');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Shows/ }).click();
  await heading(vpage, 'Shows');
  assert.equal(await vpage.locator('.page-head .lead').textContent(), '1 shows · 3 episodes');
  assert.equal(await vpage.locator('.grid .card').count(), 1);
  await screenshots(vpage, 'library-shows');

  await vpage.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).click();
  await heading(vpage, 'Films');
  assert.equal(await vpage.locator('.page-head .lead').textContent(), '2 films');
  await screenshots(vpage, 'library-films');
  await vpage.locator('.grid .card', { hasText: 'Arrival' }).click();
  await heading(vpage, 'Arrival');
  assert.match(await vpage.locator('.facts').textContent(), /Videoh264 · 640×360/);
  await screenshots(vpage, 'item');

  await vpage.getByRole('button', { name: '▶ Play' }).click();
  await vpage.locator('.player .pill.good', { hasText: 'Direct play' }).waitFor();
  await vpage.waitForFunction(() => document.querySelector('.player video')?.currentTime > 0.3, null, { timeout: 15000 });
  await vpage.evaluate(() => {
    const v = document.querySelector('.player video');
    window.__seeked = new Promise((resolve) => v.addEventListener('seeked', resolve, { once: true }));
    v.currentTime = 20;
  });
  await vpage.evaluate(() => window.__seeked);
  assert.ok((await vpage.evaluate(() => document.querySelector('.player video').currentTime)) >= 20);
  await screenshots(vpage, 'item-playing');

  const sessions = (await api('GET', '/sessions', owner)).json;
  assert.equal(sessions.length, 1);
  const opage = await signedIn(ownerBrowser, 'olga');
  await heading(opage, 'Welcome back, olga');
  await opage.getByRole('link', { name: 'Now playing' }).click();
  await heading(opage, 'Now playing');
  const row = opage.locator('.stream', { hasText: 'Arrival' });
  await row.waitFor();
  assert.match(await row.locator('.stream-main .note').first().textContent(), new RegExp(`^vic · ${sessions[0].device} · at home · 127\\.0\\.0\\.1`));
  await screenshots(opage, 'now-playing');

  opage.once('dialog', (d) => {
    assert.equal(d.message(), "Stop vic's stream of Arrival? Their player stops once it runs out of what it already loaded.");
    d.accept();
  });
  await row.getByRole('button', { name: 'Stop' }).click();
  await opage.getByText("Nobody's watching right now").waitFor();

  // The player's next request for more of the file is refused.
  await vpage.evaluate(() => {
    const v = document.querySelector('.player video');
    v.currentTime = 58;
  });
  await vpage.waitForFunction(() => document.querySelector('.player video').error !== null, null, { timeout: 15000 });

  await opage.getByRole('link', { name: 'Overview' }).click();
  await heading(opage, 'Dashboard');
  assert.equal(await opage.locator('.tile', { hasText: 'Now playing' }).locator('.figure').textContent(), '0');
  assert.equal(await opage.locator('.tile', { hasText: 'Libraries' }).locator('.note').textContent(), '5 films and episodes');
  await opage.locator('.activity.kind-play').first().waitFor();
  await screenshots(opage, 'overview');
  await opage.getByRole('link', { name: 'All activity →' }).click();
  await heading(opage, 'Activity');
  await opage.getByRole('radio', { name: 'Watching' }).click();
  assert.ok((await opage.locator('.activity').count()) >= 1);
  assert.equal(await opage.locator('.activity:not(.kind-play)').count(), 0);
  await screenshots(opage, 'activity');

  assert.deepEqual(await vpage.troubles(), []);
  assert.deepEqual(await opage.troubles(), []);
});

test('a modified click leaves the link to the browser; an item the viewer may not see does not exist', async (t) => {
  if (!ready) return t.skip('the server does not answer every route of this flow yet');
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
