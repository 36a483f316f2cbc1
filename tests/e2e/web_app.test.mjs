// The web app as the server serves it: the page on every path with its
// security headers, the assets under /_app/, the asset version in the
// page's links, and the fonts and icon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, openConnection, repoRoot, serverBin, settleInTurns } from './harness.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const WEB = path.join(repoRoot, 'server/web');
const FONTS = path.join(repoRoot, 'node_modules/geist/dist/fonts');
// Where each asset the server embeds is read from: the joined app.js in the
// build folder the binary comes from, the fonts in the font package.
const SOURCES = {
  'app.js': path.resolve(path.dirname(serverBin), '../web/app.js'),
  'geist.woff2': path.join(FONTS, 'geist-sans/Geist-Variable.woff2'),
  'geist-mono.woff2': path.join(FONTS, 'geist-mono/GeistMono-Variable.woff2'),
};
const sourceOf = (name) => SOURCES[name] ?? path.join(WEB, name);
const PUBLIC_URL = 'https://accounts.example:8443/base/path?q=1';

const ASSETS = [
  ['app.js', 'text/javascript; charset=utf-8'],
  ['local.css', 'text/css; charset=utf-8'],
  ['quillmar.css', 'text/css; charset=utf-8'],
  ['geist.woff2', 'font/woff2'],
  ['geist-mono.woff2', 'font/woff2'],
  ['icon.svg', 'image/svg+xml'],
];
const PAGE_HEADERS = ['content-type', 'cache-control', 'referrer-policy', 'x-frame-options', 'x-content-type-options', 'content-security-policy'];
const ASSET_HEADERS = ['content-type', 'cache-control', 'x-content-type-options'];

const policy = (origin) =>
  `default-src 'self'; connect-src 'self' ${origin}; img-src 'self' data:; media-src 'self' blob:; style-src 'self'; ` +
  "font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// ---- SipHash-1-3, written out here to check the server's asset version ----

const MASK = (1n << 64n) - 1n;
const rotl = (x, b) => ((x << b) | (x >> (64n - b))) & MASK;

function siphash(bytes, { c = 1, d = 3, k0 = 0n, k1 = 0n } = {}) {
  let v0 = k0 ^ 0x736f6d6570736575n;
  let v1 = k1 ^ 0x646f72616e646f6dn;
  let v2 = k0 ^ 0x6c7967656e657261n;
  let v3 = k1 ^ 0x7465646279746573n;
  const round = () => {
    v0 = (v0 + v1) & MASK;
    v1 = rotl(v1, 13n) ^ v0;
    v0 = rotl(v0, 32n);
    v2 = (v2 + v3) & MASK;
    v3 = rotl(v3, 16n) ^ v2;
    v0 = (v0 + v3) & MASK;
    v3 = rotl(v3, 21n) ^ v0;
    v2 = (v2 + v1) & MASK;
    v1 = rotl(v1, 17n) ^ v2;
    v2 = rotl(v2, 32n);
  };
  const whole = bytes.length - (bytes.length % 8);
  for (let i = 0; i < whole; i += 8) {
    const m = bytes.readBigUInt64LE(i);
    v3 ^= m;
    for (let r = 0; r < c; r++) round();
    v0 ^= m;
  }
  let last = BigInt(bytes.length & 0xff) << 56n;
  for (let i = whole; i < bytes.length; i++) last |= BigInt(bytes[i]) << BigInt(8 * (i - whole));
  v3 ^= last;
  for (let r = 0; r < c; r++) round();
  v0 ^= last;
  v2 ^= 0xffn;
  for (let r = 0; r < d; r++) round();
  return (v0 ^ v1 ^ v2 ^ v3) & MASK;
}

// The version over assets in table order: name, 0xFF, u64 LE length, bytes.
function assetVersion(assets) {
  const parts = [];
  for (const [name, bytes] of assets) {
    const len = Buffer.alloc(8);
    len.writeBigUInt64LE(BigInt(bytes.length));
    parts.push(Buffer.from(name, 'utf8'), Buffer.from([0xff]), len, bytes);
  }
  return siphash(Buffer.concat(parts)).toString(16);
}

// ---- the server ----

let server;

before(async () => {
  server = await startServer({ env: { QUILLMAR_TESSARY_PUBLIC_URL: PUBLIC_URL } });
});

after(async () => {
  await server?.stop();
});

// Header names (without date and content-length) in the order of an
// HTTP/1.1 answer.
function ownHeaderNames(r) {
  const names = [];
  for (let i = 0; i < r.rawHeaders.length; i += 2) names.push(r.rawHeaders[i]);
  return names.filter((n) => !['date', 'content-length', 'connection', 'keep-alive'].includes(n));
}

