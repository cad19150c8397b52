// Benchmark of the front end in headless Chromium against the test host: the
// sync log page with 5,000 lines, the overview absorbing 5,000 item events,
// and the liveries page with 5,000 liveries. Prints, for each step, its time
// and the longest main-thread task seen (the target: none over 100 ms), and
// the ratio against the same step with 500 (the peer in the same run).
//
//   VK_TEST_HOST_EXE=build/tests/host/test-host \
//   VK_FAKE_SERVICE_EXE=build/tests/fake_service/fake-service \
//   node bench/ui/pages_bench.mjs
import { loadavg, cpus } from 'node:os';
import { Harness, liveryState } from '../../ui/e2e/harness.mjs';

const BIG = 5000;
const PEER = 500;

// Posts events a few at a time; the page gets them in about the order sent.
async function emitAll(h, event, payloads) {
  const queue = [...payloads];
  await Promise.all(
    Array.from({ length: 6 }, async () => {
      for (let p = queue.shift(); p !== undefined; p = queue.shift()) await h.emit(event, p);
    }),
  );
}

// Starts counting long tasks (over 50 ms, the browser's own measure) in the page.
async function watchTasks(page) {
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push(e.duration);
    }).observe({ type: 'longtask' });
  });
}

async function takeTasks(page) {
  return page.evaluate(() => {
    const t = window.__tasks;
    window.__tasks = [];
    return t.length ? Math.max(...t) : 0;
  });
}

// Runs `act` in the page and times it up to the next frame with layout done:
// the task the user waits for.
async function timed(page, act, arg) {
  return page.evaluate(
    async ({ source, arg }) => {
      const fn = new Function('arg', `return (${source})(arg)`);
      const t0 = performance.now();
      await fn(arg);
      await new Promise((r) => setTimeout(r, 0));
      void document.body.offsetHeight;
      const t1 = performance.now();
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { task: t1 - t0, frame: performance.now() - t0 };
    },
    { source: act.toString(), arg },
  );
}

function logEntry(i) {
  return { time: Date.UTC(2024, 4, 1) + i * 1000, level: i % 1000 === 7 ? 'warn' : 'info', message: `Checked livery ${i} of the run` };
}

function item(i) {
  const s = liveryState(i + 1, `Livery ${i + 1} ${['Red', 'Blue', 'Green', 'Gold'][i % 4]}`, {
    status: ['New', 'Unchanged', 'Failed', 'Skipped', 'Created'][i % 5],
    changed: 1_700_000_000 - i,
  });
  s.livery.car = { title: `Car ${i % 40}` };
  s.collections = [1 + (i % 3)];
  return s;
}

async function logPage(h, count) {
  const { context, page } = await h.open('#/');
  try {
    await emitAll(h, 'sync:log', Array.from({ length: count }, (_, i) => logEntry(i)));
    await page.waitForTimeout(300);
    await watchTasks(page);
    const render = await timed(page, async () => {
      location.hash = '#/sync';
      for (;;) {
        await new Promise((r) => setTimeout(r, 0));
        if (document.querySelector('[data-testid="log-line"]')) break;
      }
    });
    await page.waitForTimeout(300);
    const renderTask = await takeTasks(page);
    const search = await timed(page, async () => {
      const input = document.querySelector('[data-testid="log-search"]');
      input.value = 'livery 4';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForTimeout(300);
    const searchTask = await takeTasks(page);
    return { render, renderTask, search, searchTask };
  } finally {
    await context.close();
  }
}

async function overviewItems(h, count) {
  const { context, page } = await h.open('#/');
  try {
    await watchTasks(page);
    const t0 = Date.now();
    await emitAll(h, 'sync:item', Array.from({ length: count }, (_, i) => item(i)));
    await page.locator('[data-testid="tile"][data-group="all"] .count').filter({ hasText: new Intl.NumberFormat('en').format(count) }).waitFor({ timeout: 120_000 });
    const settled = Date.now() - t0;
    await page.waitForTimeout(300);
    return { settled, longest: await takeTasks(page) };
  } finally {
    await context.close();
  }
}

async function liveriesPage(h, count) {
  const { context, page } = await h.open('#/liveries');
  try {
    await watchTasks(page);
    await emitAll(h, 'sync:item', Array.from({ length: count }, (_, i) => item(i)));
    await page.locator('[data-testid="tab"][data-tab="all"] [data-testid="tab-count"]').filter({ hasText: new Intl.NumberFormat('en').format(count) }).waitFor({ timeout: 120_000 });
    await page.waitForTimeout(300);
    const events = await takeTasks(page);
    await page.evaluate(() => (location.hash = '#/'));
    await page.locator('main[data-route="/"]').waitFor();
    await page.waitForTimeout(300);
    await takeTasks(page);
    const render = await timed(page, async () => {
      location.hash = '#/liveries';
      for (;;) {
        await new Promise((r) => setTimeout(r, 0));
        if (document.querySelector('[data-testid="livery"]')) break;
      }
    });
    await page.waitForTimeout(300);
    const renderTask = await takeTasks(page);
    const search = await timed(page, async () => {
      const input = document.querySelector('[data-testid="livery-search"]');
      input.value = 'r';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForTimeout(300);
    const searchTask = await takeTasks(page);
    const tab = await timed(page, async () => {
      document.querySelector('[data-testid="tab"][data-tab="failed"]').click();
      for (;;) {
        await new Promise((r) => setTimeout(r, 0));
        if (location.hash.includes('failed')) break;
      }
    });
    await page.waitForTimeout(300);
    const tabTask = await takeTasks(page);
    return { events, render, renderTask, search, searchTask, tab, tabTask };
  } finally {
    await context.close();
  }
}

const ms = (v) => `${v.toFixed(1)} ms`;
const longest = (v) => (v ? ms(v) : 'none over 50 ms');
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}x` : 'n/a');

// Long tasks are wall time: on a busy machine they include time spent waiting for a CPU.
console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} CPUs`);
const h = await Harness.start();
try {
  const big = await logPage(h, BIG);
  const small = await logPage(h, PEER);
  console.log(`log page, ${BIG} lines (peer ${PEER}):`);
  console.log(`  first render   ${ms(big.render.task)} (frame ${ms(big.render.frame)}), longest task ${longest(big.renderTask)}, ratio ${ratio(big.render.task, small.render.task)}`);
  console.log(`  search         ${ms(big.search.task)} (frame ${ms(big.search.frame)}), longest task ${longest(big.searchTask)}, ratio ${ratio(big.search.task, small.search.task)}`);

  const bigO = await overviewItems(h, BIG);
  const smallO = await overviewItems(h, PEER);
  console.log(`overview absorbing ${BIG} sync:item events (peer ${PEER}):`);
  console.log(`  tiles settled after ${bigO.settled} ms (events sent over HTTP meanwhile), longest task ${longest(bigO.longest)}; peer ${smallO.settled} ms, ratio ${ratio(bigO.settled, smallO.settled)}`);

  const bigL = await liveriesPage(h, BIG);
  const smallL = await liveriesPage(h, PEER);
  console.log(`liveries page, ${BIG} liveries (peer ${PEER}):`);
  console.log(`  ${BIG} sync:item events  longest task ${longest(bigL.events)}`);
  for (const [name, key] of [['first render', 'render'], ['search letter', 'search'], ['tab switch', 'tab']]) {
    console.log(`  ${name.padEnd(14)} ${ms(bigL[key].task)} (frame ${ms(bigL[key].frame)}), longest task ${longest(bigL[`${key}Task`])}, ratio ${ratio(bigL[key].task, smallL[key].task)}`);
  }
} finally {
  await h.close();
}
