// The pages before the app, in headless Chromium against the real server and
// the Tessary stand-in: a new owner links the server (by signing in, or with
// a claim token and signing in after), adds libraries through the folder
// browser and lands at home; a stranger and a pending person see their
// pages; the session survives a reload and goes with a sign-out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startServer, startSeededServer, linkSql, tempDir, runSqlite } from '../e2e/harness.mjs';
import { standinAndBrowser, heading, signIn, watchedPage, screenshots, refused, waitFor } from './browser.mjs';

let s;
let context;
// Servers are stopped with the test that started them.
const servers = [];
standinAndBrowser((shared) => ({ s, context } = shared));

async function unlinkedServer() {
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Fresh Box' } });
  servers.push(server);
  return server;
}

// A folder tree with a film made by ffmpeg and an empty shows folder.
function mediaTree() {
  const root = tempDir('quillmar-media-');
  mkdirSync(path.join(root, 'Films'));
  mkdirSync(path.join(root, 'TV_Shows'));
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(root, 'Films', 'Arrival (2016).mp4'),
  ]);
  return root;
}

const storedSession = (page) => page.evaluate(() => localStorage.getItem('quillmar.session'));
const pathname = (page) => new URL(page.url()).pathname;


// The whole first run: linking, two libraries with a scan, home, a reload
// and a sign-out, a dozen page loads in all.
test('a new owner links the server by signing in, adds libraries through the folder browser and lands at home', { timeout: 180000 }, async () => {
  const server = await unlinkedServer();
  const root = mediaTree();
  const page = await watchedPage(context);

  await page.goto(server.url + '/');
  await heading(page, 'Set up your server');
  await waitFor(() => page.title(), 'Set up Quillmar');
  await waitFor(() => page.getByLabel('Server name').inputValue(), 'Fresh Box');
  await waitFor(() => page.locator('.steps').getAttribute('aria-label'), 'Step 1 of 2');
  await screenshots(page, 'setup-link-sign-in');
  await page.getByRole('radio', { name: 'Use a claim token' }).click();
  await waitFor(() => page.getByLabel('Claim token').getAttribute('placeholder'), 'qct_…');
  await screenshots(page, 'setup-link-token');
  await page.getByRole('radio', { name: 'Sign in' }).click();

  await page.getByLabel('Server name').fill('Den of Tests');
  await page.getByLabel('Username or email').fill('ada');
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in and link this server' }).click();
  const claim = await s.waitForRequest('POST /servers/claim', 10000);
  assert.equal(claim.json.name, 'Den of Tests');

  await heading(page, 'Add your libraries');
  await waitFor(() => pathname(page), '/setup');
  await waitFor(() => page.title(), 'Den of Tests · Quillmar');
  await waitFor(() => storedSession(page), /^qss_/);
  await waitFor(() => page.locator('.step.done').getAttribute('data-n'), '1');
  await waitFor(() => page.getByRole('button', { name: 'Skip for now' }).count(), 1);
  await screenshots(page, 'setup-libraries-empty');

  // The browser opens at the typed folder; the shows folder names itself.
  await page.getByLabel('Folder').fill(root);
  await page.getByRole('button', { name: 'Browse…' }).click();
  await page.getByRole('button', { name: 'TV_Shows', exact: true }).waitFor();
  await screenshots(page, 'setup-libraries-browser');
  await page.getByRole('button', { name: 'TV_Shows', exact: true }).click();
  await page.getByText('No folders in here.').waitFor();
  await page.getByRole('button', { name: 'Choose this folder' }).click();
  await waitFor(() => page.getByLabel('Folder').inputValue(), path.join(root, 'TV_Shows'));
  await waitFor(() => page.getByRole('radio', { name: 'TV shows' }).last().getAttribute('aria-checked'), 'true');
  await waitFor(() => page.locator('input[name="name"]').inputValue(), 'TV Shows');
  await waitFor(() => page.locator('.browser').isHidden(), true);
  await page.getByRole('button', { name: 'Add library' }).click();
  await page.locator('.added', { hasText: 'TV Shows' }).waitFor();
  await waitFor(() => page.getByLabel('Folder').inputValue(), '');

  // With a shows library only, films come first; "Choose" on a row picks it.
  await waitFor(() => page.locator('input[name="name"]').inputValue(), 'Films');
  await page.getByLabel('Folder').fill(root);
  await page.getByRole('button', { name: 'Browse…' }).click();
  await page.locator('.folder', { hasText: 'Films' }).getByRole('button', { name: 'Choose' }).click();
  await page.getByRole('button', { name: 'Add library' }).click();
  await page.locator('.added', { hasText: 'Films' }).waitFor();
  await waitFor(() => page.locator('.added', { hasText: 'Films' }).locator('.note').textContent(), new RegExp(`^Films · ${path.join(root, 'Films').replaceAll('/', '\\/')} · (scanning…|\\d+ films)$`));
  await page.locator('.added', { hasText: 'Films' }).getByText('1 films').waitFor();
  await screenshots(page, 'setup-libraries-added');

  await page.getByRole('button', { name: 'Done, open the dashboard' }).click();
  await page.waitForURL(server.url + '/dashboard');
  await page.getByRole('link', { name: 'Home', exact: true }).click();
  await heading(page, 'Welcome back, ada');
  await waitFor(() => page.getByRole('link', { name: 'Home', exact: true }).getAttribute('aria-current'), 'page');
  await screenshots(page, 'home');

  // A reload keeps the session; signing out drops it, here and at Tessary.
  await page.reload();
  await heading(page, 'Welcome back, ada');
  const session = await waitFor(() => storedSession(page), /^qss_/);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in to Den of Tests');
  await waitFor(() => pathname(page), '/');
  await waitFor(() => storedSession(page), null);
  await s.waitForRequest((r) => r.method === 'DELETE' && r.apiPath === '/sessions/current' && r.headers.authorization === `Bearer ${session}`, 5000);
  await screenshots(page, 'sign-in');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('a claim by token asks the owner to sign in, then leads to step 2', async () => {
  const server = await unlinkedServer();
  const token = s.mintClaimToken({ account: 'bob' });
  // The page shows the refusal in the form; Chromium also logs the 400 itself.
  const page = await watchedPage(context, { allow: refused('/api/v1/setup/claim', 400) });
  await page.goto(server.url + '/somewhere/else');
  await heading(page, 'Set up your server');

  // A refused token shows Tessary's words as a sentence and keeps the fields.
  await page.getByRole('radio', { name: 'Use a claim token' }).click();
  await page.getByLabel('Claim token').fill('qct_not-a-token');
  await page.getByRole('button', { name: 'Link this server' }).click();
  await page.getByRole('alert').filter({ hasText: "This claim token doesn't exist." }).waitFor();
  await waitFor(() => page.getByLabel('Claim token').inputValue(), 'qct_not-a-token');
  await waitFor(() => page.getByRole('button', { name: 'Link this server' }).isEnabled(), true);
  await screenshots(page, 'setup-link-error');

  await page.getByLabel('Claim token').fill(`  ${token}  `);
  await page.getByRole('button', { name: 'Link this server' }).click();
  await heading(page, 'Sign in to Fresh Box');
  await waitFor(() => page.locator('.lead').textContent(), "Linked to bob's account. Sign in to add your libraries.");
  await waitFor(() => pathname(page), '/setup');
  await waitFor(() => storedSession(page), null);
  await screenshots(page, 'sign-in-after-claim');

  await signIn(page, 'bob');
  await heading(page, 'Add your libraries');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('a stranger sees they are not on the server, a pending person waits for approval', async () => {
  const owner = s.addAccount({ username: 'olga' });
  const pending = s.addAccount({ username: 'pat' });
  const record = s.addServer({ id: 'srv-people', owner });
  const server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      people: [
        { id: 1, account_id: owner.id, username: 'olga', email: owner.email, role: 'owner' },
        { id: 2, account_id: pending.id, username: 'pat', email: pending.email, status: 'pending' },
      ],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Hearth' },
  });
  servers.push(server);
  // Chromium logs the refused /me calls as errors; those are what is tested.
  const allow = (text, url) => url.endsWith('/api/v1/me') && /status of 403/.test(text);
  const page = await watchedPage(context, { allow });

  await page.goto(server.url + '/');
  await heading(page, 'Sign in to Hearth');
  await signIn(page, 'sam');
  await heading(page, "You're not on Hearth");
  await waitFor(
    () => page.locator('.lead').textContent(),
    // Against a stand-in on loopback the web site is the default local one.
    'Ask the owner to invite you. Invites you get show up when you sign in at localhost:3000.',
  );
  await waitFor(() => page.getByRole('link', { name: 'Open localhost:3000' }).getAttribute('href'), 'http://localhost:3000/');
  await screenshots(page, 'not-on-this-server');
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in to Hearth');

  await signIn(page, 'pat');
  await heading(page, 'Waiting for approval');
  await waitFor(() => page.locator('.lead').textContent(), 'The owner of Hearth needs to approve you. Reload once they have.');
  await screenshots(page, 'awaiting-approval');
  runSqlite(server.dataDir, "UPDATE users SET status = 'active' WHERE id = 2;");
  await page.getByRole('button', { name: 'Check again' }).click();
  await heading(page, 'Welcome back, pat');
  await waitFor(() => page.getByRole('navigation', { name: 'Server' }).count(), 0);
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
