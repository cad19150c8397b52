// The AC EVO link box right after the sync that installed the livery, with no
// check in between, and on a page opened straight at the livery's drawer
// before the AC EVO check has answered.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { serviceFile } from './fixtures.mjs';
import { Harness, calls, eventually, text } from './harness.mjs';

const SUFFIX = '.carfinalstatewithconsumable';
const OWN = 'abcdef01-2222-3333-4444-555555555555';
const MINE = '01234567-89ab-cdef-0123-456789abcdef';
const ID = 2101;

const file = (name, role) => serviceFile('evo_blue', name, role);

const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann Driver', autoFollowCollections: 'off' },
  collections: {
    'ac-evo': [
      {
        id: 41,
        uuid: 'c41',
        title: 'EVO Cup',
        url: 'https://example.org/c/41',
        author: { name: 'Painter' },
        liveries: [
          {
            id: ID,
            uuid: `l${ID}`,
            folder_name: 'evo_blue',
            title: 'Evo Blue',
            game: 'ac_evo',
            author: { name: 'Painter', url: '' },
            car: 'KS Car',
            files: [file('external_livery.json'), file('decals.png'), file(`ks_car_${OWN}${SUFFIX}`, 'saved_car')],
          },
        ],
      },
    ],
  },
  files: {
    '/files/evo_blue/external_livery.json': {
      text: JSON.stringify({ name: 'Evo Blue', car_guid: OWN, layers: [{ decals_texture_path: 'decals.png' }] }),
    },
    '/files/evo_blue/decals.png': { text: 'DECALS' },
    [`/files/evo_blue/ks_car_${OWN}${SUFFIX}`]: { text: 'shipped saved car' },
  },
};

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start({
    service: SERVICE,
    settings: (dir) =>
      [
        'api-key=test-api-key',
        'sync-on-start=false',
        'acc-enabled=false',
        'ac-evo-enabled=true',
        `ac-evo-folder=${join(dir, 'ace')}`,
        `ac-evo-livery-folder=${join(dir, 'ace', 'liveries')}`,
        `ac-evo-saved-cars-folder=${join(dir, 'saved')}`,
        'ac-evo-livery-mode=team-copies',
        '',
      ].join('\n'),
  });
  mkdirSync(join(h.dir, 'ace', 'liveries'), { recursive: true });
  mkdirSync(join(h.dir, 'saved'), { recursive: true });
  for (const guid of [OWN, MINE]) writeFileSync(join(h.dir, 'saved', `ks_car_${guid}${SUFFIX}`), 'saved car');
});
after(async () => {
  await h?.close();
});

const running = async () => (await h.invoke('get_sync_state')).process.running;

describe('AC EVO link box after the installing sync', () => {
  test('shows the link and the copy tools without another check', async () => {
    const { context, page, errors } = await h.open('#/liveries', { record: true });
    try {
      // The check run that the page's start begins (an API key is set) finds the livery new.
      const card = page.locator(`[data-testid="livery"][data-livery-id="${ID}"]`);
      await card.waitFor({ timeout: 20_000 });
      await eventually(async () => assert.equal(await running(), false));
      assert.equal(existsSync(join(h.dir, 'ace', 'liveries', 'evo_blue')), false);

      await page.getByTestId('sync-start').click();
      await eventually(async () => assert.ok(existsSync(join(h.dir, 'ace', 'liveries', 'evo_blue', 'decals.png'))));
      await eventually(async () => assert.equal(await running(), false));

      await card.click();
      const box = page.getByTestId('drawer').getByTestId('link-box');
      await box.waitFor();
      await eventually(async () => assert.equal((await box.getByTestId('link-guid').innerText()).trim(), OWN));
      assert.equal(await box.getByTestId('link-unreadable').count(), 0);
      await box.getByTestId('link-copy-guid').waitFor();
      await box.getByTestId('link-copies').waitFor();
      await box.getByTestId('copy-guid').waitFor();
      // The one run the page asked for was the download; nothing checked again.
      assert.deepEqual((await calls(page, 'start_sync')).map((c) => c.args), [{ download: true }]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('opened at page load, the saved-car menu lists the cars once the AC EVO check answers', async () => {
    const context = await h.browser.newContext({ locale: 'en-US' });
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      // The check answers late: the garage loads before it.
      await page.route('**/invoke/check_ac_evo', async (route) => {
        await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      });
      await h.load(page, `#/liveries?open=${ID}`);
      const box = page.getByTestId('drawer').getByTestId('link-box');
      await box.waitFor();
      const select = box.getByTestId('link-car-select');
      await eventually(async () => assert.equal(await select.locator('option').count(), 3));
      assert.equal((await select.locator('option').first().innerText()).trim(), text('en', 'link.chooseCar'));
      assert.equal(await box.getByTestId('link-note-no-saved-car').count(), 0);
      await box.getByTestId('link-note-saved-car').waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
