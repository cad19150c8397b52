// The liveries page and the livery detail drawer in a real browser against the
// real back end: paging, tabs, filters, the route, the drawer's facts and
// actions, and text from the service shown as text.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  HOSTILE,
  Harness,
  calls,
  clickConfirmed,
  eventually,
  format,
  liveryState,
  outputDir,
  text,
  watch,
} from './harness.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

const NOW = Math.floor(Date.now() / 1000);

function state(id, { title = `Livery ${id}`, status = 'Unchanged', changed = NOW - id * 60, ...over } = {}) {
  const s = liveryState(id, title, { status, changed });
  const { livery, ...rest } = over;
  return { ...s, ...rest, livery: { ...s.livery, ...livery } };
}

const collections = [
  { id: 1, uuid: 'c1', title: 'Cup', url: '', created: 0, changed: 0, author: null, preview: null, description: '', community: { title: 'Club' }, game: 'acc' },
  { id: 2, uuid: 'c2', title: 'Team', url: '', created: 0, changed: 0, author: null, preview: null, description: '', community: null, game: 'acc' },
];

async function emitStates(states) {
  const queue = [...states];
  await Promise.all(
    Array.from({ length: 4 }, async () => {
      for (let s = queue.shift(); s; s = queue.shift()) await h.emit('sync:item', s);
    }),
  );
}

const cardIds = (page) =>
  page.getByTestId('livery').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-livery-id'))));
const hash = (page) => page.evaluate(() => location.hash);

