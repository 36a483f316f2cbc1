// The dashboard's libraries, people and settings pages in headless Chromium
// against the real server and the Tessary stand-in: the owner adds, renames,
// scans and removes a library; an invite link brings a second person in once
// the owner approves them; a manager's and a viewer's pages are limited by
// their roles; settings changes reach the identity and the activity, and the
// relay switch follows the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startSeededServer, linkSql, tempDir, request } from '../e2e/harness.mjs';
import { startLinked } from '../e2e/relay_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots, refused } from './browser.mjs';

let s;
let context;
const servers = [];

before(async () => {
  s = await startStandin();
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  for (const server of servers) await server.stop();
  await s?.close();
});

// A linked server whose people are `people` ([username, role, status,
// library_ids]); the first is the owner.
async function linkedServer(id, people, { libraries = [], env = {} } = {}) {
  const accounts = people.map(([username]) => s.findAccount(username) ?? s.addAccount({ username }));
  const record = s.addServer({ id, owner: accounts[0] });
  const server = await startSeededServer({
    sql: linkSql({
      serverId: id,
      keys: s.keys,
      secret: record.secret,
      libraries,
      people: people.map(([username, role, status, library_ids], i) => ({
        id: i + 1, account_id: accounts[i].id, username, email: accounts[i].email, role, status, library_ids,
      })),
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Lantern', ...env },
  });
  servers.push(server);
  return server;
}

// A call to the server's API as `username`.
async function api(server, serverId, username, p, { method = 'GET', json } = {}) {
  const headers = { authorization: `Bearer ${s.accessToken({ account: username, serverId })}` };
  if (json !== undefined) headers['content-type'] = 'application/json';
  const r = await request(server.port, { method, path: `/api/v1${p}`, headers, body: json === undefined ? undefined : JSON.stringify(json) });
  return r.text ? JSON.parse(r.text) : null;
}

function film(folder, name) {
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(folder, name),
  ]);
}

const heading = (page, text) => page.getByRole('heading', { name: text, exact: true }).waitFor({ timeout: 10000 });
const card = (page, name) => page.locator('.lib-card', { has: page.getByRole('link', { name, exact: true }) });

