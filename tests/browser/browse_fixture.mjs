// The set-up of the browsing and playback files: the Tessary stand-in, a
// server linked to it as "Cinema Room" with a scanned library of films, a
// show with two seasons and a library whose folder is gone, its people
// (olga the owner, vic a viewer of both libraries, mia a manager, nina a
// viewer without libraries), and a browser each for olga and vic.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { startSeededServer, linkSql, tempDir, request, waitUntil } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots as takeScreenshots, film, heading, NARROW } from './browser.mjs';

// Set once the file's `before` hook ran: s, server, owner, viewer, ownerBrowser, viewerBrowser.
export const fx = {};

// Films (one in a container this browser can't play), a show with two
// seasons, and a library whose folder is gone. `bigFilm` makes Arrival two
// minutes of 6 Mbps, for a player that has to ask for more while it plays.
function mediaTree(bigFilm) {
  const root = tempDir('quillmar-media-');
  const films = path.join(root, 'Films');
  const shows = path.join(root, 'Shows');
  mkdirSync(films);
  mkdirSync(path.join(shows, 'Hearth', 'Season 1'), { recursive: true });
  mkdirSync(path.join(shows, 'Hearth', 'Season 2'), { recursive: true });
  const small = { seconds: 2, size: '640x360', audio: 'aac' };
  film(path.join(films, 'Arrival (2016).mp4'), bigFilm ? { ...small, seconds: 120, big: true } : small);
  film(path.join(films, 'Heat (1995).mp4'), small);
  film(path.join(films, 'Brazil (1985).mkv'), { ...small, audio: 'ac3' });
  for (const name of ['Season 1/Hearth S01E01.mp4', 'Season 1/Hearth S01E02.mp4', 'Season 2/Hearth S02E01.mp4']) film(path.join(shows, 'Hearth', name), small);
  return { films, shows, gone: path.join(root, 'Archive') };
}

// A call to the server's API as `account`; gives { status, json }.
export const api = async (method, p, account, body) => {
  const r = await request(fx.server.port, {
    method,
    path: `/api/v1${p}`,
    headers: { authorization: `Bearer ${fx.s.accessToken({ account })}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, json: r.text ? JSON.parse(r.text) : null };
};

// Registers the file's set-up and tear-down hooks. `viewerSignedIn` signs
// vic in on the viewer's browser beforehand. `ready` gets `fx` once
// the set-up is done (node 20 starts a file's top-level `before` hooks
// together, so another hook can't wait for this one).
export function browseFixture({ bigFilm = false, viewerSignedIn = false, ready = () => {} } = {}) {
  before(
    async () => {
      const s = (fx.s = await startStandin());
      const owner = (fx.owner = s.addAccount({ username: 'olga' }));
      const viewer = (fx.viewer = s.addAccount({ username: 'vic' }));
      const manager = s.addAccount({ username: 'mia' });
      const newcomer = s.addAccount({ username: 'nina' });
      const record = s.addServer({ id: 'srv-browse', owner });
      const { films, shows, gone } = mediaTree(bigFilm);
      fx.server = await startSeededServer({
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
        const r = await waitUntil(
          async () => {
            const r = await api('POST', `/libraries/${id}/scan`, owner);
            return r.status === 200 ? r : null;
          },
          { timeoutMs: 30000, intervalMs: 200, message: `the scan of library ${id}` },
        );
        assert.equal(r.status, 200);
      }
      fx.ownerBrowser = await launchBrowser();
      fx.viewerBrowser = await launchBrowser();
      if (viewerSignedIn) {
        const page = await signedIn(fx.viewerBrowser, 'vic');
        await heading(page, 'Welcome back, vic');
        await page.close();
      }
      ready(fx);
    },
    { timeout: 240000 },
  );
  after(async () => {
    await fx.ownerBrowser?.close();
    await fx.viewerBrowser?.close();
    await fx.server?.stop();
    await fx.s?.close();
  });
}

// Screenshots at both widths; a narrow window never scrolls sideways.
export async function screenshots(page, name) {
  await page.setViewportSize(NARROW);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= NARROW.width, `${name} is ${width} px wide in a ${NARROW.width} px window`);
  return takeScreenshots(page, name);
}

// A new watched page in `context`, signed in as `login`.
export async function signedIn(context, login, allow) {
  const page = await watchedPage(context, { allow });
  await page.goto(fx.server.url + '/');
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  return page;
}
