// Headless Chromium for the browser tests: one launch helper, a watcher that
// collects console errors, failed loads and policy violations of a page, and
// screenshots at a desktop and a narrow width under build/screenshots/.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot, tempDir } from '../e2e/harness.mjs';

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

export function launchBrowser() {
  return chromium.launchPersistentContext(tempDir('quillmar-chromium-'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: DESKTOP,
    env: { ...process.env, NO_PROXY: '127.0.0.1,localhost,::1', no_proxy: '127.0.0.1,localhost,::1' },
  });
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
