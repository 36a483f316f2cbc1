// Which pages the web app shows whom, in headless Chromium against the real
// server and the Tessary stand-in: links left to the browser, items and
// dashboard pages a person may not see, a viewer without libraries, and a
// library whose items fail to load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { heading, launchBrowser, watchedPage, waitFor } from './browser.mjs';
import { browseFixture, api, screenshots, signedIn } from './browse_fixture.mjs';

let s;
let server;
let owner;
let viewer;
let ownerBrowser;
let viewerBrowser;
browseFixture({ viewerSignedIn: true, ready: (fx) => ({ s, server, owner, viewer, ownerBrowser, viewerBrowser } = fx) });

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
  await waitFor(() => page.locator('[aria-current="page"]').count(), 0);
  await screenshots(page, 'not-found');
  await page.goto(server.url + '/libraries');
  await page.getByText("This page doesn't exist").waitFor();
  await waitFor(() => new URL(page.url()).pathname, '/dashboard/libraries');
  assert.deepEqual(await page.troubles(), []);
});

test('who may open which dashboard page', { timeout: 120000 }, async () => {
  const browser = await launchBrowser();
  try {
    for (const [login, links, refused] of [
      ['mia', ['Overview', 'Now playing', 'Libraries', 'People', 'Activity'], ['/dashboard/settings', '/dashboard/nowhere']],
      ['vic', [], ['/dashboard', '/dashboard/streams', '/dashboard/activity', '/dashboard/people', '/dashboard/settings']],
    ]) {
      const page = await signedIn(browser, login);
      await heading(page, `Welcome back, ${login}`);
      const serverNav = page.getByRole('navigation', { name: 'Server' });
      await waitFor(() => (links.length ? serverNav.getByRole('link').allTextContents() : []), links, { message: login });
      await waitFor(() => serverNav.count(), links.length ? 1 : 0, { message: login });
      for (const p of refused) {
        await page.goto(server.url + p);
        await page.getByText("This page doesn't exist").waitFor();
        await waitFor(() => page.locator('[aria-current="page"]').count(), 0, { message: `${login} ${p}` });
      }
      if (login === 'mia') {
        await page.goto(server.url + '/dashboard/activity');
        await heading(page, 'Activity');
        await waitFor(() => page.locator('[aria-current="page"]').textContent(), 'Activity');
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
    await waitFor(() => page.locator('.empty strong').textContent(), 'No libraries yet');
    await waitFor(() => page.locator('.empty p').textContent(), "The owner hasn't shared any libraries with you yet.");
    await waitFor(() => page.locator('.shelf').count(), 0);
    await screenshots(page, 'home-no-libraries');
    assert.deepEqual(await page.troubles(), []);
  } finally {
    await browser.close();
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
  await waitFor(async () => (await page.locator('.shelf-row .card .card-title').allTextContents()).sort(), ['Arrival', 'Brazil', 'Heat']);

  await page.goto(server.url + '/library/2');
  await heading(page, "Quillmar can't load");
  await waitFor(() => page.locator('.auth-card .lead').textContent(), 'The disk is on fire.');
  await screenshots(page, 'problem-page');
  await page.unroute(failing);
  await page.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'Shows');
  await waitFor(() => new URL(page.url()).pathname, '/library/2');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
