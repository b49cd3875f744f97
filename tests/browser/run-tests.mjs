// Runs the test files named on the command line, two at a time, printing each result as it
// ends; exits with status 1 when any test fails. Works alike on Node 18 and later, whose
// `node --test` options differ.
import { run } from "node:test";
import { spec } from "node:test/reporters";

const tests = run({ files: process.argv.slice(2), concurrency: 2 });
tests.on("test:fail", () => {
  process.exitCode = 1;
});
tests.compose(new spec()).pipe(process.stdout);
