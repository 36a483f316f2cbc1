// The layout of the signed-in pages in headless Chromium: on a phone the
// wrapping top bar leaves most of the screen to the page, an invite link is
// readable whole in its box, and the dashboard's tiles fill the rows they
// are on rather than leaving empty columns, and poster titles break between
// words. Also what a page shows when one of its lists fails to load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startSeededServer, linkSql, tempDir, request, waitUntil } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots, refused, film, DESKTOP, NARROW, waitFor } from './browser.mjs';

const LIMIT = { timeout: 60000 };

let s;
let server;
let context;

const POSTER_TITLES = ['Moonlight Harbor', 'The Lighthouse Keepers', 'Everything Everywhere All at Once', 'Supercalifragilisticexpialidocious'];

before(async () => {
  s = await startStandin();
  const owner = s.addAccount({ username: 'olga' });
  const record = s.addServer({ id: 'srv-layout', owner });
  // Three libraries, as a household has them: the rail lists each one.
  const root = tempDir('quillmar-media-');
  const libraries = ['Films', 'TV Shows', 'Home Videos'].map((name, i) => {
    const folder = path.join(root, name);
    mkdirSync(folder);
    return { id: i + 1, name, kind: i === 1 ? 'shows' : 'movies', path: folder };
  });
  // Home Videos holds films whose titles wrap on a phone's posters: words
  // that fit a poster and one that is wider than any.
  for (const title of POSTER_TITLES) film(path.join(libraries[2].path, `${title} (2019).mp4`));
  server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      libraries,
      people: [{ id: 1, account_id: owner.id, username: 'olga', email: owner.email, role: 'owner' }],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Lantern' },
  });
  // A scan answers when it is done; one already running from start-up is waited out.
  const scan = () => request(server.port, { method: 'POST', path: '/api/v1/libraries/3/scan', headers: { authorization: `Bearer ${s.accessToken({ account: owner })}` } });
  await waitUntil(async () => (await scan()).status === 200, { timeoutMs: 30000, intervalMs: 200, message: 'the scan of Home Videos' });
  context = await launchBrowser();
  // The session stays in the context's storage for every page after this one.
  const page = await watchedPage(context);
  await page.goto(server.url + '/');
  await page.getByLabel('Username or email').fill('olga');
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { name: 'Welcome back, olga' }).waitFor({ timeout: 10000 });
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

after(async () => {
  await context?.close();
  await server?.stop();
  await s?.close();
});

// A page of the app at `size`, drawn once `heading` shows.
async function open(t, pathname, heading, size, { allow, before: prepare } = {}) {
  const page = await watchedPage(context, { allow });
  await prepare?.(page);
  t.after(() => page.close());
  await page.setViewportSize(size);
  await page.goto(server.url + pathname);
  await page.getByRole('heading', { name: heading, exact: true }).waitFor({ timeout: 10000 });
  return page;
}

for (const [pathname, heading, shot] of [
  ['/library/1', 'Films', 'layout-library'],
  ['/dashboard', 'Dashboard', 'layout-dashboard'],
]) {
  test(`on a phone the top bar of ${pathname} takes under a quarter of the screen`, LIMIT, async (t) => {
    const page = await open(t, pathname, heading, NARROW);
    await page.locator('.tiles, .empty').first().waitFor();
    await screenshots(page, shot);
    await page.setViewportSize(NARROW);
    const bar = await page.evaluate(() => {
      const rail = document.querySelector('.rail');
      const links = [...rail.querySelectorAll('a, button')].map((el) => el.getBoundingClientRect());
      return {
        height: rail.getBoundingClientRect().height,
        links: links.length,
        shown: links.filter((r) => r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= window.innerWidth).length,
        pageWidth: document.documentElement.scrollWidth,
      };
    });
    assert.ok(bar.height < NARROW.height / 4, `the top bar is ${bar.height} px high`);
    // Still the whole rail: every link and the sign-out button on screen.
    assert.ok(bar.links >= 11, `${bar.links} links in the top bar`);
    assert.equal(bar.shown, bar.links);
    assert.ok(bar.pageWidth <= NARROW.width, `the page is ${bar.pageWidth} px wide`);
    assert.deepEqual(await page.troubles(), []);
  });
}

// Whether a copyable box shows its whole text: nothing scrolled out of view.
const wholeText = (code) => code.evaluate((el) => ({ text: el.textContent, scroll: el.scrollWidth, client: el.clientWidth }));

for (const [size, name] of [
  [NARROW, 'a phone'],
  [DESKTOP, 'a desktop'],
]) {
  test(`an invite link shows whole, with its copy button, on ${name}`, LIMIT, async (t) => {
    const page = await open(t, '/dashboard/people', 'People', size);
    await page.getByRole('button', { name: 'Make an invite link' }).click();
    const made = page.locator('.invite-result .copyable');
    await made.waitFor();
    if (size === NARROW) await screenshots(page, 'layout-invite');
    await page.setViewportSize(size);
    // The new link under the form, then the same link in the open invites.
    const box = await wholeText(made.locator('code'));
    assert.match(box.text, /^http:\/\/localhost:3000\/invite\/[^/]+$/);
    assert.ok(box.scroll <= box.client, `${box.text}: ${box.scroll} px of text in ${box.client} px`);
    await waitFor(() => made.getByRole('button', { name: 'Copy' }).count(), 1);
    await page.reload();
    const row = page.locator('.invite .copyable').last();
    await row.waitFor({ timeout: 10000 });
    const listed = await wholeText(row.locator('code'));
    assert.ok(listed.scroll <= listed.client, `${listed.text}: ${listed.scroll} px of text in ${listed.client} px`);
    await waitFor(() => row.getByRole('button', { name: 'Copy' }).count(), 1);
    assert.deepEqual(await page.troubles(), []);
  });
}

