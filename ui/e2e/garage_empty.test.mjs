// The garage page with nothing in it, then with one car file while ACC is off,
// then with an AC EVO folder that has no profile yet.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Harness, eventually, format, text } from './harness.mjs';
import { write } from './garage_fixtures.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start({
    settings: (dir) =>
      [
        'acc-enabled=false',
        `acc-documents-folder=${join(dir, 'docs')}`,
        `acc-cars-folder=${join(dir, 'cars')}`,
        'ac-evo-enabled=false',
        `ac-evo-folder=${join(dir, 'ace')}`,
        '',
      ].join('\n'),
  });
});
after(async () => {
  await h?.close();
});

test('empty states: one ACC tab, still offered for car files, then the AC EVO tab without a profile', async () => {
  const { context, page, errors } = await h.open('#/garage', { record: true });
  try {
    // Nothing enabled, nothing found: the ACC tab alone with its empty state.
    await page.getByText(text('en', 'garage.noCars')).waitFor();
    assert.equal(await page.getByTestId('garage-tab').count(), 0);
    assert.equal(await page.getByTestId('garage-count').getAttribute('data-tab'), 'acc');
    assert.equal(await page.getByTestId('garage-count').innerText(), format('en', 'garage.cars', { count: 0 }));
    assert.ok(await page.getByText(text('en', 'garage.noCarsDetail')).isVisible());
    assert.equal(await page.getByTestId('garage-search').count(), 0);

    // A car file while ACC stays off: the tab shows it.
    write(join(h.dir, 'cars', 'solo.json'), JSON.stringify({ raceNumber: 4, cupCategory: 4 }));
    await page.getByTestId('refresh').click();
    await page.locator('[data-testid="acc-car"][data-name="solo.json"]').waitFor();
    assert.equal(await page.getByTestId('garage-count').innerText(), format('en', 'garage.cars', { count: 1 }));
    assert.equal(await page.getByTestId('cup-plate').innerText(), 'National');
    assert.ok(await page.getByTestId('garage-search').isVisible());

    // The AC EVO folder appears (no profile in it): a second tab, its empty state.
    mkdirSync(join(h.dir, 'ace'));
    await page.reload();
    await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
    await eventually(async () => assert.equal(await page.getByTestId('garage-tab').count(), 2));
    await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
    await page.getByText(text('en', 'dash.noProfile')).waitFor();
    assert.ok(await page.getByText(text('en', 'garage.noProfileDetail')).isVisible());
    // The original mode: no diagnostics box.
    assert.equal(await page.getByTestId('diagnostics').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
