// Headless Chromium for the browser tests: one launch helper, a watcher that
// collects console errors, failed loads and policy violations of a page, and
// screenshots at a desktop and a narrow width under build/screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { linkSql, ownResource, repoRoot, startSeededServer, tempDir } from '../e2e/harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

export { waitFor } from '../e2e/harness.mjs';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const DESKTOP = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };

// A browser of its own (a persistent context), closed with the test that
// launched it (or with the file, from a `before` hook).
export async function launchBrowser() {
  const context = await chromium.launchPersistentContext(tempDir('quillmar-chromium-'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: DESKTOP,
    env: { ...process.env, NO_PROXY: '127.0.0.1,localhost,::1', no_proxy: '127.0.0.1,localhost,::1' },
  });
  const forget = ownResource('browser', { stop: () => context.close() });
  context.on('close', forget);
  return context;
}

// A new page that records what went wrong on it. `allow` (the console text
// and the URL it names) lets through what a test provokes on purpose, such
// as the 403 a stranger's /me gets, which Chromium logs as an error.
export async function watchedPage(context, { allow = () => false } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !allow(m.text(), m.location()?.url ?? '')) problems.push(`console: ${m.text()} ${m.location()?.url ?? ''}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // A media element drops its request when the page moves on.
    if (r.resourceType() !== 'media' && !allow(r.failure()?.errorText ?? '', r.url())) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.problems = problems;
  // Every policy violation and page problem so far; none is expected.
  page.troubles = async () => [...problems, ...(await page.evaluate(() => window.__violations ?? []))];
  return page;
}

// Lets through Chromium's own console line for one answer a test provokes on
// purpose: the call to `apiPath` refused with `status`. The page itself
// handles the refusal; anything else it logs still counts.
export const refused = (apiPath, status) => (text, url) =>
  new URL(url, 'http://x').pathname === apiPath && text.startsWith('Failed to load resource') && text.includes(`status of ${status} `);

const shotDir = path.join(repoRoot, 'build/screenshots');

// Screenshots of the page as it is, at both widths; gives the file names.
export async function screenshots(page, name) {
  mkdirSync(shotDir, { recursive: true });
  const files = [];
  for (const [width, size] of [
    ['desktop', DESKTOP],
    ['narrow', NARROW],
  ]) {
    await page.setViewportSize(size);
    const file = path.join(shotDir, `${name}-${width}.png`);
    await page.screenshot({ path: file, fullPage: true });
    files.push(file);
  }
  await page.setViewportSize(DESKTOP);
  return files;
}

// ---- the set-up the browser files share ----

// A stand-in and a browser for the whole file: started in a `before` hook,
// closed after its tests. Gives an object whose `s` (the stand-in) and
// `context` (the browser) are there once the hook ran, and hands it to
// `ready` then. (node 20 starts a file's top-level `before` hooks together,
// so a second hook can't count on this one being done.)
export function standinAndBrowser(ready = () => {}) {
  const shared = { s: null, context: null };
  before(async () => {
    shared.s = await startStandin();
    shared.context = await launchBrowser();
    ready(shared);
  });
  after(async () => {
    await shared.context?.close();
    await shared.s?.close();
  });
  return shared;
}

// A server linked to the stand-in `s` as `id`, with people given as
// [username, role, status, library_ids] (the first is the owner; accounts
// are made as needed), `libraries` ([{id, name, kind, path}]) and extra
// `env`. Stopped with the test (or the file) that started it.
export async function linkedServer(s, id, people, { libraries = [], env = {}, name = 'Lantern' } = {}) {
  const accounts = people.map(([username]) => s.findAccount(username) ?? s.addAccount({ username }));
  const record = s.servers.get(id) ?? s.addServer({ id, owner: accounts[0] });
  return startSeededServer({
    sql: linkSql({
      serverId: id,
      keys: s.keys,
      secret: record.secret,
      libraries,
      people: people.map(([username, role, status, library_ids], i) => ({
        id: i + 1, account_id: accounts[i].id, username, email: accounts[i].email, role, status, library_ids,
      })),
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: name, ...env },
  });
}

// Resolves once the page shows the heading `text`.
export const heading = (page, text) => page.getByRole('heading', { name: text, exact: true }).waitFor({ timeout: 10000 });

// Signs in on the sign-in form the page shows (every password is good).
export async function signIn(page, login) {
  await page.getByLabel('Username or email').fill(login);
  await page.locator('input[name="password"]').fill('pw');
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

// A film made by ffmpeg: `seconds` of test picture (`size`, 25 frames a
// second) with a tone (`audio` codec, or null for none). `big` makes it
// 6 Mbps of noise that does not compress, so that no player can load much
// of it ahead.
export function film(file, { seconds = 1, size = '160x120', audio = null, big = false } = {}) {
  const source = `testsrc=size=${size}:rate=25:duration=${seconds}${big ? ',noise=alls=30:allf=t' : ''}`;
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', source,
    ...(audio ? ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`] : []),
    '-c:v', 'libx264', '-preset', 'ultrafast', ...(big ? ['-b:v', '6M', '-maxrate', '6M', '-bufsize', '12M'] : []), '-pix_fmt', 'yuv420p',
    ...(audio ? ['-c:a', audio, '-shortest'] : []), ...(file.endsWith('.mp4') ? ['-movflags', '+faststart'] : []), file,
  ]);
}
