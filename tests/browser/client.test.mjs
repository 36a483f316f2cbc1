// The web app's client rules in headless Chromium: the problem page when the
// server can't be reached, the single retry of a refused token, the end of a
// Tessary session, and a browser that refuses local storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSeededServer, linkSql } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';
import { launchBrowser, watchedPage, screenshots, waitFor } from './browser.mjs';

let s;
let server;
let context;
let record;

before(async () => {
  s = await startStandin();
  const owner = s.addAccount({ username: 'olga' });
  record = s.addServer({ id: 'srv-client', owner });
  server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      people: [{ id: 1, account_id: owner.id, username: 'olga', email: owner.email, role: 'owner' }],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Attic' },
  });
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  await server?.stop();
  await s?.close();
});

const heading = (page, text) => page.getByRole('heading', { name: text, exact: true }).waitFor({ timeout: 10000 });
const tokenCalls = () => s.requests.filter((r) => r.method === 'POST' && r.apiPath === `/servers/${record.id}/token`).length;

async function signIn(page, login) {
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

test('a server that cannot be reached shows the problem page, and "Try again" draws the page', async () => {
  const identity = `${server.url}/api/v1/identity`;
  const page = await watchedPage(context, { allow: (text, url) => url === identity || text === 'net::ERR_FAILED' });
  await page.route(identity, (route) => route.abort());
  await page.goto(server.url + '/dashboard');
  await heading(page, "Quillmar can't load");
  await waitFor(() => page.locator('.lead').textContent(), "Can't reach this server.");
  await screenshots(page, 'problem-page');
  await page.unroute(identity);
  await page.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'Sign in to Attic');
  await waitFor(() => page.title(), 'Attic · Quillmar');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('a 401 from the server is tried once more with a fresh token; the second 401 reaches the page', async () => {
  const me = `${server.url}/api/v1/me`;
  const page = await watchedPage(context, { allow: (text, url) => url === me && /status of 40[13]/.test(text) });
  await page.goto(server.url + '/');
  await heading(page, 'Sign in to Attic');
  // Signed in as a stranger, /me answers 403 and no library is read.
  await signIn(page, 'sam');
  await heading(page, "You're not on Attic");

  const seen = [];
  await page.route(me, async (route) => {
    seen.push(route.request().headers().authorization);
    await route.fulfill({ status: 401, contentType: 'application/json', body: '{"code":"signed_out","error":"this token has expired"}' });
  });
  const before = tokenCalls();
  await page.reload();
  await heading(page, 'Sign in to Attic');
  await waitFor(() => page.locator('.lead').textContent(), 'This token has expired.');
  // After a reload the token is fetched once; the refusal fetches it again.
  await waitFor(() => ({ refused: seen.length, tokens: tokenCalls() - before }), { refused: 2, tokens: 2 });
  // The session itself is still good: without the refusal the page comes back.
  await page.unroute(me);
  await page.reload();
  await heading(page, "You're not on Attic");
  await waitFor(() => tokenCalls() - before, 3);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in to Attic');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('a session Tessary no longer knows is dropped, and the sign-in page says so', async () => {
  const tokenUrl = `${s.url}/api/v1/servers/${record.id}/token`;
  const page = await watchedPage(context, { allow: (text, url) => url === tokenUrl && /status of 401/.test(text) });
  await page.addInitScript(() => localStorage.setItem('quillmar.session', 'qss_forgotten'));
  await page.goto(server.url + '/');
  await heading(page, 'Sign in to Attic');
  await waitFor(() => page.locator('.lead').textContent(), 'Your session has ended. Sign in again.');
  await waitFor(() => page.evaluate(() => localStorage.getItem('quillmar.session')), null);
  await screenshots(page, 'sign-in-session-ended');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('in a browser that refuses local storage, signing in lasts until the next reload', async () => {
  const page = await watchedPage(context, { allow: (text, url) => url.endsWith('/api/v1/me') && /status of 403/.test(text) });
  await page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new DOMException('storage is off', 'SecurityError');
      },
    });
  });
  await page.goto(server.url + '/');
  await heading(page, 'Sign in to Attic');
  await signIn(page, 'sam');
  await heading(page, "You're not on Attic");
  await page.reload();
  await heading(page, 'Sign in to Attic');
  await waitFor(() => page.locator('.lead').textContent(), 'Use your Quillmar account.');
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
