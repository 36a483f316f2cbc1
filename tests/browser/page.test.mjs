// The web app in a headless Chromium: the page loads from the server, the
// app draws the server's identity, and nothing breaks the page's rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSeededServer, linkSql } from '../e2e/harness.mjs';
import { launchBrowser, waitFor } from './browser.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const NAME = 'Den of Tests';

let s;
let server;
let context;

before(async () => {
  s = await startStandin();
  const record = s.addServer({ id: 'srv-browser', owner: 'owner' });
  server = await startSeededServer({
    sql: linkSql({
      serverId: record.id,
      keys: s.keys,
      secret: record.secret,
      people: [{ id: 1, account_id: record.owner.id, username: 'owner', email: record.owner.email, role: 'owner' }],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: NAME },
  });
  context = await launchBrowser();
});

after(async () => {
  await context?.close();
  await server?.stop();
  await s?.close();
});

for (const path of ['/', '/dashboard/people']) {
  test(`the app on ${path} draws the server's name without errors or policy violations`, async (t) => {
    const page = await context.newPage();
    t.after(() => page.close());
    const problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on('response', (r) => {
      if (r.url().startsWith(server.url) && r.status() >= 400) problems.push(`answer ${r.status()}: ${r.url()}`);
    });
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });

    const res = await page.goto(`${server.url}${path}`, { waitUntil: 'load' });
    assert.equal(res.status(), 200);
    assert.match(res.headers()['content-security-policy'] ?? '', /connect-src 'self' http:\/\/127\.0\.0\.1:\d+;/);
    await page.waitForFunction(
      (name) => document.title.includes(name) || document.body.innerText.includes(name),
      NAME,
      { timeout: 10000 },
    );
    // The stylesheets and the script came from /_app/ and applied.
    await waitFor(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 15, 28)');
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
  });
}
