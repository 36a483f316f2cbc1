// node:test with a default time limit for every test and hook that states
// none: QUILLMAR_TEST_LIMIT_MS (default 60000) for a test, twice that for a
// hook (set-up such as making media takes longer). Suites (describe) get no
// limit of their own: each of their tests has one. Subtests inherit their
// parent's limit, as node:test does.
import os from 'node:os';
import * as real from 'node:test';

export const testLimitMs = Number(process.env.QUILLMAR_TEST_LIMIT_MS) || 60000;
const hookLimitMs = 2 * testLimitMs;

// test(fn), test(name, fn), test(options, fn), test(name, options, fn).
function withLimit(run, limitMs) {
  return (...args) => {
    const fnAt = args.findIndex((a) => typeof a === 'function');
    const head = fnAt === -1 ? args : args.slice(0, fnAt);
    const tail = fnAt === -1 ? [] : args.slice(fnAt);
    const name = typeof head[0] === 'string' ? head[0] : undefined;
    const options = head.find((a) => a !== null && typeof a === 'object') ?? {};
    const limited = options.timeout === undefined ? { ...options, timeout: limitMs } : options;
    return name === undefined ? run(limited, ...tail) : run(name, limited, ...tail);
  };
}

// A test function with its .skip, .todo and .only forms, each limited.
function limitedTest(original) {
  const f = withLimit(original, testLimitMs);
  for (const k of ['skip', 'todo', 'only']) if (typeof original[k] === 'function') f[k] = withLimit(original[k], testLimitMs);
  return f;
}

// hook(fn, options)
const limitedHook = (original) => (fn, options = {}) => original(fn, options.timeout === undefined ? { ...options, timeout: hookLimitMs } : options);

export const test = limitedTest(real.test);
export const it = limitedTest(real.it);
export const before = limitedHook(real.before);
export const after = limitedHook(real.after);
export const beforeEach = limitedHook(real.beforeEach);
export const afterEach = limitedHook(real.afterEach);
export const skip = withLimit(real.skip, testLimitMs);
export const todo = withLimit(real.todo, testLimitMs);
export const only = withLimit(real.only, testLimitMs);
// A suite whose tests run side by side (`concurrency: true`) runs this
// file's share of the CPUs at once: the CPUs over the files the runner runs
// at once (QUILLMAR_TEST_FILES_AT_ONCE, 1 without it). Each of those tests
// starts sanitizer builds of the server; with more of them at once than
// CPUs, every one only gets slower, and on a busy machine they all reach
// their own time limits together, bound by the whole suite's work rather
// than their own.
const filesAtOnce = Math.max(1, Number(process.env.QUILLMAR_TEST_FILES_AT_ONCE) || 1);
const suiteConcurrency = Math.max(1, Math.floor(os.availableParallelism() / filesAtOnce));

// describe(fn), describe(name, fn), describe(options, fn), describe(name, options, fn).
function boundedSuite(original) {
  const bound = (run) => (...args) =>
    run(...args.map((a) => (a !== null && typeof a === 'object' && a.concurrency === true ? { ...a, concurrency: suiteConcurrency } : a)));
  const f = bound(original);
  for (const k of ['skip', 'todo', 'only']) if (typeof original[k] === 'function') f[k] = bound(original[k]);
  return f;
}

export const describe = boundedSuite(real.describe);
export const suite = boundedSuite(real.suite);
export const { mock, run } = real;
export default test;