async function signIn(page, login) {
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

// Answers the next browser dialog (prompt or confirm) with `answer`.
const answerDialog = (page, answer) =>
  page.once('dialog', (d) => (answer === null ? d.dismiss() : answer === true ? d.accept() : d.accept(answer)));

test('the owner adds, renames, scans and removes a library', async () => {
  const server = await linkedServer('srv-libs', [['olga', 'owner']]);
  const root = tempDir('quillmar-media-');
  const folder = path.join(root, 'Films');
  mkdirSync(folder);
  film(folder, 'Arrival (2016).mp4');
  const page = await watchedPage(context);
  const patches = [];
  page.on('request', (r) => r.method() === 'PATCH' && patches.push(r.url()));

  await page.goto(server.url + '/dashboard/libraries');
  await signIn(page, 'olga');
  await heading(page, 'Libraries');
  await page.getByText('No libraries yet').waitFor();
  await heading(page, 'Add a library');
  await screenshots(page, 'libraries-empty');

  await page.getByLabel('Folder').fill(folder);
  await page.getByRole('button', { name: 'Add library' }).click();
  const films = card(page, 'Films');
  await films.getByText('Scanned just now').waitFor();
  assert.equal((await films.locator('.lib-figures').textContent()).startsWith('1 films'), true);
  assert.equal(await films.locator('.path').textContent(), folder);
  assert.equal(await films.locator('.chip').textContent(), 'Films');
  assert.equal(await page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).count(), 1);
  await screenshots(page, 'libraries');

  // Renaming: a cancelled prompt and the same name with blanks send nothing.
  answerDialog(page, null);
  await films.getByRole('button', { name: 'Rename' }).click();
  answerDialog(page, '  Films ');
  await films.getByRole('button', { name: 'Rename' }).click();
  answerDialog(page, 'Cinema');
  await films.getByRole('button', { name: 'Rename' }).click();
  const cinema = card(page, 'Cinema');
  await cinema.waitFor();
  assert.equal(patches.length, 1);
  await page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Cinema/ }).waitFor();

  // Scan now runs at once and the card counts the new film when it is done.
  film(folder, 'Heat (1995).mp4');
  const scanned = page.waitForResponse((r) => r.url().endsWith('/scan') && r.request().method() === 'POST');
  await cinema.getByRole('button', { name: 'Scan now' }).click();
  assert.equal((await scanned).status(), 200);
  await cinema.locator('.lib-figures', { hasText: /^2 films/ }).waitFor();
  await cinema.getByText('1 new or changed last time').waitFor();

  answerDialog(page, true);
  await cinema.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No libraries yet').waitFor();
  assert.equal(await page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Cinema/ }).count(), 0);
  assert.equal(existsSync(path.join(folder, 'Heat (1995).mp4')), true);
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('an invite link brings a second person in once the owner approves them', async () => {
  const libraries = [
    { id: 1, name: 'Films', kind: 'movies', path: tempDir() },
    { id: 2, name: 'Shows', kind: 'shows', path: tempDir() },
  ];
  const server = await linkedServer('srv-invite', [['ines', 'owner']], { libraries });
  const owner = await watchedPage(context);
  await owner.goto(server.url + '/dashboard/people');
  await signIn(owner, 'ines');
  await heading(owner, 'People');
  const me = owner.locator('.person', { hasText: 'ines (you)' });
  assert.equal(await me.locator('.chip').textContent(), 'Owner');
  assert.equal(await me.getByRole('button').count(), 0);
  assert.equal(await owner.getByRole('heading', { name: 'Open invites' }).count(), 0);

  await owner.getByRole('checkbox', { name: 'Shows' }).uncheck();
  await owner.getByRole('checkbox', { name: 'I approve each person before they get in' }).check();
  const made = owner.waitForRequest((r) => r.url().endsWith('/api/v1/invites') && r.method() === 'POST');
  await owner.getByRole('button', { name: 'Make an invite link' }).click();
  assert.deepEqual((await made).postDataJSON(), { kind: 'link', library_ids: [1], role: 'viewer', require_approval: true });
  await owner.getByText("Send this link to the people you're inviting").waitFor();
  const link = await owner.locator('.invite-result code').textContent();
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
    assert.equal(await nia.locator('.chip').textContent(), 'Waiting for approval');
    assert.equal(await nia.locator('.note').textContent(), 'Sees Films');
    assert.equal(await nia.getByRole('button', { name: 'Decline' }).count(), 1);
    const invite = owner.locator('.invite');
    assert.equal(await invite.locator('strong').textContent(), 'Anyone with the link');
    assert.equal(await invite.locator('.note').textContent(), 'Films · Viewer · 1 used');
    assert.equal(await invite.locator('code').textContent(), link);
    await screenshots(owner, 'people');

    await nia.getByRole('button', { name: 'Approve' }).click();
    await owner.getByRole('heading', { name: 'Waiting for you' }).waitFor({ state: 'detached' });
    const active = owner.locator('.person', { hasText: 'nia' });
    assert.equal(await active.locator('.chip').textContent(), 'Viewer');
    assert.equal(await active.getByRole('button', { name: 'Remove' }).count(), 1);

    await guest.getByRole('button', { name: 'Check again' }).click();
    await heading(guest, 'Welcome back, nia');
    const browse = guest.getByRole('navigation', { name: 'Libraries' });
    assert.deepEqual(await browse.getByRole('link').allTextContents(), ['Home', 'Films0']);
    assert.equal(await guest.getByRole('navigation', { name: 'Server' }).count(), 0);
    assert.deepEqual(await guest.troubles(), []);
  } finally {
    await second.close();
  }

  await owner.locator('.invite').getByRole('button', { name: 'Withdraw' }).click();
  await owner.getByRole('heading', { name: 'Open invites' }).waitFor({ state: 'detached' });
  assert.deepEqual(await api(server, 'srv-invite', 'ines', '/invites'), []);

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
  assert.deepEqual((await api(server, 'srv-invite', 'ines', '/users')).map((u) => u.username), ['ines']);
  assert.deepEqual(await owner.troubles(), []);
  await owner.close();
});