test('the SipHash of this test matches published SipHash-2-4 and SipHash-1-3 vectors', () => {
  const key = Buffer.from([...Array(16).keys()]);
  const k0 = key.readBigUInt64LE(0);
  const k1 = key.readBigUInt64LE(8);
  const input = (n) => Buffer.from([...Array(n).keys()]);
  // The reference implementation's outputs for the key 00 01 .. 0f and the
  // inputs 00 01 .. of each length; the last two cross a word boundary.
  const cases = [
    { c: 2, d: 4, length: 0, want: '726fdb47dd0e0e31' },
    { c: 2, d: 4, length: 15, want: 'a129ca6149be45e5' },
    { c: 1, d: 3, length: 0, want: 'abac0158050fc4dc' },
    { c: 1, d: 3, length: 1, want: 'c9f49bf37d57ca93' },
    { c: 1, d: 3, length: 7, want: 'd3927d989bb11140' },
    { c: 1, d: 3, length: 8, want: '369095118d299a8e' },
    { c: 1, d: 3, length: 15, want: 'd320d86d2a519956' },
    { c: 1, d: 3, length: 16, want: 'cc4fdd1a7d908b66' },
  ];
  for (const { c, d, length, want } of cases) {
    assert.equal(siphash(input(length), { c, d, k0, k1 }).toString(16).padStart(16, '0'), want, `SipHash-${c}-${d} of ${length} bytes`);
  }
  // The asset version's own key: all zero bytes.
  assert.equal(siphash(Buffer.alloc(0)).toString(16), 'd1fba762150c532c');
});

