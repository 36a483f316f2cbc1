// The dashboard's people pages in headless Chromium against the real server
// and the Tessary stand-in: an invite link brings a second person in once
// the owner approves them; a manager's and a viewer's pages are limited by
// their roles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { tempDir, request } from '../e2e/harness.mjs';
import { standinAndBrowser, linkedServer, film, heading, signIn, watchedPage, screenshots, launchBrowser, refused, waitFor } from './browser.mjs';

let s;
let context;
standinAndBrowser((shared) => ({ s, context } = shared));
const card = (page, name) => page.locator('.lib-card', { has: page.getByRole('link', { name, exact: true }) });

// Answers the next browser dialog (prompt or confirm) with `answer`.
const answerDialog = (page, answer) =>
  page.once('dialog', (d) => (answer === null ? d.dismiss() : answer === true ? d.accept() : d.accept(answer)));

// A call to the server's API as `username`.
async function api(server, serverId, username, p, { method = 'GET', json } = {}) {
  const headers = { authorization: `Bearer ${s.accessToken({ account: username, serverId })}` };
  if (json !== undefined) headers['content-type'] = 'application/json';
  const r = await request(server.port, { method, path: `/api/v1${p}`, headers, body: json === undefined ? undefined : JSON.stringify(json) });
  return r.text ? JSON.parse(r.text) : null;
}

test('an invite link brings a second person in once the owner approves them', async () => {
  const libraries = [
    { id: 1, name: 'Films', kind: 'movies', path: tempDir() },
    { id: 2, name: 'Shows', kind: 'shows', path: tempDir() },
  ];
  const server = await linkedServer(s, 'srv-invite', [['ines', 'owner']], { libraries });
  const owner = await watchedPage(context);
  await owner.goto(server.url + '/dashboard/people');
  await signIn(owner, 'ines');
  await heading(owner, 'People');
  const me = owner.locator('.person', { hasText: 'ines (you)' });
  await waitFor(() => me.locator('.chip').textContent(), 'Owner');
  await waitFor(() => me.getByRole('button').count(), 0);
  await waitFor(() => owner.getByRole('heading', { name: 'Open invites' }).count(), 0);

  await owner.getByRole('checkbox', { name: 'Shows' }).uncheck();
  await owner.getByRole('checkbox', { name: 'I approve each person before they get in' }).check();
  const made = owner.waitForRequest((r) => r.url().endsWith('/api/v1/invites') && r.method() === 'POST');
  await owner.getByRole('button', { name: 'Make an invite link' }).click();
  assert.deepEqual((await made).postDataJSON(), { kind: 'link', library_ids: [1], role: 'viewer', require_approval: true });
  await owner.getByText("Send this link to the people you're inviting").waitFor();
  const link = await waitFor(() => owner.locator('.invite-result code').textContent(), /^http:\/\/localhost:3000\/invite\/.+$/);
  const code = link.match(/^http:\/\/localhost:3000\/invite\/(.+)$/)?.[1];
  assert.ok(code, link);
  await screenshots(owner, 'people-invite-made');

  // The second person signs in before they are on the server, accepts the
  // invite (on the product site, stood in for here) and waits.
  const second = await launchBrowser();
  try {
    const guest = await watchedPage(second, { allow: refused('/api/v1/me', 403) });
    await guest.goto(server.url + '/');
    await signIn(guest, 'nia');
    await heading(guest, "You're not on Lantern");
    const accepted = await api(server, 'srv-invite', 'nia', '/invites/accept', { method: 'POST', json: { code } });
    assert.equal(accepted.status, 'pending');
    await guest.reload();
    await heading(guest, 'Waiting for approval');

    await owner.reload();
    await heading(owner, 'Waiting for you');
    const nia = owner.locator('.person', { hasText: 'nia' });
    await waitFor(() => nia.locator('.chip').textContent(), 'Waiting for approval');
    await waitFor(() => nia.locator('.note').textContent(), 'Sees Films');
    await waitFor(() => nia.getByRole('button', { name: 'Decline' }).count(), 1);
    const invite = owner.locator('.invite');
    await waitFor(() => invite.locator('strong').textContent(), 'Anyone with the link');
    await waitFor(() => invite.locator('.note').textContent(), 'Films · Viewer · 1 used');
    await waitFor(() => invite.locator('code').textContent(), link);
    await screenshots(owner, 'people');

    await nia.getByRole('button', { name: 'Approve' }).click();
    await owner.getByRole('heading', { name: 'Waiting for you' }).waitFor({ state: 'detached' });
    const active = owner.locator('.person', { hasText: 'nia' });
    await waitFor(() => active.locator('.chip').textContent(), 'Viewer');
    await waitFor(() => active.getByRole('button', { name: 'Remove' }).count(), 1);

    await guest.getByRole('button', { name: 'Check again' }).click();
    await heading(guest, 'Welcome back, nia');
    const browse = guest.getByRole('navigation', { name: 'Libraries' });
    await waitFor(() => browse.getByRole('link').allTextContents(), ['Home', 'Films0']);
    await waitFor(() => guest.getByRole('navigation', { name: 'Server' }).count(), 0);
    assert.deepEqual(await guest.troubles(), []);
  } finally {
    await second.close();
  }

  await owner.locator('.invite').getByRole('button', { name: 'Withdraw' }).click();
  await owner.getByRole('heading', { name: 'Open invites' }).waitFor({ state: 'detached' });
  await waitFor(() => api(server, 'srv-invite', 'ines', '/invites'), []);

  // Removing asks first; declining the question keeps the person.
  const asked = new Promise((resolve) =>
    owner.once('dialog', (d) => {
      resolve(d.message());
      d.dismiss();
    }),
  );
  await owner.locator('.person', { hasText: 'nia' }).getByRole('button', { name: 'Remove' }).click();
  assert.equal(await asked, 'Remove nia from Lantern? They lose access straight away.');
  answerDialog(owner, true);
  await owner.locator('.person', { hasText: 'nia' }).getByRole('button', { name: 'Remove' }).click();
  await owner.locator('.person', { hasText: 'nia' }).waitFor({ state: 'detached' });
  await waitFor(async () => (await api(server, 'srv-invite', 'ines', '/users')).map((u) => u.username), ['ines']);
  assert.deepEqual(await owner.troubles(), []);
  await owner.close();
});

