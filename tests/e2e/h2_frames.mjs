// Raw HTTP/2 for tests that need what Node's own client won't send: frames
// written one by one (windows a byte at a time, floods of frames that do no
// work) and header blocks encoded by hand, every field a literal.
export const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
export const TYPE = { DATA: 0x0, HEADERS: 0x1, RST_STREAM: 0x3, SETTINGS: 0x4, PING: 0x6, GOAWAY: 0x7, WINDOW_UPDATE: 0x8 };
export const END_STREAM = 0x1;
export const END_HEADERS = 0x4;
export const ACK = 0x1;
// SETTINGS_INITIAL_WINDOW_SIZE.
export const INITIAL_WINDOW_SIZE = 0x4;

export function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream, 5);
  return Buffer.concat([head, payload]);
}

export function uint32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

// An HPACK integer of `bits` prefix bits under the high bits `high` (RFC
// 7541 5.1).
export function hpackInt(value, bits, high) {
  const max = (1 << bits) - 1;
  if (value < max) return [high | value];
  const out = [high | max];
  for (value -= max; value >= 128; value >>= 7) out.push((value & 0x7f) | 0x80);
  out.push(value);
  return out;
}

// An HPACK string, not Huffman-coded: its length, then its bytes.
export function hpackString(text) {
  const bytes = Buffer.from(text);
  return Buffer.concat([Buffer.from(hpackInt(bytes.length, 7, 0)), bytes]);
}

// A literal field without indexing whose name is entry `index` of the static table.
export function literal(index, value) {
  return Buffer.concat([Buffer.from(hpackInt(index, 4, 0)), hpackString(value)]);
}