for (const protocol of PROTOCOLS) {
  test(`${protocol}: every asset with its type and cache headers; other names 404 empty`, async () => {
    const conn = openConnection(server.port, protocol);
    try {
      for (const [name, type] of ASSETS) {
        for (const query of ['', '?v=0', '?v=whatever&x']) {
          const r = await conn.request({ path: `/_app/${name}${query}` });
          const what = `${name}${query}`;
          assert.equal(r.status, 200, what);
          assert.equal(r.headers['content-type'], type, what);
          assert.equal(r.headers['cache-control'], 'public, max-age=86400', what);
          assert.equal(r.headers['x-content-type-options'], 'nosniff', what);
          assert.equal(r.headers['content-length'], String(r.body.length), what);
          if (r.rawHeaders) assert.deepEqual(ownHeaderNames(r), ASSET_HEADERS, what);
          assert.ok(r.body.equals(readFileSync(sourceOf(name))), `${what}: the built-in bytes`);
        }
      }
      for (const p of ['/_app/APP.JS', '/_app/missing.css', '/_app/index.html', '/_app/geist-LICENSE.txt', '/_app/app.js%20', '/_app/%61pp.jsx']) {
        const r = await conn.request({ path: p });
        assert.equal(r.status, 404, p);
        assert.equal(r.body.length, 0, p);
        assert.equal(r.headers['content-type'], undefined, p);
        assert.equal(r.headers['cache-control'], undefined, p);
      }
      // A percent-encoded name is decoded before the lookup.
      const encoded = await conn.request({ path: '/_app/%69con.svg' });
      assert.equal(encoded.status, 200);
      assert.equal(encoded.headers['content-type'], 'image/svg+xml');
      assert.equal(conn.sockets, 1);
    } finally {
      conn.close();
    }
  });

  test(`${protocol}: one page on every path, with its headers and the asset version`, async () => {
    const conn = openConnection(server.port, protocol);
    try {
      const pages = [];
      for (const p of ['/', '/dashboard/people', '/item/12', '/library/3?sort=title', '/_app', '/_app/', '/_app/a/b']) {
        const r = await conn.request({ path: p });
        assert.equal(r.status, 200, p);
        assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', p);
        assert.equal(r.headers['cache-control'], 'no-cache', p);
        assert.equal(r.headers['referrer-policy'], 'no-referrer', p);
        assert.equal(r.headers['x-frame-options'], 'DENY', p);
        assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
        assert.equal(r.headers['content-security-policy'], policy('https://accounts.example:8443'), p);
        if (r.rawHeaders) assert.deepEqual(ownHeaderNames(r), PAGE_HEADERS, p);
        pages.push(r.text);
      }
      for (const text of pages) assert.equal(text, pages[0]);

      const head = await conn.request({ method: 'HEAD', path: '/item/12' });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      assert.equal(head.headers['content-length'], String(Buffer.byteLength(pages[0])));
      assert.equal(head.headers['content-security-policy'], policy('https://accounts.example:8443'));

      // The version, computed here over the assets the server sends.
      const assets = [];
      for (const [name] of ASSETS) assets.push([name, (await conn.request({ path: `/_app/${name}` })).body]);
      const version = assetVersion(assets);
      assert.match(version, /^[1-9a-f][0-9a-f]{0,15}$|^0$/);

      const page = pages[0];
      const versions = [...page.matchAll(/\?v=([^"'&\s>]*)/g)].map((m) => m[1]);
      assert.deepEqual(versions, [version, version, version, version]);
      assert.doesNotMatch(page, /\{\{v\}\}/);
      const template = readFileSync(path.join(WEB, 'index.html'), 'utf8');
      assert.equal(page, template.replaceAll('{{v}}', version));
      // The links in their order: icon, product stylesheet, local stylesheet, script.
      const links = [...page.matchAll(/(?:href|src)="(\/_app\/[^"?]+)\?v=/g)].map((m) => m[1]);
      assert.deepEqual(links, ['/_app/icon.svg', '/_app/quillmar.css', '/_app/local.css', '/_app/app.js']);
    } finally {
      conn.close();
    }
  });
}

// Eight servers, started a few at a time.
test("the policy's connect-src takes the public account-service URL without its path", { timeout: 180000 }, async (t) => {
  const cases = [
    { url: 'http://127.0.0.1:5555', origin: 'http://127.0.0.1:5555' },
    { url: 'https://a.example?x=1#top', origin: 'https://a.example?x=1#top' },
    { url: 'accounts.example/sign-in', origin: 'accounts.example' },
    { url: 'https://b\u00fccher.example/x', origin: 'https://b\u00fccher.example' },
    { url: undefined, origin: 'http://127.0.0.1:9' }, // falls back to the account-service URL
    { url: 'https://a\u0001b.example/p', origin: null },
    { url: 'https://a\u007fb.example', origin: null },
    { url: 'https://a.example/\u0001', origin: 'https://a.example' }, // the control byte goes with the path
  ];
  const started = await settleInTurns(cases, (c) => startServer({ env: { QUILLMAR_TESSARY_PUBLIC_URL: c.url } }));
  const servers = started.map((r) => r.value);
  t.after(() => Promise.all(servers.filter(Boolean).map((srv) => srv.stop())));
  for (const r of started) if (r.status === 'rejected') throw r.reason;
  for (const [i, c] of cases.entries()) {
    const srv = servers[i];
    const conn = openConnection(srv.port, 'http/1.1');
    try {
      const r = await conn.request({ path: '/dashboard' });
      assert.equal(r.status, 200, c.url);
      const csp = r.headers['content-security-policy'];
      if (c.origin === null) {
        assert.equal(csp, undefined, JSON.stringify(c.url));
        assert.deepEqual(ownHeaderNames(r), PAGE_HEADERS.slice(0, 5), JSON.stringify(c.url));
      } else {
        // Header values arrive as latin1 text: read the bytes as UTF-8.
        assert.equal(Buffer.from(csp, 'latin1').toString('utf8'), policy(c.origin), JSON.stringify(c.url));
      }
    } finally {
      conn.close();
    }
  }
});

test('the fonts are the Geist variable fonts and the icon is the 40 by 40 mark', async () => {
  const conn = openConnection(server.port, 'http/1.1');
  try {
    const fonts = [
      ['geist.woff2', 'geist-sans/Geist-Variable.woff2', 69652, 'Geist'],
      ['geist-mono.woff2', 'geist-mono/GeistMono-Variable.woff2', 71368, 'Geist Mono'],
    ];
    const css = (await conn.request({ path: '/_app/local.css' })).text;
    const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
    for (const [name, source, size, family] of fonts) {
      const body = (await conn.request({ path: `/_app/${name}` })).body;
      assert.equal(body.length, size, name);
      assert.equal(body.subarray(0, 4).toString('latin1'), 'wOF2', name);
      assert.ok(body.equals(readFileSync(path.join(FONTS, source))), name);
      const face = faces.find((f) => new RegExp(`font-family:\\s*["']?${family}["']?\\s*;`).test(f));
      assert.ok(face, `@font-face for ${family}`);
      assert.match(face, new RegExp(`src:\\s*url\\(["']?/_app/${name.replace('.', '\\.')}["']?\\)`), family);
      assert.match(face, /font-weight:\s*100\s+900\s*;/, family);
      assert.match(face, /font-display:\s*swap\s*;/, family);
    }

    const icon = (await conn.request({ path: '/_app/icon.svg' })).text;
    assert.match(icon, /^<svg[^>]*\bviewBox="0 0 40 40"/);
    const gradient = icon.match(/<linearGradient[^>]*\bid="g"[^>]*>([\s\S]*?)<\/linearGradient>/);
    assert.ok(gradient, 'a gradient with the id "g"');
    const stops = [...gradient[1].matchAll(/stop-color="(#[0-9a-fA-F]{6})"/g)].map((m) => m[1].toLowerCase());
    assert.deepEqual(stops, ['#5b8cff', '#9b7bff']);
    assert.match(icon, /fill="#0a0f1c"/i);
  } finally {
    conn.close();
  }
});