test("a manager's and a viewer's pages are limited by their roles", async () => {
  const gone = path.join(tempDir(), 'unplugged');
  const series = tempDir();
  film(series, 'holiday.mp4');
  const libraries = [
    { id: 1, name: 'Films', kind: 'movies', path: tempDir() },
    { id: 2, name: 'Archive', kind: 'movies', path: gone },
    { id: 3, name: 'Series', kind: 'shows', path: series },
  ];
  const server = await linkedServer(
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
  assert.equal(await skipped.locator('summary').textContent(), '1 file skipped');
  await skipped.locator('summary').click();
  assert.equal(await skipped.locator('.note').textContent(), 'Episodes need the season and episode in the file name, like Show - S01E02.mkv.');
  assert.deepEqual(await skipped.locator('code').allTextContents(), [path.join(series, 'holiday.mp4')]);
  // The list's next refresh draws a new box, still open.
  const opened = await skipped.elementHandle();
  await page.waitForFunction((el) => !el.isConnected, opened, { timeout: 15000 });
  assert.equal(await card(page, 'Series').locator('details.fold').getAttribute('open'), '');
  assert.equal(await page.locator('.lib-card').getByRole('button', { name: 'Scan now' }).count(), 3);
  assert.equal(await page.getByRole('button', { name: /^(Rename|Remove)$/ }).count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Add a library' }).count(), 0);
  const archive = card(page, 'Archive');
  assert.match(await archive.locator('.problem-box strong').textContent(), /^Quillmar can't open this folder: .+\.$/);
  await screenshots(page, 'libraries-manager');
  const server_nav = page.getByRole('navigation', { name: 'Server' });
  assert.deepEqual(await server_nav.getByRole('link').allTextContents(), ['Overview', 'Now playing', 'Libraries', 'People', 'Activity']);

  await page.getByRole('link', { name: 'People', exact: true }).click();
  await heading(page, 'People');
  const removable = await page.locator('.person').filter({ has: page.getByRole('button', { name: 'Remove' }) }).locator('strong').allTextContents();
  assert.deepEqual(removable.sort(), ['val', 'vera']);
  assert.equal(await page.locator('.person', { hasText: 'vera' }).locator('.note').textContent(), 'Sees Films');
  assert.equal(await page.locator('.person', { hasText: 'val' }).locator('.note').textContent(), 'Sees no libraries');
  assert.equal(await page.locator('.person', { hasText: 'mina' }).locator('.note').textContent(), 'Sees every library');
  assert.deepEqual(await page.getByLabel('Role').locator('option').allTextContents(), ['Viewer: watches what you share']);

  await page.goto(server.url + '/dashboard/settings');
  await page.getByText("This page doesn't exist").waitFor();
  await page.getByRole('button', { name: 'Sign out' }).click();

  await signIn(page, 'vera');
  await heading(page, 'Welcome back, vera');
  assert.equal(await page.getByRole('navigation', { name: 'Server' }).count(), 0);
  for (const p of ['/dashboard/libraries', '/dashboard/people', '/dashboard/settings']) {
    await page.goto(server.url + p);
    await page.getByText("This page doesn't exist").waitFor();
  }
  await screenshots(page, 'not-found');

  // The server gone: the problem page offers to try again.
  await page.route('**/api/v1/identity', (route) => route.abort('connectionrefused'));
  await page.goto(server.url + '/');
  await heading(page, "Quillmar can't load");
  assert.equal(await page.locator('.lead').textContent(), "Can't reach this server.");
  await screenshots(page, 'problem');
  await page.unroute('**/api/v1/identity');
  await page.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'Welcome back, vera');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('settings changes show in the identity and the activity, and the relay switch follows the relay', async () => {
  const server = await startLinked(s);
  servers.push(server);
  const system = () => api(server, 'srv-relay', 'owner', '/system');
  await s.waitForTunnel(15000);
  // The server notes the tunnel a moment after the stand-in has it.
  for (let i = 0; !(await system()).relay_connected; i++) {
    assert.ok(i < 300, 'the relay never counted as connected');
    await new Promise((r) => setTimeout(r, 50));
  }
  const page = await watchedPage(context);
  await page.goto(server.url + '/dashboard/settings');
  await signIn(page, 'owner');
  await heading(page, 'Settings');
  const relay = page.locator('.setting-row');
  assert.equal(await relay.locator('.pill').textContent(), 'Connected');
  assert.equal(await relay.locator('.pill').getAttribute('class'), 'pill good');
  await screenshots(page, 'settings');

  await page.getByLabel('Server name').fill('Attic');
  await page.getByRole('button', { name: 'Save' }).first().click();
  await page.locator('.page-head .eyebrow', { hasText: 'Attic' }).waitFor();
  assert.equal(JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text).name, 'Attic');
  assert.equal(await page.locator('.local-badge').textContent(), 'Attic');

  await page.getByLabel('Look for new files').selectOption({ label: 'Every 6 hours' });
  await page.getByRole('button', { name: 'Save' }).last().click();
  await page.waitForResponse((r) => r.url().endsWith('/api/v1/settings') && r.request().method() === 'GET');
  await page.getByLabel('Look for new files').locator('option:checked', { hasText: 'Every 6 hours' }).waitFor({ state: 'attached' });
  assert.equal((await api(server, 'srv-relay', 'owner', '/settings')).scan_interval_minutes, 360);

  answerDialog(page, true);
  await relay.getByRole('button', { name: 'Turn off' }).click();
  await relay.getByRole('button', { name: 'Turn on' }).waitFor();
  assert.equal(await relay.locator('.pill').textContent(), 'Off');
  assert.equal((await api(server, 'srv-relay', 'owner', '/settings')).relay_enabled, false);
  await relay.getByRole('button', { name: 'Turn on' }).click();
  await relay.getByRole('button', { name: 'Turn off' }).waitFor();
  assert.match(await relay.locator('.pill').textContent(), /^(Connecting…|Connected)$/);

  // An interval set elsewhere is offered last, and chosen.
  await api(server, 'srv-relay', 'owner', '/settings', { method: 'PATCH', json: { scan_interval_minutes: 45 } });
  await page.reload();
  await heading(page, 'Settings');
  const options = page.getByLabel('Look for new files').locator('option');
  assert.equal(await options.last().textContent(), 'Every 45 minutes');
  assert.equal(await page.getByLabel('Look for new files').inputValue(), '45');

  await page.getByRole('link', { name: 'Activity', exact: true }).click();
  await heading(page, 'Activity');
  await page.getByRole('radio', { name: 'Server' }).click();
  const entries = page.locator('.activity.kind-server .message');
  await entries.first().waitFor();
  const messages = await entries.allTextContents();
  assert.ok(messages.length >= 4, messages.join('\n'));
  assert.ok(messages.some((m) => m.includes('Attic')), messages.join('\n'));
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('with the relay forced off the switch is disabled and names the setting', async () => {
  const server = await linkedServer('srv-forced', [['rosa', 'owner']]);
  const page = await watchedPage(context);
  await page.goto(server.url + '/dashboard/settings#update');
  await signIn(page, 'rosa');
  await heading(page, 'Settings');
  const relay = page.locator('.setting-row');
  assert.equal(await relay.locator('.pill').textContent(), "Off in the server's configuration (QUILLMAR_RELAY=off)");
  assert.equal(await relay.getByRole('button', { name: 'Turn on' }).isDisabled(), true);
  assert.equal(await page.getByText('Listening on port').textContent(), `Listening on port ${server.port}`);
  assert.equal(await page.locator('#update .facts dd').first().textContent(), '1.1.0 (up to date)');
  assert.equal(await page.locator('#update').isVisible(), true);
  // Facts are set in the mono family, served by the server itself.
  const mono = await page.evaluate(async () => {
    await document.fonts.load('14px "Geist Mono"');
    return [getComputedStyle(document.querySelector('.facts dd')).fontFamily, document.fonts.check('14px "Geist Mono"')];
  });
  assert.match(mono[0], /^"?Geist Mono"?,/);
  assert.equal(mono[1], true);
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
