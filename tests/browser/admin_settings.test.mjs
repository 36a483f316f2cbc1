// The dashboard's settings page in headless Chromium against the real
// server and the Tessary stand-in: settings changes reach the identity and
// the activity, and the relay switch follows the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { request, waitUntil } from '../e2e/harness.mjs';
import { startLinked } from '../e2e/relay_support.mjs';
import { standinAndBrowser, linkedServer, film, heading, signIn, watchedPage, screenshots, waitFor } from './browser.mjs';

let s;
let context;
standinAndBrowser((shared) => ({ s, context } = shared));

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

test('settings changes show in the identity and the activity, and the relay switch follows the relay', async () => {
  const server = await startLinked(s);
  const system = () => api(server, 'srv-relay', 'owner', '/system');
  await s.waitForTunnel(15000);
  // The server notes the tunnel a moment after the stand-in has it.
  await waitUntil(async () => (await system()).relay_connected, { message: 'the relay to count as connected' });
  const page = await watchedPage(context);
  await page.goto(server.url + '/dashboard/settings');
  await signIn(page, 'owner');
  await heading(page, 'Settings');
  const relay = page.locator('.setting-row');
  await waitFor(() => relay.locator('.pill').textContent(), 'Connected');
  await waitFor(() => relay.locator('.pill').getAttribute('class'), 'pill good');
  await screenshots(page, 'settings');

  await page.getByLabel('Server name').fill('Attic');
  await page.getByRole('button', { name: 'Save' }).first().click();
  await page.locator('.page-head .eyebrow', { hasText: 'Attic' }).waitFor();
  await waitFor(async () => JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text).name, 'Attic');
  await waitFor(() => page.locator('.local-badge').textContent(), 'Attic');

  await page.getByLabel('Look for new files').selectOption({ label: 'Every 6 hours' });
  await page.getByRole('button', { name: 'Save' }).last().click();
  await page.waitForResponse((r) => r.url().endsWith('/api/v1/settings') && r.request().method() === 'GET');
  await page.getByLabel('Look for new files').locator('option:checked', { hasText: 'Every 6 hours' }).waitFor({ state: 'attached' });
  await waitFor(async () => (await api(server, 'srv-relay', 'owner', '/settings')).scan_interval_minutes, 360);

  answerDialog(page, true);
  await relay.getByRole('button', { name: 'Turn off' }).click();
  await relay.getByRole('button', { name: 'Turn on' }).waitFor();
  await waitFor(() => relay.locator('.pill').textContent(), 'Off');
  await waitFor(async () => (await api(server, 'srv-relay', 'owner', '/settings')).relay_enabled, false);
  await relay.getByRole('button', { name: 'Turn on' }).click();
  await relay.getByRole('button', { name: 'Turn off' }).waitFor();
  await waitFor(() => relay.locator('.pill').textContent(), /^(Connecting…|Connected)$/);

  // An interval set elsewhere is offered last, and chosen.
  await api(server, 'srv-relay', 'owner', '/settings', { method: 'PATCH', json: { scan_interval_minutes: 45 } });
  await page.reload();
  await heading(page, 'Settings');
  const options = page.getByLabel('Look for new files').locator('option');
  await waitFor(() => options.last().textContent(), 'Every 45 minutes');
  await waitFor(() => page.getByLabel('Look for new files').inputValue(), '45');

  await page.getByRole('link', { name: 'Activity', exact: true }).click();
  await heading(page, 'Activity');
  await page.getByRole('radio', { name: 'Server' }).click();
  const entries = page.locator('.activity.kind-server .message');
  await entries.first().waitFor();
  await waitFor(() => entries.allTextContents(), (messages) => messages.length >= 4 && messages.some((m) => m.includes('Attic')), {
    message: 'four or more server entries, one naming Attic',
  });
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});

test('with the relay forced off the switch is disabled and names the setting', async () => {
  const server = await linkedServer(s, 'srv-forced', [['rosa', 'owner']]);
  const page = await watchedPage(context);
  await page.goto(server.url + '/dashboard/settings#update');
  await signIn(page, 'rosa');
  await heading(page, 'Settings');
  const relay = page.locator('.setting-row');
  await waitFor(() => relay.locator('.pill').textContent(), "Off in the server's configuration (QUILLMAR_RELAY=off)");
  await waitFor(() => relay.getByRole('button', { name: 'Turn on' }).isDisabled(), true);
  await waitFor(() => page.getByText('Listening on port').textContent(), `Listening on port ${server.port}`);
  await waitFor(() => page.locator('#update .facts dd').first().textContent(), '1.1.0 (up to date)');
  await waitFor(() => page.locator('#update').isVisible(), true);
  // Facts are set in the mono family, served by the server itself.
  const mono = () =>
    page.evaluate(async () => {
      await document.fonts.load('14px "Geist Mono"');
      return [getComputedStyle(document.querySelector('.facts dd')).fontFamily, document.fonts.check('14px "Geist Mono"')];
    });
  await waitFor(mono, ([family, loaded]) => /^"?Geist Mono"?,/.test(family) && loaded === true, { message: 'the facts in Geist Mono, loaded' });
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
