// The test runner's test and hooks, each bounded: a stuck one fails after two minutes. The bound
// is given here rather than on the command line, since Node 18's runner has no --test-timeout.
import * as runner from "node:test";

const BOUND = { timeout: 120000 };

export const test = (name, fn) => runner.test(name, BOUND, fn);
export const before = (fn) => runner.before(fn, BOUND);
export const after = (fn) => runner.after(fn, BOUND);
export const beforeEach = (fn) => runner.beforeEach(fn, BOUND);
export const afterEach = (fn) => runner.afterEach(fn, BOUND);
