// The store follows the back end's events, sent through the test host as the
// back end would send them, without a reload and in the order sent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Harness, NEWS, catalogues, eventually, liveryState, processRecord, text } from './harness.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

function plural(language, key, count) {
  const leaf = catalogues[language].get(key);
  return (count === 1 ? leaf.one : leaf.other).replace('{count}', String(count));
}

// The rail marker of an entry as title and tone, or null; read in one step, as it may go any moment.
async function marker(page, path) {
  return page.evaluate((p) => {
    const m = document.querySelector(`nav a.entry[data-path="${p}"] [data-testid="rail-marker"]`);
    if (!m) return null;
    return {
      title: m.getAttribute('title'),
      tone: ['accent', 'sky', 'danger'].filter((c) => m.classList.contains(c)).join(' '),
    };
  }, path);
}

describe('settings:saved', () => {
  test('replaces the settings: the unread news marker follows newsSeenAt', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    try {
      const settings = await h.invoke('get_settings');
      assert.equal(settings.newsSeenAt, '');
      // Nothing seen yet: the newest post counts as unread.
      await eventually(async () =>
        assert.deepEqual(await marker(page, '/'), {
          title: plural('en', 'rail.unreadNews', 1),
          tone: 'accent',
        }),
      );
      const cases = [
        { seen: '2024-04-30T00:00:00Z', unread: 2 },
        { seen: NEWS[0].published_at, unread: 0 },
        { seen: '2024-05-01T12:00:00Z', unread: 1 },
        { seen: '2100-01-01T00:00:00Z', unread: 0 },
        { seen: '', unread: 1 },
      ];
      for (const c of cases) {
        await h.emit('settings:saved', { ...settings, newsSeenAt: c.seen });
        await eventually(async () => {
          const m = await marker(page, '/');
          assert.equal(m?.title ?? null, c.unread ? plural('en', 'rail.unreadNews', c.unread) : null, c.seen);
        });
      }
      // On the overview itself the marker is not shown.
      await page.locator('nav a.entry[data-path="/"]').click();
      await eventually(async () => assert.equal(await marker(page, '/'), null));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('sync:process', () => {
  const SYNC_TITLES = ['toast.syncFailed', 'toast.syncCanceled', 'toast.syncFinished'].map((k) =>
    text('en', k),
  );

  // The toasts of the run ends, oldest first (other toasts, e.g. of the garage
  // refresh after a download run, are left out).
  async function runToasts(page) {
    const all = await page.getByTestId('toast').evaluateAll((els) =>
      els.map((e) => ({
        tone: e.getAttribute('data-tone'),
        title: e.querySelector('.title')?.textContent?.trim() ?? '',
        message: e.querySelector('.message')?.textContent ?? null,
      })),
    );
    return all.filter((t) => SYNC_TITLES.includes(t.title));
  }

  test('a run end raises the toast of its outcome, which goes after its lifetime', async () => {
    const { context, page, errors } = await h.open('#/', { clock: true });
    try {
      // From here on time moves only when the test moves it.
      await page.clock.pauseAt(Date.now() + 60_000);
      const runs = [
        // A check run that ends normally shows nothing.
        { download: false, end: { succeeded: true } },
        // An error wins over cancellation.
        { download: true, end: { error: { key: 'backend.error.noApiKey' }, canceled: true } },
        { download: true, end: { canceled: true } },
        { download: true, end: { succeeded: true, message: 'Downloaded 3 liveries' } },
      ];
      for (const run of runs) {
        await h.emit('sync:process', processRecord({ download: run.download, running: true, total: 3 }));
        await h.emit(
          'sync:process',
          processRecord({ download: run.download, running: false, current: 3, total: 3, ...run.end }),
        );
      }
      const expected = [
        { tone: 'danger', title: text('en', 'toast.syncFailed'), message: text('en', 'backend.error.noApiKey') },
        { tone: 'warning', title: text('en', 'toast.syncCanceled'), message: null },
        { tone: 'success', title: text('en', 'toast.syncFinished'), message: 'Downloaded 3 liveries' },
      ];
      await eventually(async () => assert.deepEqual(await runToasts(page), expected));

      // Danger toasts stay 10 s, the others 6 s.
      await page.clock.runFor(5_800);
      assert.deepEqual(await runToasts(page), expected, 'all three still shown after 5.8 s');
      await page.clock.runFor(400);
      await eventually(async () => assert.deepEqual(await runToasts(page), [expected[0]]));
      await page.clock.runFor(3_500);
      assert.deepEqual(await runToasts(page), [expected[0]], 'the danger toast still shown after 9.7 s');
      await page.clock.runFor(500);
      await eventually(async () => assert.deepEqual(await runToasts(page), []));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a toast closes on its dismiss button and its message follows the language', async () => {
    const { context, page } = await h.open('#/');
    try {
      await page.evaluate(() => localStorage.setItem('language', 'de'));
      await page.reload();
      await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
      await h.emit('sync:process', processRecord({ running: true }));
      await h.emit('sync:process', processRecord({ error: { key: 'backend.error.noApiKey' } }));
      const toast = page.getByTestId('toast').filter({ hasText: text('de', 'toast.syncFailed') });
      await toast.waitFor();
      assert.equal(await toast.locator('.message').innerText(), text('de', 'backend.error.noApiKey'));
      await toast.getByRole('button', { name: text('de', 'common.dismiss') }).click();
      await toast.waitFor({ state: 'detached' });
    } finally {
      await context.close();
    }
  });
});

describe('sync:log', () => {
  async function lines(page) {
    return page.getByTestId('log-line').evaluateAll((els) =>
      els.map((e) => `${e.getAttribute('data-level')} ${e.querySelector('.message')?.textContent}`),
    );
  }

  test('lines appear in the order sent, and a new run empties the log', async () => {
    const { context, page, errors } = await h.open('#/sync');
    try {
      assert.equal(await page.getByTestId('log').innerText(), text('en', 'log.empty'));
      const t = Date.now();
      await h.emit('sync:log', { time: t, level: 'info', message: 'first' });
      await h.emit('sync:log', { time: t + 1, level: 'warn', message: 'second' });
      await h.emit('sync:log', {
        time: t + 2,
        level: 'error',
        message: { key: 'backend.error.noApiKey' },
      });
      await eventually(async () =>
        assert.deepEqual(await lines(page), [
          'info first',
          'warn second',
          `error ${text('en', 'backend.error.noApiKey')}`,
        ]),
      );
      assert.equal(await page.getByTestId('log-count').innerText(), plural('en', 'log.lines', 3));

      // A line still queued when a run starts belongs to the old log and goes with it.
      await h.emit('sync:log', { time: t + 3, level: 'info', message: 'before the run' });
      await h.emit('sync:process', processRecord({ running: true }));
      await h.emit('sync:log', { time: t + 4, level: 'info', message: 'in the run' });
      await eventually(async () => assert.deepEqual(await lines(page), ['info in the run']));
      assert.equal(await page.getByTestId('log-count').innerText(), plural('en', 'log.lines', 1));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('sync:item and sync:items-removed', () => {
  async function titles(page) {
    return page.getByTestId('livery-title').allInnerTexts();
  }

  test('the list follows items and removals in the order sent', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    try {
      // Each step is sent as one burst; the expected list is the newest change first.
      // Every step ends with something new, so its last flush is seen before the check.
      const steps = [
        {
          name: 'a later state of the same livery replaces the earlier one',
          events: [
            ['sync:item', liveryState(1, 'Alpha v1', { changed: 100 })],
            ['sync:item', liveryState(2, 'Bravo', { changed: 200 })],
            ['sync:item', liveryState(1, 'Alpha v2', { changed: 100 })],
          ],
          expected: ['Bravo', 'Alpha v2'],
        },
        {
          name: 'a livery removed while its state is queued does not come back',
          events: [
            ['sync:item', liveryState(3, 'Charlie', { changed: 300 })],
            ['sync:items-removed', [3]],
            ['sync:item', liveryState(5, 'Echo', { changed: 50 })],
          ],
          expected: ['Bravo', 'Alpha v2', 'Echo'],
        },
        {
          name: 'a state sent after the removal brings the livery back',
          events: [
            ['sync:items-removed', [2]],
            ['sync:item', liveryState(2, 'Bravo again', { changed: 200 })],
          ],
          expected: ['Bravo again', 'Alpha v2', 'Echo'],
        },
        {
          name: 'a removal of shown liveries takes them away at once',
          events: [['sync:items-removed', [1, 5, 999]]],
          expected: ['Bravo again'],
        },
      ];
      for (const step of steps) {
        for (const [event, payload] of step.events) await h.emit(event, payload);
        await eventually(async () => assert.deepEqual(await titles(page), step.expected, step.name));
      }
      // Nothing arrives late.
      await page.waitForTimeout(300);
      assert.deepEqual(await titles(page), ['Bravo again']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the liveries marker of the rail counts pending and failed liveries', async () => {
    const { context, page } = await h.open('#/settings');
    try {
      const steps = [
        {
          events: [
            ['sync:item', liveryState(11, 'New one', { status: 'New' })],
            ['sync:item', liveryState(12, 'Synced one', { status: 'Unchanged' })],
          ],
          expected: { count: 1, failed: 0, tone: 'sky' },
        },
        {
          events: [['sync:item', liveryState(13, 'Broken one', { status: 'Failed' })]],
          expected: { count: 1, failed: 1, tone: 'danger' },
        },
        {
          events: [['sync:items-removed', [13]]],
          expected: { count: 1, failed: 0, tone: 'sky' },
        },
        {
          events: [['sync:item', liveryState(11, 'New one', { status: 'Created' })]],
          expected: null,
        },
      ];
      for (const step of steps) {
        for (const [event, payload] of step.events) await h.emit(event, payload);
        const want = step.expected && {
          title: text('en', 'rail.pending')
            .replace('{count}', String(step.expected.count))
            .replace('{failed}', String(step.expected.failed)),
          tone: step.expected.tone,
        };
        await eventually(async () => assert.deepEqual(await marker(page, '/liveries'), want));
      }
    } finally {
      await context.close();
    }
  });
});
