// The layout of the signed-in pages in headless Chromium: on a phone the
// wrapping top bar leaves most of the screen to the page, an invite link is
// readable whole in its box, and the dashboard's tiles fill the rows they
// are on rather than leaving empty columns. Also what a page shows when one
// of its lists fails to load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startSeededServer, linkSql, tempDir } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots, refused, DESKTOP, NARROW, waitFor } from './browser.mjs';

const LIMIT = { timeout: 60000 };

let s;
let server;
let context;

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
