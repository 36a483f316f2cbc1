// The pauses between relay attempts, through QUILLMAR_TEST_TIME_SCALE so
// that minute-long pauses take milliseconds, read from the log lines' time
// stamps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startLinked, tunnelLines, waitForTunnelLines } from './relay_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

test('failing attempts back off 1, 2, 4 ... 60 s', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const scale = 5;
  // Nothing listens on port 9: every attempt fails at once.
  const server = await startLinked(s, { scale, env: { QUILLMAR_TESSARY_URL: 'http://127.0.0.1:9' } });
  t.after(() => server.stop());
  const lines = await waitForTunnelLines(server, /^relay tunnel: /, 9, 90000);
  assert.equal(lines[0].message, 'relay tunnel: error sending request for url (http://127.0.0.1:9/api/v1/servers/srv-relay/tunnel): Connection refused');
  const pauses = [1, 2, 4, 8, 16, 32, 60, 60].map((sec) => (sec * 1e6) / scale);
  for (let i = 0; i < pauses.length; i++) {
    const gap = lines[i + 1].micros - lines[i].micros;
    // A gap is the pause plus one failing attempt, which takes seconds on a
    // busy machine under a sanitizer: the lower bound is exact, the upper one
    // still tells each step from the next doubling where it matters (the cap).
    assert.ok(gap >= pauses[i] - 1000 && gap < pauses[i] * 1.25 + 2e6, `pause ${i}: ${gap} µs, wanted ${pauses[i]}`);
  }
});

test('a tunnel that lived more than 60 s is followed by a 1 s pause, a short one by the current delay', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const scale = 10;
  for (let i = 0; i < 3; i++) s.script('GET', '/servers/*/tunnel', { status: 503, body: { error: 'busy' } });
  const server = await startLinked(s, { scale });
  t.after(() => server.stop());

  const first = await s.waitForTunnel(15000);
  // Open for more than 60 s scaled, then closed by the relay.
  await new Promise((r) => setTimeout(r, (61 * 1000) / scale + 200));
  await first.close();
  await waitForTunnelLines(server, 'relay tunnel open', 2);
  const second = s.tunnel;
  await second.close();
  await waitForTunnelLines(server, 'relay tunnel open', 3);

  const lines = tunnelLines(server);
  const closed = lines.filter((l) => l.message === 'relay tunnel closed');
  const opened = lines.filter((l) => l.message === 'relay tunnel open');
  assert.equal(closed.length, 2);
  const us = (sec) => (sec * 1e6) / scale;
  // After three refusals the delay stood at 8 s; the long tunnel resets it.
  const afterLong = opened[1].micros - closed[0].micros;
  assert.ok(afterLong >= us(1) && afterLong < us(1) + 500e3, `after the long tunnel: ${afterLong} µs`);
  const afterShort = opened[2].micros - closed[1].micros;
  assert.ok(afterShort >= us(2) && afterShort < us(2) + 500e3, `after the short tunnel: ${afterShort} µs`);
});
