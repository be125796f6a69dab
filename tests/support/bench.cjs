'use strict';
// Time budgets for the bench's Node suites, by the same rule as the C++ side (slowdown.hpp): a
// budget for an ordinary idle machine is multiplied by the slowdown factor of the moment a wait
// starts, the larger of
//   VANDU_TEST_SLOWDOWN   the run's factor, measured when the run began (the bench passes it to
//                         every child; set by hand it overrides the measurement)
//   the load per core     the one-minute load average over the processors this process may run
//                         on (its CPU affinity), now
// so a machine that gets busier while the run goes gives the later waits more time.
//
//   const { scaledMs, pollUntil, waitFor } = require('../support/bench.cjs');
//   await waitFor(() => fs.existsSync(file), 'the file', 5000);  // 5 s on an idle machine, scaled

const os = require('node:os');

// The one-minute load average over the processors this process may run on (0 when unknown):
// availableParallelism follows the CPU affinity, where cpus() lists every online processor.
function loadPerCore() {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  const load = os.loadavg()[0];
  return cores > 0 && load > 0 ? load / cores : 0;
}

// The factor for a wait that starts now (>= 1).
function slowdown() {
  const given = Number(process.env.VANDU_TEST_SLOWDOWN);
  return Math.max(1, Number.isFinite(given) ? given : 1, loadPerCore());
}

// `ms` on an idle machine, times the factor of now, in whole milliseconds.
function scaledMs(ms) {
  return Math.ceil(ms * slowdown());
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The time (as Date.now() counts) `ms` on an idle machine from now, scaled by the factor of now.
function deadlineIn(ms) {
  return Date.now() + scaledMs(ms);
}

// Checks `done` (which may return a promise) every `stepMs` until it holds or the time `deadline`
// (as Date.now() counts) has come; checks once more at the end, so a state reached just at the
// deadline counts. Resolves to whether it held.
async function pollUntilDeadline(done, deadline, stepMs = 20) {
  for (;;) {
    if (await done()) return true;
    if (Date.now() >= deadline) return Boolean(await done());
    await pause(Math.min(stepMs, Math.max(1, deadline - Date.now())));
  }
}

// pollUntilDeadline with `budgetMs` on an idle machine, scaled when the wait starts.
function pollUntil(done, budgetMs, stepMs = 20) {
  return pollUntilDeadline(done, deadlineIn(budgetMs), stepMs);
}

// pollUntil, failing with "timed out waiting for <what>" when the state did not come.
async function waitFor(done, what, budgetMs = 10000, stepMs = 20) {
  if (!(await pollUntil(done, budgetMs, stepMs))) throw new Error(`timed out waiting for ${what}`);
}

exports.loadPerCore = loadPerCore;
exports.slowdown = slowdown;
exports.scaledMs = scaledMs;
exports.deadlineIn = deadlineIn;
exports.pollUntilDeadline = pollUntilDeadline;
exports.pollUntil = pollUntil;
exports.waitFor = waitFor;
