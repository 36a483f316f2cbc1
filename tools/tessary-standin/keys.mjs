// Signing keys and access tokens of the stand-in account service.
//
// A Keyring holds Ed25519 keys by kid; the served ones make up GET /keys.
// mintToken() builds "header.claims.signature" in unpadded base64url and
// signs "header.claims" exactly as the segments are written, with switches
// for the deliberately broken tokens that tests need.
import crypto from 'node:crypto';

export const ISSUER = 'quillmar-tessary';

// Unpadded base64url of a Buffer or a UTF-8 text.
export function b64url(data) {
  return Buffer.from(data).toString('base64url');
}

// The raw 32-byte public key of a key object.
function rawPublicKey(publicKey) {
  return Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
}

// The PKCS#8 form of an Ed25519 private key is this prefix and its 32-byte seed.
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

// A new Ed25519 key pair, made from a random seed. Not generateKeyPairSync:
// on Node 20 a garbage collection while a key is exported can run the
// destructor of the job that generated that key, which waits for the lock
// the export holds, and the process hangs for good.
function newKeyPair() {
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, crypto.randomBytes(32)]),
    format: 'der',
    type: 'pkcs8',
  });
  return { publicKey: crypto.createPublicKey(privateKey), privateKey };
}

// ---- Edwards25519 arithmetic, only as much as the broken keys need ----

const P = 2n ** 255n - 19n;
const L = 2n ** 252n + 27742317777372353535851937790883648493n; // group order
const mod = (a, m = P) => ((a % m) + m) % m;
function powMod(b, e, m = P) {
  let r = 1n;
  b = mod(b, m);
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
}
const D = mod(-121665n * powMod(121666n, P - 2n));

