// The account of `scripts/run --demo` (scripts/demo-data) against the real back
// end: after a real sync, every livery card names its car, the news shows its
// date and every collection its author and update time. Screenshots of the
// three pages go to the output folder for a person to look at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Harness, eventually, format, outputDir, text } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const DEMO_DATA = process.env.VK_DEMO_DATA ?? join(here, '../../scripts/demo-data');

/** @type {Harness} */
let h;
let data; // the folder scripts/demo-data wrote
let demo; // its service.json
let liveries; // every livery of the account

// The account as scripts/demo-data writes it, its files named by full path.
function demoService() {
  data = mkdtempSync(join(tmpdir(), 'vk-demo-data-'));
  execFileSync('/usr/bin/python3', [DEMO_DATA, data]);
  const service = JSON.parse(readFileSync(join(data, 'service.json'), 'utf8'));
  for (const spec of Object.values(service.files)) spec.file = join(data, spec.file);
  return service;
}

// The folders scripts/demo writes into its settings, in the harness's folder.
function demoSettings(dir) {
  for (const sub of ['acc/Customs/Liveries', 'acc/Customs/Cars', 'acc/Config', 'ace/ExternalLiveries']) {
    mkdirSync(join(dir, sub), { recursive: true });
  }
  return [
    'api-key=demo-key',
    'sync-on-start=false',
    `acc-documents-folder=${join(dir, 'acc')}`,
    `ac-evo-folder=${join(dir, 'ace')}`,
    'generate-dds=false',
    'dds-only=false',
    'file-backup=folder',
    `backup-folder=${join(dir, 'backups')}`,
    '',
  ].join('\n');
}

before(async () => {
  demo = demoService();
  liveries = Object.values(demo.collections).flatMap((list) => list.flatMap((c) => c.liveries));
  h = await Harness.start({ service: demo, settings: demoSettings });
});
after(async () => {
  await h?.close();
  if (data) rmSync(data, { recursive: true, force: true });
});

// Texts a date shows when the record gave none.
const NO_DATE = [text('en', 'time.never'), text('en', 'time.justNow'), ''];

describe('the demo account', () => {
  test('after a sync: cars on the cards, the date of the news, authors and times of the collections', async () => {
    const { context, page, errors } = await h.open('#/');
    try {
      await eventually(async () =>
        assert.equal(
          (await page.getByTestId('status-row').first().innerText()).split('\n')[0].trim(),
          format('en', 'dash.connected', { name: demo.user.displayName }),
        ),
      );
      await page.getByTestId('sync-start').click();
      await eventually(async () => assert.equal(await page.getByTestId('sync-cancel').count(), 0), { timeout: 60_000 });
      await eventually(async () =>
        assert.equal(
          (await page.getByTestId('sync-status').innerText()).trim(),
          format('en', 'syncPanel.lastRun', { time: text('en', 'time.justNow') }),
        ),
      );

      // The news: each post with the date it was published.
      const news = page.getByTestId('news');
      await news.waitFor();
      const titles = await news.locator('.news-title, .line-title').allInnerTexts();
      assert.deepEqual(titles.map((t) => t.trim()), demo.news.map((p) => p.title));
      const dates = (await news.locator('.when').allInnerTexts()).map((t) => t.trim());
      assert.equal(dates.length, demo.news.length);
      for (const d of dates) {
        assert.ok(!NO_DATE.some((n) => n.toLowerCase() === d.toLowerCase()), `a news date reads "${d}"`);
        assert.match(d, /\bago$|^yesterday$|^last /i);
      }
      await page.screenshot({ path: join(outputDir(), 'demo-overview.png') });

      // The liveries: every card names the car its livery is for.
      await page.evaluate(() => (location.hash = '#/liveries'));
      const cards = page.getByTestId('livery');
      await eventually(async () => assert.equal(await cards.count(), liveries.length));
      const shown = await cards.evaluateAll((els) =>
        els.map((e) => ({
          title: e.querySelector('[data-testid="livery-title"]').textContent.trim(),
          car: e.querySelector('.car').textContent.trim(),
          author: e.querySelector('[data-testid="livery-author"]').textContent.trim(),
        })),
      );
      const expected = liveries.map((l) => ({ title: l.title, car: l.car, author: l.author.name }));
      const byTitle = (a, b) => a.title.localeCompare(b.title);
      assert.deepEqual([...shown].sort(byTitle), [...expected].sort(byTitle));
      assert.ok(!shown.some((c) => c.car === text('en', 'livery.unknownCar')));
      await page.screenshot({ path: join(outputDir(), 'demo-liveries.png') });

      // The collections: every card with its author and the time of its last change.
      await page.evaluate(() => (location.hash = '#/collections'));
      const collections = Object.values(demo.collections).flat();
      const bylines = page.locator('[data-testid="collection"] .byline');
      await eventually(async () => assert.equal(await bylines.count(), collections.length));
      const byline = /^by (.+) · updated (.+)$/;
      assert.match(format('en', 'collections.byline', { author: 'A', changed: 'B' }), byline);
      const read = (await bylines.allInnerTexts()).map((t) => byline.exec(t.trim()));
      assert.ok(read.every(Boolean), 'every byline reads "by … · updated …"');
      assert.deepEqual(read.map((m) => m[1]).sort(), collections.map((c) => c.author.name).sort());
      for (const [, , changed] of read) {
        assert.ok(!NO_DATE.some((n) => n.toLowerCase() === changed.toLowerCase()), `updated "${changed}"`);
      }
      await page.screenshot({ path: join(outputDir(), 'demo-collections.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
