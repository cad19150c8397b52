// The AC EVO link box of the livery drawer on real files: a livery downloaded
// by a real run, the user's saved cars in a real folder, and the link and the
// team copies made through the page.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { serviceFile } from './fixtures.mjs';
import { Harness, calls, clickConfirmed, eventually, text } from './harness.mjs';

const SUFFIX = '.carfinalstatewithconsumable';
const OWN = 'abcdef01-2222-3333-4444-555555555555'; // the GUID the livery came with
const MINE = '01234567-89ab-cdef-0123-456789abcdef';
const OTHER_MODEL = '99999999-8888-7777-6666-555555555555';
const TEAM_MATE = '0a1b2c3d-0000-0000-0000-000000000000';
const ID = 2001;

const file = (name, role) => serviceFile('evo_red', name, role);

const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann Driver', autoFollowCollections: 'off' },
  collections: {
    'ac-evo': [
      {
        id: 31,
        uuid: 'c31',
        title: 'EVO Cup',
        url: 'https://example.org/c/31',
        author: { name: 'Painter' },
        liveries: [
          {
            id: ID,
            uuid: `l${ID}`,
            folder_name: 'evo_red',
            title: 'Evo Red',
            game: 'ac_evo',
            author: { name: 'Painter', url: '' },
            car: 'KS Car',
            files: [
              file('external_livery.json'),
              file('decals.png'),
              file('livery_thumbnail.png'),
              file(`ks_car_${OWN}${SUFFIX}`, 'saved_car'),
            ],
          },
        ],
      },
    ],
  },
  files: {
    '/files/evo_red/external_livery.json': {
      text: JSON.stringify({ name: 'Evo Red', car_guid: OWN, layers: [{ decals_texture_path: 'decals.png' }] }),
    },
    '/files/evo_red/decals.png': { text: 'DECALS' },
    '/files/evo_red/livery_thumbnail.png': { text: 'THUMB' },
    [`/files/evo_red/ks_car_${OWN}${SUFFIX}`]: { text: 'shipped saved car' },
  },
};

/** @type {Harness} */
let h;
let livery;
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
        'file-backup=folder',
        `backup-folder=${join(dir, 'backups')}`,
        '',
      ].join('\n'),
  });
  const saved = join(h.dir, 'saved');
  mkdirSync(join(h.dir, 'ace', 'liveries'), { recursive: true });
  mkdirSync(saved, { recursive: true });
  // Two of the user's cars of this model (one with the livery's GUID) and one of another.
  for (const name of [`ks_car_${OWN}`, `ks_car_${MINE}`, `other_car_${OTHER_MODEL}`])
    writeFileSync(join(saved, `${name}${SUFFIX}`), 'saved car');
  livery = join(h.dir, 'ace', 'liveries', 'evo_red');
  await h.invoke('start_sync', { download: true });
  await eventually(async () => assert.ok(existsSync(join(livery, 'decals.png'))));
  await eventually(async () => assert.equal((await h.invoke('get_sync_state')).process.running, false));
});
after(async () => {
  await h?.close();
});

async function setMode(mode) {
  const settings = await h.invoke('get_settings');
  await h.invoke('save_settings', { settings: { ...settings, acEvoLiveryMode: mode } });
}

async function openDrawer() {
  const opened = await h.open('#/liveries', { record: true });
  const { page } = opened;
  await page.locator(`[data-testid="livery"][data-livery-id="${ID}"]`).click();
  const drawer = page.getByTestId('drawer');
  await drawer.waitFor();
  return { ...opened, drawer, toast: (key) => page.getByTestId('toast').filter({ hasText: text('en', key) }) };
}

describe('AC EVO link box', () => {
  test('the modes: team-copies shows copies, own-car does not, original shows no box', async () => {
    for (const [mode, box, copies] of [
      ['own-car', 1, 0],
      ['original', 0, 0],
      ['team-copies', 1, 1],
    ]) {
      await setMode(mode);
      const { context, drawer, errors } = await openDrawer();
      try {
        await drawer.getByTestId('car-section').waitFor();
        assert.equal(await drawer.getByTestId('link-box').count(), box, mode);
        assert.equal(await drawer.getByTestId('link-copies').count(), copies, mode);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test('link with an own saved car, then create and remove a copy', async () => {
    await setMode('team-copies');
    const { context, page, drawer, toast, errors } = await openDrawer();
    try {
      const box = drawer.getByTestId('link-box');
      assert.equal((await box.getByTestId('link-guid').innerText()).trim(), OWN);
      assert.equal((await box.getByTestId('link-note-no-linker').count()), 1);
      assert.equal((await box.getByTestId('link-note-shared-guid').count()), 1);
      // The menu: the cars of the livery's model, the linked one marked.
      const select = box.getByTestId('link-car-select');
      await eventually(async () => assert.equal(await select.locator('option').count(), 3));
      const options = (await select.locator('option').allInnerTexts()).map((o) => o.trim());
      assert.equal(options[0], text('en', 'link.chooseCar'));
      const cars = options.slice(1).sort((a, b) => a.localeCompare(b));
      assert.ok(cars[0].endsWith(` · ${MINE}`), cars[0]);
      assert.ok(cars[1].endsWith(` · ${OWN} ${text('en', 'link.linkedSuffix')}`), cars[1]);
      await select.selectOption(`ks_car_${OWN}${SUFFIX}`);
      await box.getByTestId('link-already-linked').waitFor();
      assert.equal(await box.getByTestId('link-button').locator('button').isDisabled(), true);

      // Two clicks link the livery with the other car: the file on disk changes.
      await select.selectOption(`ks_car_${MINE}${SUFFIX}`);
      const linkButton = box.getByTestId('link-button').locator('button');
      await linkButton.click();
      await linkButton.click();
      await toast('link.linked').waitFor();
      assert.deepEqual((await calls(page, 'link_ac_evo_livery')).map((c) => c.args), [
        { liveryId: ID, savedCar: `ks_car_${MINE}${SUFFIX}` },
      ]);
      const linked = JSON.parse(readFileSync(join(livery, 'external_livery.json'), 'utf8'));
      assert.equal(linked.car_guid, MINE);
      await eventually(async () => assert.equal((await box.getByTestId('link-guid').innerText()).trim(), MINE));

      // A GUID of blanks keeps "create copy" disabled.
      const field = box.getByTestId('copy-guid');
      const create = box.getByTestId('copy-create');
      assert.equal(await create.isDisabled(), true);
      await field.fill('    ');
      assert.equal(await create.isDisabled(), true);
      await field.fill(` ${TEAM_MATE.toUpperCase()} `);
      await create.click();
      await toast('link.copyCreated').waitFor();
      const row = box.locator('[data-testid="copy-row"][data-folder="evo_red_0a1b2c3d"]');
      await row.waitFor();
      assert.match(await row.innerText(), new RegExp(TEAM_MATE));
      assert.equal(await field.inputValue(), '');
      assert.ok(existsSync(join(h.dir, 'ace', 'liveries', 'evo_red_0a1b2c3d', 'decals.png')));

      await clickConfirmed(row.getByRole('button', { name: text('en', 'detail.remove') }), text('en', 'detail.removeConfirm'));
      await toast('link.copyRemoved').waitFor();
      await eventually(async () => assert.equal(await box.getByTestId('copy-row').count(), 0));
      assert.equal(existsSync(join(h.dir, 'ace', 'liveries', 'evo_red_0a1b2c3d')), false);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