function leBytes(n, len = 32) {
  const out = Buffer.alloc(len);
  for (let i = 0; i < len; i++) {
    out[i] = Number(n & 0xffn);
    n >>= 8n;
  }
  return out;
}
function leNumber(buf) {
  let n = 0n;
  for (let i = buf.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(buf[i]);
  return n;
}

// The smallest y whose x^2 = (y^2 - 1) / (d y^2 + 1) has no root: its encoding
// is 32 bytes that fail point decompression.
function notOnCurveEncoding() {
  for (let y = 2n; ; y++) {
    const u = mod(y * y - 1n);
    const v = mod(D * y * y + 1n);
    const x2 = mod(u * powMod(v, P - 2n));
    if (x2 !== 0n && powMod(x2, (P - 1n) / 2n) === P - 1n) return leBytes(y);
  }
}

// Served keys that a strict verifier must not use. Texts are base64url.
export const BAD_KEYS = {
  notOnCurve: b64url(notOnCurveEncoding()),
  identity: b64url(leBytes(1n)), // the neutral element, order 1
  orderTwo: b64url(leBytes(P - 1n)), // (0, -1)
  orderFour: b64url(leBytes(0n)), // (sqrt(-1), 0)
  short31: b64url(crypto.randomBytes(31)),
  long33: b64url(crypto.randomBytes(33)),
  padded: b64url(crypto.randomBytes(32)) + '=',
  notBase64url: b64url(crypto.randomBytes(32)).slice(0, 42) + '+/',
};

// The base point B; with the identity as public key, (R = B, S = 1) satisfies
// [S]B = R + [k]A for every message, so a verifier that lets small-order keys
// through accepts it.
const BASE_POINT = Buffer.from('5866666666666666666666666666666666666666666666666666666666666666', 'hex');
export function smallOrderForgery() {
  return Buffer.concat([BASE_POINT, leBytes(1n)]);
}

// The same signature with S + L in place of S: not canonical.
export function nonCanonical(signature) {
  const s = leNumber(signature.subarray(32)) + L;
  return Buffer.concat([signature.subarray(0, 32), leBytes(s)]);
}

// ---- the key list ----

export class Keyring {
  constructor() {
    this.entries = []; // { kid, key (served text), privateKey, served }
    this.currentKid = null;
    this.counter = 0;
  }

  // A new Ed25519 key. Options: kid, serve (false: usable for signing but
  // not in GET /keys), first (put it before the others), drop (true drops
  // every older key; an array drops those kids). It becomes the current key.
  rotate({ kid, serve = true, first = false, drop = false } = {}) {
    const { publicKey, privateKey } = newKeyPair();
    kid ??= `k${++this.counter}`;
    if (drop === true) this.entries = [];
    else if (Array.isArray(drop)) this.entries = this.entries.filter((e) => !drop.includes(e.kid));
    const entry = { kid, key: b64url(rawPublicKey(publicKey)), privateKey, served: serve };
    if (first) this.entries.unshift(entry);
    else this.entries.push(entry);
    this.currentKid = kid;
    return entry;
  }

  // Serves an arbitrary key text under a kid (e.g. one of BAD_KEYS), without
  // a private key. A Buffer is encoded.
  add({ kid, key, first = false }) {
    const entry = { kid, key: Buffer.isBuffer(key) ? b64url(key) : key, privateKey: null, served: true };
    if (first) this.entries.unshift(entry);
    else this.entries.push(entry);
    return entry;
  }

  drop(kid) {
    this.entries = this.entries.filter((e) => e.kid !== kid);
  }

  // The first entry with that kid (list order, as a verifier sees it).
  find(kid) {
    return this.entries.find((e) => e.kid === kid);
  }

  signer(kid) {
    return this.entries.find((e) => e.kid === kid && e.privateKey);
  }

  current() {
    return this.signer(this.currentKid);
  }

  // The KeyList body of GET /keys and of a claim.
  list() {
    return this.entries.filter((e) => e.served).map(({ kid, key }) => ({ kid, key }));
  }
}

// ---- tokens ----

const CLAIM_ORDER = ['iss', 'sub', 'name', 'email', 'email_verified', 'aud', 'iat', 'exp'];

// Defaults first, then the given members; a member given as undefined is
// left out. Known members keep the order of an access token's claims.
function mergeClaims(defaults, given) {
  const all = { ...defaults, ...given };
  const out = {};
  for (const k of [...CLAIM_ORDER, ...Object.keys(all)]) {
    if (k in out || !(k in all) || all[k] === undefined) continue;
    out[k] = all[k];
  }
  return out;
}

// Builds an access token. `claims` are merged over `defaults`; `opts`:
//   kid          header kid (default: the current key)
//   alg          header alg (default "EdDSA")
//   header       members merged into the header; undefined drops one
//   headerJson   the header's exact text (duplicates, arrays, anything)
//   claimsJson   the claims' exact text
//   signWith     kid or key entry that signs (default: the header kid's key,
//                else the current key)
//   sign         false: 64 zero bytes instead of a signature
//   signature    the signature bytes (Buffer) or segment text to use as is
//   flipBit      flip one bit of the signature
//   nonCanonicalS  add the group order to S
//   pad          true, or some of ['header', 'claims', 'signature']: append
//                "=" padding, at least one (the signature covers the padded
//                text)
//   segments     (array of three segment texts) => array: last edits
export function mintToken(keyring, defaults, claims = {}, opts = {}) {
  const kid = 'kid' in opts ? opts.kid : keyring.currentKid;
  const headerObj = Object.fromEntries(
    Object.entries({ alg: opts.alg ?? 'EdDSA', kid, ...(opts.header ?? {}) }).filter(([, v]) => v !== undefined),
  );
  const headerText = opts.headerJson ?? JSON.stringify(headerObj);
  const claimsText = opts.claimsJson ?? JSON.stringify(mergeClaims(defaults, claims));

  const pads = opts.pad === true ? ['header', 'claims', 'signature'] : opts.pad || [];
  // Standard padding, and at least one "=" even where none is due.
  const padded = (name, seg) => (pads.includes(name) ? seg + '='.repeat((4 - (seg.length % 4)) % 4 || 1) : seg);
  const h = padded('header', b64url(headerText));
  const c = padded('claims', b64url(claimsText));
  const input = `${h}.${c}`;

  let sig;
  if (typeof opts.signature === 'string') {
    sig = opts.signature;
  } else {
    let bytes;
    if (Buffer.isBuffer(opts.signature)) bytes = Buffer.from(opts.signature);
    else if (opts.sign === false) bytes = Buffer.alloc(64);
    else {
      const signer =
        typeof opts.signWith === 'object' && opts.signWith
          ? opts.signWith
          : opts.signWith !== undefined
            ? keyring.signer(opts.signWith)
            : (keyring.signer(kid) ?? keyring.current());
      if (!signer?.privateKey) throw new Error(`no private key to sign with (kid ${opts.signWith ?? kid})`);
      bytes = crypto.sign(null, Buffer.from(input), signer.privateKey);
    }
    if (opts.nonCanonicalS) bytes = nonCanonical(bytes);
    if (opts.flipBit) bytes[bytes.length >> 1] ^= 0x01;
    sig = padded('signature', b64url(bytes));
  }
  let segs = [h, c, sig];
  if (opts.segments) segs = opts.segments(segs);
  return segs.join('.');
}

// Verifies a token with a served key, as a test cross-check. Gives the
// decoded claims, or null.
export function verifyToken(token, keyList) {
  const [h, c, s] = token.split('.');
  const header = JSON.parse(Buffer.from(h, 'base64url').toString());
  const entry = keyList.find((k) => k.kid === header.kid);
  if (!entry) return null;
  const publicKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: entry.key }, format: 'jwk' });
  const ok = crypto.verify(null, Buffer.from(`${h}.${c}`), publicKey, Buffer.from(s, 'base64url'));
  return ok ? JSON.parse(Buffer.from(c, 'base64url').toString()) : null;
}
