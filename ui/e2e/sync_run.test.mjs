// A real run from the sync panel against the fake service, and the pages in
// every language and scheme with the data of that run: labels that fit, and
// screenshots for a person to look at.
import assert from 'node:assert/strict';
import { execSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { LIVERIES, SERVICE, SERVICE_FILES, accountSettings } from './fixtures.mjs';
import { Harness, calls, clickConfirmed, clippedLabels, eventually, format, outputDir, processRecord, text } from './harness.mjs';

/** @type {Harness} */
let h;
let liveries;
before(async () => {
  h = await Harness.start({
    service: SERVICE,
    serviceFiles: SERVICE_FILES,
    settings: accountSettings,
  });
  liveries = join(h.dir, 'liveries');
});
after(async () => {
  await h?.close();
});

// Keeps every text the panel's numbers and status showed, however briefly.
async function watchPanel(page) {
  await page.evaluate(() => {
    const seen = (window.__panel = { numbers: new Set(), status: new Set(), cancel: false });
    const look = () => {
      const n = document.querySelector('[data-testid="sync-numbers"]');
      if (n) seen.numbers.add(n.textContent.trim());
      seen.status.add(document.querySelector('[data-testid="sync-status"]')?.textContent.trim());
      if (document.querySelector('[data-testid="sync-cancel"]')) seen.cancel = true;
    };
    new MutationObserver(look).observe(document.querySelector('footer'), { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => ({ numbers: [...window.__panel.numbers], status: [...window.__panel.status], cancel: window.__panel.cancel }));
}

const LANGUAGES = [
  { language: 'en', locale: 'en-US' },
  { language: 'de', locale: 'de-DE' },
];

describe('sync panel: a real run', () => {
  for (const { language, locale } of LANGUAGES) {
    test(`sync, cancel, sync again; the files land on disk (${language})`, async () => {
      rmSync(liveries, { recursive: true, force: true });
      const { context, page, errors } = await h.open('#/', { language, locale, record: true });
      try {
        await eventually(async () =>
          assert.equal(
            (await page.getByTestId('status-row').first().innerText()).split('\n')[0].trim(),
            format(language, 'dash.connected', { name: 'Ann Driver' }),
          ),
        );
        const seen = await watchPanel(page);
        await page.getByTestId('sync-start').click();
        await eventually(async () => assert.deepEqual((await calls(page, 'start_sync')).map((c) => c.args), [{ download: true }]));
        // While it runs: the bar, the message with (current/total), the cancel button.
        await eventually(async () => assert.match((await page.getByTestId('sync-numbers').innerText()).trim(), /^\(\d+\/\d+\)$/));
        assert.equal(await page.locator('footer [role="progressbar"]').count(), 1);
        assert.equal((await page.getByTestId('sync-status').innerText()).trim(), text(language, 'syncPanel.syncing'));
        // The footer moves while the run reports, so no waiting for it to hold still.
        await page.getByTestId('sync-cancel').dispatchEvent('click');
        await eventually(async () => assert.equal((await calls(page, 'cancel_sync')).length, 1));
        await eventually(async () => assert.equal(await page.getByTestId('sync-start').count(), 1));
        // The run ends as canceled (a download under way is let finish).
        await page.getByTestId('toast').filter({ hasText: text(language, 'toast.syncCanceled') }).waitFor();

        await page.getByTestId('sync-start').click();
        await eventually(async () => assert.equal((await calls(page, 'start_sync')).length, 2));
        // Only the end of this run brings the toast of a finished sync: until the run's
        // first record arrives, the panel still shows the canceled run as ended.
        await page.getByTestId('toast').filter({ hasText: text(language, 'toast.syncFinished') }).waitFor();
        assert.equal(await page.getByTestId('sync-cancel').count(), 0);
        await eventually(async () =>
          assert.equal(
            (await page.getByTestId('sync-status').innerText()).trim(),
            format(language, 'syncPanel.lastRun', { time: text(language, 'time.justNow') }),
          ),
        );
        for (const l of LIVERIES) assert.ok(existsSync(join(liveries, l.folder_name, 'decals.png')), l.folder_name);
        const watched = await seen();
        assert.ok(watched.cancel);
        assert.ok(watched.numbers.every((n) => /^\(\d+\/\d+\)$/.test(n)), watched.numbers.join(' '));
        assert.ok(watched.status.includes(text(language, 'syncPanel.syncing')));

        // A run whose total is not known yet: the sweeping stripe and no numbers.
        await h.emit('sync:process', processRecord({ running: true, download: false, total: 0, message: 'Scanning' }));
        await eventually(async () => assert.equal(await page.locator('footer [role="progressbar"] .sweep').count(), 1));
        assert.equal(await page.getByTestId('sync-numbers').count(), 0);
        assert.equal((await page.getByTestId('sync-status').innerText()).trim(), text(language, 'syncPanel.checking'));
        await h.emit('sync:process', processRecord({ running: false, finished_at: Math.floor(Date.now() / 1000) }));
        await eventually(async () => assert.equal(await page.getByTestId('sync-cancel').count(), 0));
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('the auto-follow bar and the collections of the run', async () => {
    const { context, page, errors } = await h.open('#/collections');
    try {
      await page.getByTestId('auto-follow').waitFor();
      assert.equal(await page.getByTestId('auto-follow').getAttribute('data-on'), 'true');
      assert.match(await page.getByTestId('auto-follow').innerText(), new RegExp(text('en', 'collections.autoFollowOn')));
      await eventually(async () =>
        assert.deepEqual(await page.getByTestId('collection-liveries').allInnerTexts(), [
          format('en', 'collections.liveries', { count: 2 }),
          format('en', 'collections.liveries', { count: 2 }),
        ]),
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('the drawer on real files', () => {
  test('generate and regenerate DDS files, lock, add and remove a car file', async () => {
    const { context, page, errors } = await h.open('#/liveries', { record: true });
    try {
      const card = page.locator('[data-testid="livery"][data-livery-id="1001"]');
      await card.click();
      const drawer = page.getByTestId('drawer');
      await drawer.waitFor();
      const toast = (key) => page.getByTestId('toast').filter({ hasText: text('en', key) });

      // Only decals.png: the PNG-only note; generating writes the DDS file.
      await drawer.getByTestId('png-only').waitFor();
      await drawer.getByTestId('dds-generate').click();
      await toast('detail.ddsGenerated').waitFor();
      await eventually(async () => assert.ok(existsSync(join(liveries, 'cup_red', 'decals_1.dds'))));
      await eventually(async () => assert.equal((await drawer.getByTestId('dds-generate').innerText()).trim(), text('en', 'detail.regenerate')));
      assert.equal(await drawer.getByTestId('dds-file').count(), 1);
      await drawer.getByTestId('dds-generate').click();
      await eventually(async () =>
        assert.deepEqual((await calls(page, 'generate_dds')).map((c) => c.args), [
          { liveryId: 1001, force: false },
          { liveryId: 1001, force: true },
        ]),
      );

      // Lock: the opposite state, a toast, the card's icon; then unlock again.
      await drawer.getByTestId('lock-button').click();
      await toast('detail.locked').waitFor();
      await eventually(async () => assert.equal(await card.locator('[data-locked="true"]').count(), 1));
      await eventually(async () => assert.equal((await drawer.getByTestId('lock-button').innerText()).trim(), text('en', 'detail.unlock')));
      await drawer.getByTestId('lock-button').click();
      await toast('detail.unlocked').waitFor();
      assert.deepEqual((await calls(page, 'set_livery_lock')).map((c) => c.args), [
        { liveryId: 1001, locked: true },
        { liveryId: 1001, locked: false },
      ]);

      // The car file: added to the cars folder, then removed into the backup folder.
      const row = drawer.locator('[data-testid="car-file"][data-name="cup_red.json"]');
      await row.getByRole('button', { name: text('en', 'detail.addToGarage') }).click();
      await toast('detail.carAdded').waitFor();
      const installed = join(h.dir, 'cars', 'cup_red.json');
      await eventually(async () => assert.ok(existsSync(installed)));
      await clickConfirmed(row.getByRole('button', { name: text('en', 'detail.remove') }), text('en', 'detail.removeConfirm'));
      const removed = toast('detail.carRemoved');
      await removed.waitFor();
      assert.equal(
        (await removed.locator('.message').textContent()).trim(),
        `cup_red.json ${text('en', 'backup.removedTo.folder')}`,
      );
      assert.deepEqual((await calls(page, 'remove_car_file')).map((c) => c.args), [{ name: 'cup_red.json', game: 'acc', force: false }]);
      await eventually(async () => assert.equal(existsSync(installed), false));
      const kept = execSync(`find ${JSON.stringify(join(h.dir, 'backups'))} -name cup_red.json`).toString().trim();
      assert.notEqual(kept, '', 'the removed car file is in a backup run');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('every label fits, in every language', () => {
  const LABELS = [
    'nav a.entry .text',
    'button',
    '.btn',
    '[role="tab"]',
    '.tile-label',
    'footer [data-testid="sync-status"] .status-text',
  ].join(', ');

  for (const language of ['en', 'de', 'it']) {
    for (const colorScheme of ['light', 'dark']) {
      test(`${language}, ${colorScheme}`, async () => {
        const { context, page, errors } = await h.open('#/', { language, colorScheme, locale: language });
        try {
          await page.setViewportSize({ width: 1100, height: 760 });
          for (const route of ['/', '/sync', '/collections', '/liveries']) {
            await page.evaluate((r) => (location.hash = r), `#${route}`);
            await page.locator(`main[data-route="${route}"]`).waitFor();
            await page.waitForTimeout(150);
            assert.deepEqual(await clippedLabels(page, LABELS), [], `${route} in ${language}`);
            if (route !== '/liveries') {
              const name = route === '/' ? 'overview' : route.slice(1);
              await page.screenshot({ path: join(outputDir(), `${name}-${language}-${colorScheme}.png`) });
            }
          }
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    }
  }
});
