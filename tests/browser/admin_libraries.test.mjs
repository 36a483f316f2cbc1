// The dashboard's libraries page in headless Chromium against the real
// server and the Tessary stand-in: the owner adds, renames, scans and
// removes a library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { tempDir } from '../e2e/harness.mjs';
import { standinAndBrowser, linkedServer, film, heading, signIn, watchedPage, screenshots, waitFor } from './browser.mjs';

let s;
let context;
standinAndBrowser((shared) => ({ s, context } = shared));
const card = (page, name) => page.locator('.lib-card', { has: page.getByRole('link', { name, exact: true }) });

// Answers the next browser dialog (prompt or confirm) with `answer`.
const answerDialog = (page, answer) =>
  page.once('dialog', (d) => (answer === null ? d.dismiss() : answer === true ? d.accept() : d.accept(answer)));

test('the owner adds, renames, scans and removes a library', async () => {
  const server = await linkedServer(s, 'srv-libs', [['olga', 'owner']]);
  const root = tempDir('quillmar-media-');
  const folder = path.join(root, 'Films');
  mkdirSync(folder);
  film(path.join(folder, 'Arrival (2016).mp4'));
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
  await waitFor(() => films.locator('.lib-figures').textContent(), (text) => text.startsWith('1 films'));
  await waitFor(() => films.locator('.path').textContent(), folder);
  await waitFor(() => films.locator('.chip').textContent(), 'Films');
  await waitFor(() => page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Films/ }).count(), 1);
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
  film(path.join(folder, 'Heat (1995).mp4'));
  const scanned = page.waitForResponse((r) => r.url().endsWith('/scan') && r.request().method() === 'POST');
  await cinema.getByRole('button', { name: 'Scan now' }).click();
  assert.equal((await scanned).status(), 200);
  await cinema.locator('.lib-figures', { hasText: /^2 films/ }).waitFor();
  await cinema.getByText('1 new or changed last time').waitFor();

  answerDialog(page, true);
  await cinema.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No libraries yet').waitFor();
  await waitFor(() => page.getByRole('navigation', { name: 'Libraries' }).getByRole('link', { name: /^Cinema/ }).count(), 0);
  assert.equal(existsSync(path.join(folder, 'Heat (1995).mp4')), true);
  assert.deepEqual(await page.troubles(), []);
  await page.close();
});