// 1600 px and a phone as well as the desktop: wider windows fit more
// minimum-width columns than there are tiles.
for (const size of [DESKTOP, { width: 1600, height: 900 }, NARROW]) {
  test(`the dashboard's tiles fill their rows at ${size.width}x${size.height}`, LIMIT, async (t) => {
    const page = await open(t, '/dashboard', 'Dashboard', size);
    const tiles = page.locator('.tiles');
    await tiles.waitFor();
    const { grid, rows } = await tiles.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const byTop = new Map();
      for (const tile of el.children) {
        const r = tile.getBoundingClientRect();
        const top = Math.round(r.top);
        byTop.set(top, [...(byTop.get(top) ?? []), { left: r.left, right: r.right }]);
      }
      return { grid: { left: box.left, right: box.right }, rows: [...byTop.values()] };
    });
    assert.equal(rows.flat().length, 4);
    for (const row of rows) {
      assert.ok(Math.abs(row[0].left - grid.left) < 1, `a row starts at ${row[0].left}, the grid at ${grid.left}`);
      const end = row[row.length - 1].right;
      assert.ok(Math.abs(end - grid.right) < 1, `a row of ${row.length} tiles ends at ${end}, the grid at ${grid.right}`);
    }
    assert.deepEqual(await page.troubles(), []);
  });
}

// Each poster title with where its lines start as drawn, the unbroken width
// of each of its words, and how far its text reaches past its poster's sides.
const posterTitles = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.poster-title span')].map((span) => {
      const text = span.firstChild;
      const poster = span.closest('.poster').getBoundingClientRect();
      const starts = [];
      let top = null;
      let outside = 0;
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const box = range.getBoundingClientRect();
        if (box.width === 0) continue; // the space a line ends on
        if (top === null || box.top > top + 1) starts.push(i);
        top = box.top;
        outside = Math.max(outside, poster.left - box.left, box.right - poster.right);
      }
      const widths = {};
      for (const word of text.data.split(/\s+/)) {
        const probe = span.parentElement.appendChild(document.createElement('span'));
        probe.style.cssText = 'position: absolute; visibility: hidden; white-space: nowrap';
        probe.textContent = word;
        widths[word] = probe.getBoundingClientRect().width;
        probe.remove();
      }
      return { title: text.data, starts, widths, poster: poster.width, outside };
    }),
  );

for (const [pathname, heading] of [
  ['/library/3', 'Home Videos'],
  ['/', 'Welcome back, olga'],
]) {
  test(`on a phone the poster titles of ${pathname} break between words, inside one only when it is wider than the poster`, LIMIT, async (t) => {
    const page = await open(t, pathname, heading, NARROW);
    await page.locator('.poster-title span', { hasText: 'SUPERCALIFRAGILISTIC' }).first().waitFor();
    const titles = await posterTitles(page);
    assert.equal(titles.length, POSTER_TITLES.length);
    let brokenInside = 0;
    for (const { title, starts, widths, poster, outside } of titles) {
      const drawn = starts.map((start, i) => title.slice(start, starts[i + 1]).trim()).join(' / ');
      assert.ok(outside <= 0.5, `${title}: its text reaches ${outside} px past the poster: ${drawn}`);
      for (const start of starts.slice(1)) {
        // A line may start after a space or a hyphen; anywhere else it
        // starts inside a word, which must then be wider than the poster.
        if (/[\s-]/.test(title[start - 1])) continue;
        const word = title.slice(0, start).split(/\s+/).pop() + title.slice(start).split(/\s+/)[0];
        assert.ok(widths[word] > poster, `${title} breaks inside ${word} (${widths[word]} px) on a ${poster} px poster: ${drawn}`);
        brokenInside += 1;
      }
    }
    // The check sees a break inside a word: the one wider than any poster.
    assert.ok(brokenInside > 0, 'the longest word is broken');
    assert.deepEqual(await page.troubles(), []);
  });
}

// An answer of this server refused with `status` and `error`.
const refuse = (status, error) => (route) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify({ error, code: 'test' }) });

test("an activity tab whose entries can't be read says so in their place", LIMIT, async (t) => {
  const page = await open(t, '/dashboard/activity', 'Activity', DESKTOP, { allow: refused('/api/v1/activity', 503) });
  await page.locator('.activity-list').waitFor();
  await page.route((url) => url.pathname === '/api/v1/activity', refuse(503, 'the activity log is busy'));
  await page.getByRole('radio', { name: 'Scans' }).click();
  await page.getByRole('alert').filter({ hasText: 'The activity log is busy.' }).waitFor({ timeout: 10000 });
  await waitFor(() => page.locator('.activity-list').count(), 0);
  assert.deepEqual(await page.troubles(), []);
});

test('a library whose films cannot be read leaves the home page to the others, with a warning', LIMIT, async (t) => {
  const warnings = [];
  const page = await open(t, '/', 'Welcome back, olga', DESKTOP, {
    allow: refused('/api/v1/libraries/2/items', 500),
    before: async (p) => {
      p.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
      await p.route((url) => url.pathname === '/api/v1/libraries/2/items', refuse(500, 'the database is locked'));
    },
  });
  await waitFor(() => page.locator('.libs .lib').count(), 3);
  await waitFor(() => warnings, ['Recently added leaves out TV Shows: The database is locked.']);
  assert.deepEqual(await page.troubles(), []);
});
