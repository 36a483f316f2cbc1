// Waiting for a state no event announces: a polling loop for a condition and
// one for a value an assertion expects. Both bound the wait, so a test that
// fails says what it saw instead of running into its own time limit. And
// pacing the starts of many servers, so that none waits past its limit.
import assert from 'node:assert/strict';
import os from 'node:os';
import { isDeepStrictEqual, inspect } from 'node:util';

// How long a wait for a server's start, exit or line may take by default.
// A positive wait costs nothing when things go well; on a machine busy with
// other work a sanitizer build can take many seconds to start, and each
// test's own time limit still bounds the whole.
export const WAIT_MS = Number(process.env.QUILLMAR_TEST_WAIT_MS) || 45000;

// How long a page or an answer may take to come to the state a test checks.
// Pages redraw on their own (auto-refresh, a request still in flight), so a
// check made once right after some other wait can see the state before.
export const SETTLE_MS = 20000;

// Resolves with the first truthy value `probe` gives (it may be async),
// trying again every `intervalMs`; rejects after `timeoutMs` with `message`
// (a text or a function of the last value or error) and the last value or
// error. The one polling loop for a condition no event announces.
export async function waitUntil(probe, { timeoutMs = WAIT_MS, intervalMs = 50, message = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      const what = typeof message === 'function' ? message(last) : message;
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}; last: ${detail}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

const OUT = Symbol('out of time');

const matches = (value, expected) => {
  if (expected instanceof RegExp) return typeof value === 'string' && expected.test(value);
  if (typeof expected === 'function') return Boolean(expected(value));
  return isDeepStrictEqual(value, expected);
};

// The assertion that waits: resolves with the value `probe` gives (it may be
// async) once that value is `expected` (deeply and strictly equal), matches it
// (a RegExp) or passes it (a predicate), probing every `intervalMs`. A probe
// that throws, such as a locator whose element is not there yet, counts as a
// miss. After `timeoutMs` it fails with an AssertionError that names
// `message` and shows the last value or error; a probe still running then is
// not waited for.
//   await waitFor(() => nav.getByRole('link', { name: 'Films' }).count(), 0);
export async function waitFor(probe, expected, { timeoutMs = SETTLE_MS, intervalMs = 50, message } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  let seen = 'the probe gave no answer';
  for (;;) {
    let timer;
    const out = new Promise((resolve) => {
      timer = setTimeout(() => resolve(OUT), Math.max(end - Date.now(), 1));
    });
    try {
      const value = await Promise.race([Promise.resolve().then(probe), out]);
      if (value !== OUT) {
        last = value;
        seen = `it was ${inspect(value, { depth: 4 })}`;
        if (matches(value, expected)) return value;
      }
    } catch (e) {
      last = e;
      seen = `it threw ${e?.message ?? e}`;
    } finally {
      clearTimeout(timer);
    }
    if (Date.now() >= end) {
      throw new assert.AssertionError({
        message: `${message ? `${message}: ` : ''}waited ${timeoutMs} ms for ${inspect(expected)}; ${seen}`,
        actual: last,
        expected,
        operator: 'waitFor',
      });
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// How many servers one test starts at once: its file's share of the CPUs
// (the CPUs over the files the runner runs together), at least two. A start
// is mostly CPU work under the sanitizers; more of them at once than CPUs
// only makes each slower, until all of them miss their wait together.
export const SERVERS_AT_ONCE = Math.max(2, Math.floor(os.availableParallelism() / (Number(process.env.QUILLMAR_TEST_FILES_AT_ONCE) || 1)));

// `fn` over `items`, at most `width` at a time; resolves, in the order of
// `items`, to what Promise.allSettled would give, so that a caller can stop
// every server that did start even when another failed to.
export async function settleInTurns(items, fn, width = SERVERS_AT_ONCE) {
  const results = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = { status: 'fulfilled', value: await fn(items[i], i) };
      } catch (reason) {
        results[i] = { status: 'rejected', reason };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
  return results;
}
