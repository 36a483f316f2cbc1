// Loaded with --import by tools/testrun/run.mjs: every test file's import of
// node:test is served by node_test.mjs, which gives each test (and each
// hook) a time limit of its own unless it states one. node 20's
// --test-timeout can't do that: under --test it bounds a whole file.
import { register } from 'node:module';

register('./limits_hooks.mjs', import.meta.url);