test("a manager's and a viewer's pages are limited by their roles", async () => {
  const gone = path.join(tempDir(), 'unplugged');
  const series = tempDir();
  film(path.join(series, 'holiday.mp4'));
  const libraries = [
    { id: 1, name: 'Films', kind: 'movies', path: tempDir() },
    { id: 2, name: 'Archive', kind: 'movies', path: gone },
    { id: 3, name: 'Series', kind: 'shows', path: series },
  ];
  const server = await linkedServer(
    s,
    'srv-roles',
    [['oona', 'owner'], ['mack', 'manager'], ['mina', 'manager'], ['vera', 'viewer', 'active', [1]], ['val', 'viewer', 'active', []]],
    { libraries },
  );
  // The dropped identity call further down is what is tested.
  const dropped = (text, url) => url.endsWith('/api/v1/identity') && text.includes('ERR_CONNECTION_REFUSED');
  const page = await watchedPage(context, { allow: dropped });
  await page.goto(server.url + '/dashboard/libraries');
  await signIn(page, 'mack');
  await heading(page, 'Libraries');
  // The first scan at start-up finds an episode without its number.
  const skipped = card(page, 'Series').locator('details.fold');
  await skipped.waitFor();
  await waitFor(() => skipped.locator('summary').textContent(), '1 file skipped');
  await skipped.locator('summary').click();
  await waitFor(() => skipped.locator('.note').textContent(), 'Episodes need the season and episode in the file name, like Show - S01E02.mkv.');
  await waitFor(() => skipped.locator('code').allTextContents(), [path.join(series, 'holiday.mp4')]);
  // The list's next refresh draws a new box, still open.
  const opened = await skipped.elementHandle();
  await page.waitForFunction((el) => !el.isConnected, opened, { timeout: 15000 });
  await waitFor(() => card(page, 'Series').locator('details.fold').getAttribute('open'), '');
  await waitFor(() => page.locator('.lib-card').getByRole('button', { name: 'Scan now' }).count(), 3);
  await waitFor(() => page.getByRole('button', { name: /^(Rename|Remove)$/ }).count(), 0);
  await waitFor(() => page.getByRole('heading', { name: 'Add a library' }).count(), 0);
  const archive = card(page, 'Archive');
  await waitFor(() => archive.locator('.problem-box strong').textContent(), /^Quillmar can't open this folder: .+\.$/);
  await screenshots(page, 'libraries-manager');
  const server_nav = page.getByRole('navigation', { name: 'Server' });
  await waitFor(() => server_nav.getByRole('link').allTextContents(), ['Overview', 'Now playing', 'Libraries', 'People', 'Activity']);

  await page.getByRole('link', { name: 'People', exact: true }).click();
  await heading(page, 'People');
  const removable = page.locator('.person').filter({ has: page.getByRole('button', { name: 'Remove' }) }).locator('strong');
  await waitFor(async () => (await removable.allTextContents()).sort(), ['val', 'vera']);
  await waitFor(() => page.locator('.person', { hasText: 'vera' }).locator('.note').textContent(), 'Sees Films');
  await waitFor(() => page.locator('.person', { hasText: 'val' }).locator('.note').textContent(), 'Sees no libraries');
  await waitFor(() => page.locator('.person', { hasText: 'mina' }).locator('.note').textContent(), 'Sees every library');
  await waitFor(() => page.getByLabel('Role').locator('option').allTextContents(), ['Viewer: watches what you share']);

  await page.goto(server.url + '/dashboard/settings');
  await page.getByText("This page doesn't exist").waitFor();
  await page.getByRole('button', { name: 'Sign out' }).click();

  await signIn(page, 'vera');
  await heading(page, 'Welcome back, vera');
  await waitFor(() => page.getByRole('navigation', { name: 'Server' }).count(), 0);
  for (const p of ['/dashboard/libraries', '/dashboard/people', '/dashboard/settings']) {
    await page.goto(server.url + p);
    await page.getByText("This page doesn't exist").waitFor();
  }
  await screenshots(page, 'not-found');

  // The server gone: the problem page offers to try again.
  await page.route('**/api/v1/identity', (route) => route.abort('connectionrefused'));
  await page.goto(server.url + '/');
  await heading(page, "Quillmar can't load");
  await waitFor(() => page.locator('.lead').textContent(), "Can't reach this server.");
  await screenshots(page, 'problem');
  await page.unroute('**/api/v1/identity');
  await page.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'Welcome back, vera');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