describe('liveries page', () => {
  for (const { language, locale } of [
    { language: 'en', locale: 'en-US' },
    { language: 'it', locale: 'it-IT' },
  ]) {
    test(`60 cards, then more; search, tabs and the collection in the route (${language})`, async () => {
      const { context, page, errors } = await h.open('#/liveries?collection=1', { language, locale });
      try {
        await h.emit('sync:collections', collections);
        // 90 liveries of collection 1 (every tenth failed), 10 of collection 2.
        const states = [
          ...Array.from({ length: 90 }, (_, i) =>
            state(i + 1, { title: `${i % 2 ? 'Alpha' : 'Beta'} ${i + 1}`, status: i % 10 === 0 ? 'Failed' : 'Unchanged', collections: [1] }),
          ),
          ...Array.from({ length: 10 }, (_, i) => state(101 + i, { status: 'New', collections: [2] })),
        ];
        await emitStates(states);
        const counts = { all: 100, pending: 10, synced: 81, skipped: 0, failed: 9 };
        await eventually(async () =>
          assert.deepEqual(
            Object.fromEntries(
              await page.getByTestId('tab').evaluateAll((els) =>
                els.map((e) => [e.getAttribute('data-tab'), e.querySelector('[data-testid="tab-count"]').textContent]),
              ),
            ),
            Object.fromEntries(Object.entries(counts).map(([k, v]) => [k, String(v)])),
          ),
        );
        await eventually(async () => assert.equal((await cardIds(page)).length, 60));
        assert.equal((await page.getByTestId('loading-more').innerText()).trim(), text(language, 'liveries.loadingMore'));
        await page.getByTestId('loading-more').scrollIntoViewIfNeeded();
        await eventually(async () => assert.equal((await cardIds(page)).length, 90));
        assert.equal(await page.getByTestId('loading-more').count(), 0);

        // A search letter: the first 60 matches again (all 90 hold an "a").
        await page.getByTestId('livery-search').fill('a');
        await eventually(async () => assert.equal((await cardIds(page)).length, 60));
        await page.getByTestId('livery-search').fill('beta');
        await eventually(async () => assert.equal((await cardIds(page)).length, 45));

        // A tab keeps the collection in the route and the search as it is.
        await page.getByTestId('filter-button').click();
        await page.getByTestId('filter-sort').selectOption('title');
        await page.locator('[data-testid="tab"][data-tab="failed"]').click();
        await eventually(async () => assert.equal(await hash(page), '#/liveries?status=failed&collection=1'));
        assert.equal(await page.getByTestId('livery-search').inputValue(), 'beta');
        assert.equal(await page.getByTestId('filter-sort').inputValue(), 'title');
        await eventually(async () => assert.deepEqual(await cardIds(page), [1, 11, 21, 31, 41, 51, 61, 71, 81]));
        await page.locator('[data-testid="tab"][data-tab="all"]').click();
        await eventually(async () => assert.equal(await hash(page), '#/liveries?collection=1'));
        await page.getByTestId('livery-search').fill('zzz');
        await eventually(async () => assert.ok(await page.getByText(text(language, 'liveries.noMatch')).isVisible()));
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('filters: the menus, the badge and the order by title', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    try {
      await h.emit('sync:collections', collections);
      await emitStates([
        state(1, { title: 'zebra', livery: { car: { title: 'Porsche 992' } }, collections: [1] }),
        state(2, { title: 'Ähre', livery: { car: { title: 'Audi R8' } }, collections: [2] }),
        state(3, { title: 'apfel', livery: { car: { title: 'Porsche 992' } }, collections: [1, 2] }),
        state(4, { title: 'Birne', livery: { car: null }, collections: [] }),
      ]);
      await eventually(async () => assert.equal((await cardIds(page)).length, 4));
      await page.getByTestId('filter-button').click();
      const options = (id) => page.getByTestId(id).locator('option').allTextContents();
      assert.deepEqual(await options('filter-collection'), [text('en', 'liveries.allCollections'), '[Club] Cup', 'Team']);
      assert.deepEqual(await options('filter-car'), [text('en', 'liveries.allCars'), 'Audi R8', 'Porsche 992']);
      // One game only (ACC): no game menu.
      assert.equal(await page.getByTestId('filter-game').count(), 0);
      assert.equal(await page.getByTestId('filter-badge').count(), 0);

      await page.getByTestId('filter-sort').selectOption('title');
      await eventually(async () => assert.deepEqual(await cardIds(page), [2, 3, 4, 1]));
      await page.getByTestId('filter-car').selectOption('Porsche 992');
      await page.getByTestId('filter-collection').selectOption('2');
      await eventually(async () => assert.deepEqual(await cardIds(page), [3]));
      assert.equal((await page.getByTestId('filter-badge').innerText()).trim(), '3');

      // A second game: the game menu appears.
      await h.emit('sync:collections', [...collections, { ...collections[1], id: 3, title: 'Evo', game: 'ac_evo' }]);
      await eventually(async () => assert.deepEqual(await options('filter-game'), [text('en', 'liveries.allGames'), 'ACC', 'AC EVO']));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('the route opens the drawer', () => {
  test('open= opens the livery, the route loses it in place, Back does not reopen', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    try {
      await emitStates([state(12, { status: 'Failed' }), state(13)]);
      await eventually(async () => assert.equal((await cardIds(page)).length, 2));
      await page.evaluate(() => (location.hash = '#/'));
      await page.locator('main[data-route="/"]').waitFor();
      await page.evaluate(() => (location.hash = '#/liveries?open=12&status=failed'));
      await page.getByTestId('drawer').waitFor();
      assert.equal(await page.getByTestId('drawer').getAttribute('data-livery-id'), '12');
      assert.equal(await hash(page), '#/liveries?status=failed');
      await page.getByTestId('drawer-close').click();
      await page.getByTestId('drawer').waitFor({ state: 'detached' });
      assert.equal(await hash(page), '#/liveries?status=failed');
      await page.goBack();
      await eventually(async () => assert.equal(await hash(page), '#/'));
      await page.waitForTimeout(200);
      assert.equal(await page.getByTestId('drawer').count(), 0);

      // An unknown id opens nothing and the route stays.
      await page.evaluate(() => (location.hash = '#/liveries?open=999&status=failed'));
      await page.locator('main[data-route="/liveries"]').waitFor();
      await page.waitForTimeout(300);
      assert.equal(await page.getByTestId('drawer').count(), 0);
      assert.equal(await hash(page), '#/liveries?open=999&status=failed');

      // A livery removed while its drawer is open closes it.
      await page.locator('[data-testid="livery"][data-livery-id="12"]').click();
      await page.getByTestId('drawer').waitFor();
      await h.emit('sync:items-removed', [12]);
      await page.getByTestId('drawer').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('drawer', () => {
  test('facts: created or uploaded by, collections, relative time with the absolute as tooltip', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    try {
      await h.emit('sync:collections', collections);
      const changed = NOW - 3 * 3600;
      await emitStates([
        state(1, { collections: [1, 2], changed, livery: { changed, artist: { title: 'Me', uri: '', type: 'myself' }, author: { name: 'Ann', url: 'https://example.org/u/ann' } } }),
        state(2, { collections: [2], livery: { artist: { title: 'Studio', uri: '', type: 'artist' }, author: { name: 'Bob', url: '' } } }),
      ]);
      await page.locator('[data-testid="livery"][data-livery-id="1"]').click();
      const drawer = page.getByTestId('drawer');
      await drawer.waitFor();
      assert.equal(await drawer.getByTestId('fact-author-label').innerText(), text('en', 'detail.createdBy'));
      assert.equal((await drawer.getByTestId('fact-author').innerText()).trim(), 'Ann');
      assert.equal(await drawer.getByTestId('fact-collections').innerText(), 'Cup, Team');
      const when = drawer.getByTestId('fact-changed');
      assert.equal(await when.innerText(), await page.evaluate(() => new Intl.RelativeTimeFormat('en', { numeric: 'auto' }).format(-3, 'hour')));
      assert.equal(await when.getAttribute('title'), await page.evaluate((t) => new Date(t * 1000).toLocaleString('en'), changed));
      await page.keyboard.press('Escape');
      await page.locator('[data-testid="livery"][data-livery-id="2"]').click();
      await eventually(async () => assert.equal(await drawer.getByTestId('fact-author-label').innerText(), text('en', 'detail.uploadedBy')));
      assert.equal(await drawer.getByTestId('fact-collections').innerText(), 'Team');
      await page.screenshot({ path: join(outputDir(), 'drawer-acc-en-light.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const { language, locale } of [
    { language: 'en', locale: 'en-US' },
    { language: 'it', locale: 'it-IT' },
  ]) {
    test(`car files: the changed-file dialog, Escape, and remove (${language})`, async () => {
      const { context, page, errors } = await h.open('#/liveries', { language, locale, record: true });
      try {
        const carFile = (name, status, over = {}) => ({
          name,
          file: { name: `${name} car` },
          status,
          status_message: status === 'modified' ? { key: 'backend.status.fileModified' } : null,
          local_path: `/cars/${name}`,
          update_available: false,
          ...over,
        });
        await emitStates([
          state(5, {
            car_files: [carFile('changed.json', 'modified', { update_available: true }), carFile('kept.json', 'unchanged')],
          }),
        ]);
        await page.locator('[data-testid="livery"][data-livery-id="5"]').click();
        const drawer = page.getByTestId('drawer');
        await drawer.waitFor();
        const changed = drawer.locator('[data-testid="car-file"][data-name="changed.json"]');
        await changed.getByRole('button', { name: text(language, 'detail.update') }).click();
        const dialog = page.getByRole('alertdialog');
        await dialog.waitFor();
        assert.equal((await dialog.locator('h2').innerText()).trim(), text(language, 'detail.updateChangedTitle'));
        // Escape closes the dialog only; a second one the drawer.
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await drawer.count(), 1);
        await changed.getByRole('button', { name: text(language, 'detail.update') }).click();
        await dialog.getByRole('button', { name: text(language, 'detail.updateAnyway') }).click();
        await eventually(async () =>
          assert.deepEqual((await calls(page, 'install_car_file')).map((c) => c.args), [{ liveryId: 5, name: 'changed.json', force: true }]),
        );
        // The host has no such livery: the failure shows as a toast with the action's title.
        await page.getByTestId('toast').filter({ hasText: text(language, 'detail.installFailed') }).waitFor();

        const kept = drawer.locator('[data-testid="car-file"][data-name="kept.json"]');
        await clickConfirmed(kept.getByRole('button', { name: text(language, 'detail.remove') }), text(language, 'detail.removeConfirm'));
        await eventually(async () =>
          assert.deepEqual((await calls(page, 'remove_car_file')).map((c) => c.args), [{ name: 'kept.json', game: 'acc', force: false }]),
        );
        await page.keyboard.press('Escape');
        await drawer.waitFor({ state: 'detached' });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('lock: sends the opposite state, is disabled during a run', async () => {
    const { context, page, errors } = await h.open('#/liveries', { record: true });
    try {
      await emitStates([state(7, { livery_files: [{ name: 'decals.png', status: 'unchanged', status_message: null }] })]);
      await page.locator('[data-testid="livery"][data-livery-id="7"]').click();
      const lock = page.getByTestId('lock-button');
      await lock.waitFor();
      assert.equal((await lock.innerText()).trim(), text('en', 'detail.lock'));
      assert.equal(await lock.getAttribute('title'), text('en', 'detail.lockTitle'));
      await lock.click();
      await eventually(async () => assert.deepEqual((await calls(page, 'set_livery_lock')).map((c) => c.args), [{ liveryId: 7, locked: true }]));
      // The new state arrives as an item event: the drawer and the card follow it.
      await h.emit('sync:item', state(7, { locked: true, lock_source: 'settings', livery_files: [{ name: 'decals.png', status: 'unchanged', status_message: null }] }));
      await eventually(async () => assert.equal((await lock.innerText()).trim(), text('en', 'detail.unlock')));
      assert.equal(await lock.getAttribute('title'), text('en', 'detail.unlockTitle'));
      assert.equal(await page.locator('[data-testid="livery"][data-livery-id="7"] [data-locked="true"]').count(), 1);
      await h.emit('sync:process', { name: 'sync', message: null, running: true, current: 0, total: 0, succeeded: false, canceled: false, error: null, download: true, finished_at: null });
      await eventually(async () => assert.equal(await lock.isDisabled(), true));
      await h.emit('sync:process', { name: 'sync', message: null, running: false, current: 0, total: 0, succeeded: true, canceled: false, error: null, download: true, finished_at: NOW });
      await eventually(async () => assert.equal(await lock.isDisabled(), false));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('an AC EVO livery never shows the DDS section; an ACC one with only decals.png offers generation', async () => {
    const { context, page, errors } = await h.open('#/liveries', { record: true });
    try {
      const png = [{ name: 'decals.png', status: 'unchanged', status_message: null }];
      await emitStates([state(8, { livery_files: png }), state(9, { livery_files: png, livery: { game: 'ac_evo' } })]);
      await page.locator('[data-testid="livery"][data-livery-id="8"]').click();
      const drawer = page.getByTestId('drawer');
      await drawer.getByTestId('dds-section').waitFor();
      assert.equal((await drawer.getByTestId('png-only').innerText()).trim(), text('en', 'detail.pngOnly'));
      assert.equal((await drawer.getByTestId('dds-generate').innerText()).trim(), text('en', 'detail.generate'));
      await drawer.getByTestId('dds-generate').click();
      await eventually(async () => assert.deepEqual((await calls(page, 'generate_dds')).map((c) => c.args), [{ liveryId: 8, force: false }]));
      await page.keyboard.press('Escape');
      await page.locator('[data-testid="livery"][data-livery-id="9"]').click();
      await eventually(async () => assert.equal(await drawer.getAttribute('data-livery-id'), '9'));
      assert.equal(await drawer.getByTestId('dds-section').count(), 0);
      await page.screenshot({ path: join(outputDir(), 'drawer-acevo-en-light.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('text from the service in the liveries page', () => {
  test('titles, descriptions, author names and status messages holding markup show as text', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    const ran = await watch(page);
    try {
      await emitStates(
        HOSTILE.map((s, i) =>
          state(300 + i, {
            title: s,
            status_message: s,
            livery: { description: s, author: { name: s, url: '' } },
          }),
        ),
      );
      await eventually(async () => assert.equal((await cardIds(page)).length, HOSTILE.length));
      assert.deepEqual((await page.getByTestId('livery-title').allTextContents()).sort(), [...HOSTILE].sort());
      assert.deepEqual((await page.getByTestId('livery-author').allTextContents()).sort(), [...HOSTILE].sort());
      for (const [i, s] of HOSTILE.entries()) {
        await page.locator(`[data-testid="livery"][data-livery-id="${300 + i}"]`).click();
        const drawer = page.getByTestId('drawer');
        await eventually(async () => assert.equal(await drawer.getAttribute('data-livery-id'), String(300 + i)));
        assert.equal(await drawer.getByTestId('drawer-title').textContent(), s);
        assert.equal(await drawer.getByTestId('drawer-description').textContent(), s);
        assert.equal(await drawer.getByTestId('drawer-status-message').textContent(), s);
        assert.equal((await drawer.getByTestId('fact-author').textContent()).trim(), s);
        for (const id of ['drawer-title', 'drawer-description', 'drawer-status-message', 'fact-author']) {
          assert.equal(await drawer.getByTestId(id).locator('*').count(), 0, id);
        }
        await page.keyboard.press('Escape');
      }
      await page.waitForTimeout(300);
      assert.deepEqual(await ran(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`the page and the drawers (${colorScheme})`, async () => {
      const { context, page } = await h.open('#/liveries', { colorScheme });
      try {
        await h.emit('sync:collections', [...collections, { ...collections[1], id: 3, title: 'Evo', game: 'ac_evo' }]);
        await emitStates([
          ...Array.from({ length: 12 }, (_, i) => state(400 + i, { title: `Livery ${i}`, status: ['Unchanged', 'New', 'Failed', 'Skipped'][i % 4], collections: [1] })),
          state(420, { title: 'Evo livery', livery: { game: 'ac_evo', description: 'Line one\nLine two' } }),
        ]);
        await eventually(async () => assert.equal((await cardIds(page)).length, 13));
        await page.screenshot({ path: join(outputDir(), `liveries-${colorScheme}.png`) });
        await page.locator('[data-testid="livery"][data-livery-id="402"]').click();
        await page.getByTestId('drawer').waitFor();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(outputDir(), `drawer-acc-${colorScheme}.png`) });
        await page.keyboard.press('Escape');
        await page.locator('[data-testid="livery"][data-livery-id="420"]').click();
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(outputDir(), `drawer-acevo-${colorScheme}.png`) });
      } finally {
        await context.close();
      }
    });
  }
});
