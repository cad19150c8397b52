// The garage page in a real browser against the real back end, on real files:
// ACC car files in the cars folder, an AC EVO game folder with saved cars, the
// GUID map, garage previews, livery thumbnails and game logs. Tabs, the cards,
// the search, the picture cache, removing and the diagnostics box.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Harness, calls, clickConfirmed, eventually, format, outputDir, text } from './harness.mjs';
import { serviceLivery } from './fixtures.mjs';
import { acEvoFolders, guidMap, png, savedCar, savedCarName, texturePair, write } from './garage_fixtures.mjs';

const GUID = {
  bmw: 'aaaaaaaa-1111-4111-8111-000000000001',
  porsche: 'bbbbbbbb-2222-4222-8222-000000000002',
  audi: 'cccccccc-3333-4333-8333-000000000003',
  plain: 'dddddddd-4444-4444-8444-000000000004',
};
const NAME = {
  bmw: savedCarName('ks_bmw_m4_gt3', GUID.bmw),
  porsche: savedCarName('ks_porsche_992_gt3_r', GUID.porsche),
  audi: savedCarName('ks_audi_r8', GUID.audi),
  plain: savedCarName('ks_plain', GUID.plain),
};
const OWN_ID = GUID.porsche; // the game id of the Porsche: its GUID
const STRANGER_ID = 'eeeeeeee-5555-4555-8555-000000000005';
const LONELY_ID = 'ffffffff-6666-4666-8666-000000000006';

// Car files: the file name, then its content (or raw text).
const CAR_FILES = {
  'alpha.json': { carModelType: 901, raceNumber: 0, cupCategory: 0, nationality: 2, teamName: 'Blue Wings', skinColor1Id: 1, skinColor2Id: 36, skinColor3Id: 148, skinMaterialType1: 0 },
  'bravo.json': { carModelType: 902, raceNumber: 12, cupCategory: 1, nationality: 74, customSkinName: 'bravo_skin' },
  'charlie.json': { carModelType: 903, raceNumber: 7, cupCategory: 2, nationality: 81, teamName: 'Red Team', skinColor1Id: 2 },
  'delta.json': { carModelType: 904, raceNumber: 3, cupCategory: 3, nationality: 0 },
  'echo.json': '{ "raceNumber": 5, ',
};

function writeFixtures(dir) {
  for (const [name, content] of Object.entries(CAR_FILES)) {
    write(join(dir, 'cars', name), typeof content === 'string' ? content : JSON.stringify(content));
  }
  const ace = acEvoFolders(join(dir, 'ace'));
  write(join(ace.saved, NAME.bmw), savedCar(GUID.bmw, [[1, 0, 0], [0, 0, 1]]));
  write(join(ace.saved, NAME.porsche), savedCar(GUID.porsche));
  write(join(ace.saved, NAME.audi), savedCar(GUID.audi));
  write(join(ace.saved, NAME.plain), savedCar(GUID.plain));
  // The BMW is bound to a livery folder with a thumbnail.
  write(join(ace.liveries, 'bmw_red', 'external_livery.json'), JSON.stringify({ car_guid: GUID.bmw }));
  write(join(ace.liveries, 'bmw_red', 'livery_thumbnail.png'), png(32, 32));
  // The Audi has a livery folder without a thumbnail; two folders share the Porsche's GUID.
  write(join(ace.liveries, 'audi_folder', 'external_livery.json'), JSON.stringify({ car_guid: GUID.audi }));
  write(join(ace.liveries, 'porsche_a', 'external_livery.json'), JSON.stringify({ car_guid: GUID.porsche }));
  write(join(ace.liveries, 'porsche_b', 'external_livery.json'), JSON.stringify({ car_guid: GUID.porsche }));
  // The Porsche and the Audi have garage previews; the Audi's is broken.
  write(ace.map, guidMap([{ name: NAME.porsche, gameId: OWN_ID }, { name: NAME.audi, gameId: 'cccccccc-0000-0000-0000-00000000000c' }]));
  const pair = texturePair();
  write(join(ace.thumbnails, `${OWN_ID}.texture`), pair.header);
  write(join(ace.thumbnails, `${OWN_ID}.texturemips`), pair.data);
  write(join(ace.thumbnails, 'cccccccc-0000-0000-0000-00000000000c.texture'), Buffer.from([0xff]));
  // Two game logs: a multiplayer session with collisions, and one without a date.
  write(
    join(ace.logs, 'log-250131-1804.txt'),
    [
      `[Game] Set new car ${OWN_ID.toUpperCase()} content/cars/ks_porsche_992_gt3_r/data`,
      `[Game] Set new car ${LONELY_ID.replace(/-/g, '')} content/cars/ks_lonely/data`,
      '[Game] Creating Car (Ann Driver)\tmore',
      `[Net] Despawning Netcar ${STRANGER_ID} 'Alice'`,
      `[Net] Despawning Netcar ${STRANGER_ID} Bob`,
      `[Net] Despawning Netcar ${OWN_ID} 'Carl'`,
      `[VehicleSystem][${LONELY_ID}] SpawnVehicle(NetCar)`,
      "[Net] Can't despawn Netcar 12",
      '',
    ].join('\r\n'),
  );
  write(join(ace.logs, 'log-crash.txt'), '');

  return [
    'api-key=test-api-key',
    'sync-on-start=false',
    'acc-enabled=false',
    `acc-documents-folder=${join(dir, 'docs')}`,
    `livery-folder=${join(dir, 'liveries')}`,
    `acc-cars-folder=${join(dir, 'cars')}`,
    'file-backup=folder',
    `backup-folder=${join(dir, 'backups')}`,
    'ac-evo-enabled=true',
    `ac-evo-folder=${ace.root}`,
    'ac-evo-livery-mode=own-car',
    '',
  ].join('\n');
}

// The followed AC EVO livery that uses the BMW's livery folder.
const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann Driver', autoFollowCollections: 'auto-follow-community' },
  collections: {
    'ac-evo': [
      {
        id: 21,
        uuid: 'c21',
        title: 'Evo Cup',
        url: 'https://example.org/c/21',
        author: { name: 'Painter' },
        liveries: [{ ...serviceLivery(2001, 'bmw_red', 'Munich Sunset', 'BMW M4 GT3'), game: 'ac_evo', car: 'BMW M4 GT3', files: [] }],
      },
    ],
  },
};

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start({ service: SERVICE, settings: writeFixtures });
  // The start's check run makes the service's AC EVO livery a sync item; its
  // folder is the BMW's. Wait for it, so every page sees the same garage.
  await h.invoke('app_ready');
  await eventually(async () => {
    const state = await h.invoke('get_sync_state');
    assert.equal(state.process.running, false);
    assert.ok(state.items.some((i) => i.id === 2001));
  }, { timeout: 30_000 });
});
after(async () => {
  await h?.close();
});

const card = (page, kind, name) => page.locator(`[data-testid="${kind}"][data-name="${name}"]`);

async function tabCounts(page) {
  return Object.fromEntries(
    await page.getByTestId('garage-tab').evaluateAll((els) =>
      els.map((e) => [e.getAttribute('data-tab'), e.querySelector('[data-testid="tab-count"]').textContent]),
    ),
  );
}

async function openGarage(options = {}) {
  const opened = await h.open('#/garage', { record: true, ...options });
  await eventually(async () => assert.deepEqual(await tabCounts(opened.page), { acc: '5', ac_evo: '4' }));
  return opened;
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true }).filter((p) => statSync(join(dir, p)).isFile()).map(String);
}

describe('garage page', () => {
  test('tabs: ACC off with car files and the AC EVO folder found give both, with counts', async () => {
    const { context, page, errors } = await openGarage();
    try {
      // ACC is off in the settings: its tab stays for its car files.
      const selected = page.locator('[data-testid="garage-tab"][aria-selected="true"]');
      assert.equal(await selected.getAttribute('data-tab'), 'acc');
      await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      await eventually(async () => assert.equal(await selected.getAttribute('data-tab'), 'ac_evo'));
      await page.getByTestId('open-folder').click();
      await eventually(async () => assert.deepEqual((await calls(page, 'open_folder')).map((c) => c.args), [{ kind: 'ac_evo_cars' }]));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const { language, locale } of [
    { language: 'en', locale: 'en-US' },
    { language: 'de', locale: 'de-DE' },
    { language: 'it', locale: 'it-IT' },
  ]) {
    test(`ACC cards: number, class plate, country, swatches, unreadable file (${language})`, async () => {
      const { context, page, errors } = await openGarage({ language, locale });
      try {
        const alpha = card(page, 'acc-car', 'alpha.json');
        const charlie = card(page, 'acc-car', 'charlie.json');
        const bravo = card(page, 'acc-car', 'bravo.json');
        await alpha.waitFor();
        // Race number 0: no number; 7 shows "#7".
        assert.equal(await alpha.getByTestId('race-number').count(), 0);
        assert.equal(await charlie.getByTestId('race-number').innerText(), '#7');
        // Class 2: the red "Am" plate with white text.
        const plate = charlie.getByTestId('cup-plate');
        assert.equal(await plate.innerText(), 'Am');
        assert.deepEqual(
          await plate.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]),
          ['rgb(228, 0, 20)', 'rgb(255, 255, 255)'],
        );
        assert.equal(await plate.getAttribute('title'), text(language, 'garage.cupCategory'));
        // Countries in the language's words; 81 from the catalogue.
        const names = await page.evaluate((l) => {
          const n = new Intl.DisplayNames([l], { type: 'region' });
          return [n.of('DE'), n.of('TW')];
        }, language);
        assert.equal(await alpha.getByTestId('nationality').innerText(), names[0]);
        assert.equal(await bravo.getByTestId('nationality').innerText(), names[1]);
        assert.equal(await charlie.getByTestId('nationality').innerText(), text(language, 'acc.nation.chineseTaipei'));
        assert.equal(await card(page, 'acc-car', 'delta.json').getByTestId('nationality').count(), 0);
        // Swatches of the ids 1, 36 and 148; id 2 has no colour here.
        const colours = (c) => c.getByTestId('swatch').evaluateAll((els) => els.map((e) => [e.dataset.color, getComputedStyle(e).backgroundColor]));
        assert.deepEqual(await colours(alpha), [
          ['#030102', 'rgb(3, 1, 2)'],
          ['#000080', 'rgb(0, 0, 128)'],
          ['#00FF03', 'rgb(0, 255, 3)'],
        ]);
        assert.deepEqual(await colours(charlie), [['', 'rgba(0, 0, 0, 0)']]);
        assert.equal(
          (await alpha.getByTestId('swatches').getAttribute('title')).split('\n')[0],
          format(language, 'paint.color', { index: 1, details: `${format(language, 'paint.colorId', { id: 1 })} (#030102) · ${format(language, 'paint.finish', { id: 0 })}` }),
        );
        // Unknown model, team, skin folder.
        assert.equal(await alpha.getByTestId('car-title').innerText(), format(language, 'garage.unknownCarModel', { model: 901 }));
        assert.equal(await alpha.getByTestId('team').innerText(), 'Blue Wings');
        assert.equal(await bravo.getByTestId('skin-folder').innerText(), 'bravo_skin');
        // The unreadable file: its title and the reader's error.
        const echo = card(page, 'acc-car', 'echo.json');
        assert.equal(await echo.getByTestId('car-title').innerText(), text(language, 'garage.unreadable'));
        const error = await echo.getByTestId('car-error').innerText();
        assert.match(error, /echo\.json/);
        assert.equal(await echo.getByTestId('file-name').innerText(), 'echo.json');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('saved cars: names, ids, pictures through the cache once per image until refresh', async () => {
    const { context, page, errors } = await openGarage();
    try {
      await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      const bmw = card(page, 'saved-car', NAME.bmw);
      const porsche = card(page, 'saved-car', NAME.porsche);
      const audi = card(page, 'saved-car', NAME.audi);
      const plain = card(page, 'saved-car', NAME.plain);
      assert.equal(await bmw.getByTestId('car-title').innerText(), 'Bmw M4 Gt3');
      assert.equal(await bmw.getByTestId('car-title').getAttribute('title'), 'ks_bmw_m4_gt3');
      // The BMW came with a followed livery; the Audi has a folder of its own.
      assert.equal(await bmw.getByTestId('livery-title').innerText(), 'Munich Sunset');
      assert.equal(await audi.getByTestId('livery-folder').innerText(), 'audi_folder');
      assert.equal(await audi.getByTestId('livery-folder').getAttribute('title'), text('en', 'dash.liveryFolder'));
      const shared = porsche.getByTestId('guid-folders');
      assert.equal(await shared.innerText(), format('en', 'garage.guidFolders', { count: 2 }));
      assert.equal(await shared.getAttribute('title'), 'porsche_a, porsche_b');
      assert.equal(await audi.getByTestId('guid-folders').count(), 0);
      assert.equal(await plain.getByTestId('painted-in-game').innerText(), text('en', 'garage.paintedInGame'));
      // Two layers: red and blue.
      assert.deepEqual(await bmw.getByTestId('swatch').evaluateAll((els) => els.map((e) => e.dataset.color)), ['#FF0000', '#0000FF']);

      // Pictures: the BMW's from its livery folder, the Porsche's garage
      // preview, the Audi's broken preview falls back, the plain car has none.
      const pictured = (c) => c.locator('.picture').getAttribute('data-picture');
      await eventually(async () => assert.equal(await pictured(bmw), 'url'));
      await eventually(async () => assert.equal(await pictured(porsche), 'url'));
      await eventually(async () => assert.equal(await pictured(audi), 'none'));
      assert.equal(await pictured(plain), 'none');
      assert.match(await bmw.getByTestId('picture').getAttribute('src'), /^data:image\/png;base64,/);
      assert.equal(await audi.getByTestId('no-picture').count(), 1);
      const asked = async () => ({
        thumbnails: (await calls(page, 'livery_thumbnail')).map((c) => c.args),
        previews: (await calls(page, 'saved_car_preview')).map((c) => c.args),
      });
      const once = {
        thumbnails: [{ folder: 'bmw_red' }],
        previews: [{ name: NAME.porsche }, { name: NAME.audi }].sort((a, b) => a.name.localeCompare(b.name)),
      };
      const sorted = (a) => ({ ...a, previews: [...a.previews].sort((x, y) => x.name.localeCompare(y.name)) });
      assert.deepEqual(sorted(await asked()), once);

      // Away and back: nothing asked again.
      await page.evaluate(() => (location.hash = '#/'));
      await page.locator('main[data-route="/"]').waitFor();
      await page.evaluate(() => (location.hash = '#/garage'));
      await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      await eventually(async () => assert.equal(await pictured(card(page, 'saved-car', NAME.porsche)), 'url'));
      await page.waitForTimeout(300);
      assert.deepEqual(sorted(await asked()), once);

      // The ids: own-car mode shows the GUID; the Porsche's game id is its GUID.
      assert.equal(await porsche.getByTestId('copy-guid').innerText(), GUID.porsche);
      await context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await porsche.getByTestId('copy-guid').click();
      await page.getByText(text('en', 'link.guidCopied')).first().waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), GUID.porsche);
      assert.equal(await porsche.getByTestId('game-id').innerText(), text('en', 'garage.gameIdIsGuid'));
      const audiId = audi.getByTestId('game-id');
      assert.equal(await audiId.innerText(), format('en', 'garage.gameId', { id: 'cccccccc-0000-0000-0000-00000000000c' }));
      assert.equal(
        await audiId.getAttribute('title'),
        format('en', 'garage.gameIdTitle', { visual: GUID.audi, linker: text('en', 'garage.none') }),
      );
      assert.equal(await plain.getByTestId('game-id').count(), 0);

      // Refresh asks once more for each.
      await page.getByTestId('refresh').click();
      await eventually(async () => assert.equal((await asked()).thumbnails.length, 2));
      await eventually(async () => assert.equal((await asked()).previews.length, 4));
      await page.waitForTimeout(300);
      assert.equal((await asked()).thumbnails.length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('search: class labels in any case, and a saved car by its livery title', async () => {
    const { context, page, errors } = await openGarage();
    try {
      const shown = (kind) => page.getByTestId(kind).evaluateAll((els) => els.map((e) => e.dataset.name).sort());
      await eventually(async () => assert.equal((await shown('acc-car')).length, 5));
      for (const q of ['PRO', 'pRo', ' pro ']) {
        await page.getByTestId('garage-search').fill(q);
        await eventually(async () => assert.deepEqual(await shown('acc-car'), ['alpha.json', 'bravo.json']));
      }
      await page.getByTestId('garage-search').fill('red team');
      await eventually(async () => assert.deepEqual(await shown('acc-car'), ['charlie.json']));

      await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      const bmw = card(page, 'saved-car', NAME.bmw);
      await page.getByTestId('garage-search').fill('');
      await eventually(async () => assert.equal(await bmw.getByTestId('livery-title').innerText(), 'Munich Sunset'));
      await page.getByTestId('garage-search').fill('SUNSET');
      await eventually(async () => assert.deepEqual(await shown('saved-car'), [NAME.bmw]));
      // The livery button opens its drawer.
      await bmw.getByTestId('open-livery').click();
      await eventually(async () => assert.equal(await page.getByTestId('drawer').getAttribute('data-livery-id'), '2001'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('diagnostics: sessions with dates and names, export through the save dialog', async () => {
    const { context, page, errors } = await openGarage({ locale: 'de-DE', language: 'de' });
    try {
      await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      const box = page.getByTestId('diagnostics');
      await box.getByTestId('read-logs').click();
      const sessions = box.getByTestId('session');
      await eventually(async () => assert.equal(await sessions.count(), 2));
      // Newest first by name: "log-crash" sorts after "log-2…".
      assert.deepEqual(await sessions.evaluateAll((els) => els.map((e) => e.dataset.file)), ['log-crash.txt', 'log-250131-1804.txt']);
      const first = sessions.nth(1);
      const when = await page.evaluate(() =>
        new Intl.DateTimeFormat('de', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(2025, 0, 31, 18, 4)),
      );
      assert.equal(await first.getByTestId('session-date').innerText(), when);
      assert.equal(await first.getByTestId('player').innerText(), 'Ann Driver');
      assert.equal(await first.getByTestId('multiplayer').innerText(), format('de', 'diag.multiplayer', { count: 3 }));
      const cars = await first.getByTestId('session-car').evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.title]));
      assert.deepEqual(cars, [
        [`ks_porsche_992_gt3_r · ${OWN_ID}`, NAME.porsche],
        [`ks_lonely · ${LONELY_ID} · ${text('de', 'diag.noSavedCar')}`, text('de', 'diag.noSavedCarTitle')],
      ]);
      const collisions = await first.getByTestId('collision').evaluateAll((els) =>
        els.map((e) => [e.innerText.replace(/\s+/g, ' ').trim(), [...e.querySelectorAll('b')].map((b) => b.textContent)]),
      );
      const byId = Object.fromEntries(collisions.map(([t, b]) => [t.slice(t.lastIndexOf('· ') + 2), { t, b }]));
      assert.deepEqual(byId[STRANGER_ID].b, ['Alice', 'Bob']);
      assert.ok(byId[STRANGER_ID].t.startsWith(`${text('de', 'diag.collision')} Alice, Bob ·`), byId[STRANGER_ID].t);
      assert.deepEqual(byId[OWN_ID].b, ['Carl']);
      assert.ok(byId[OWN_ID].t.includes(`Carl ${text('de', 'diag.andYou')}`));
      assert.ok(byId[LONELY_ID].t.startsWith(text('de', 'diag.otherHasYourId')));
      assert.equal(await first.getByTestId('despawn').innerText(), format('de', 'diag.despawn', { count: 1 }));
      const second = sessions.nth(0);
      assert.equal(await second.getByTestId('session-date').innerText(), 'log-crash.txt');
      assert.equal(await second.getByTestId('multiplayer').innerText(), text('de', 'diag.noOtherCars'));

      // Export: cancelled, nothing is sent; answered, the zip lands there.
      const before = (await h.recorded()).dialogs.length;
      await h.answerDialog(null);
      await box.getByTestId('export').click();
      await eventually(async () => assert.equal((await h.recorded()).dialogs.length, before + 1));
      await page.waitForTimeout(200);
      assert.equal((await calls(page, 'export_ac_evo_diagnostics')).length, 0);
      const dialog = (await h.recorded()).dialogs.at(-1);
      assert.equal(dialog.mode, 'save');
      assert.match(dialog.options.defaultPath, /^ac-evo-diagnostics-\d{12}\.zip$/);
      const stamp = dialog.options.defaultPath.slice(19, 31);
      const now = new Date();
      const utc = `${now.getUTCFullYear()}${String(now.getUTCMonth() + 1).padStart(2, '0')}${String(now.getUTCDate()).padStart(2, '0')}`;
      assert.equal(stamp.slice(0, 8), utc);
      assert.deepEqual(dialog.options.filters, [{ name: 'Zip', extensions: ['zip'] }]);

      const target = join(h.dir, 'export', 'diag.zip');
      write(join(h.dir, 'export', '.keep'), '');
      await h.answerDialog(target);
      await box.getByTestId('export').click();
      await eventually(async () => assert.deepEqual((await calls(page, 'export_ac_evo_diagnostics')).map((c) => c.args), [{ path: target }]));
      await page.getByText(text('de', 'diag.exported')).waitFor();
      assert.equal(readFileSync(target).subarray(0, 2).toString('latin1'), 'PK');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('screenshots of both tabs, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page, errors } = await openGarage({ colorScheme });
      try {
        await page.setViewportSize({ width: 1280, height: 900 });
        await card(page, 'acc-car', 'alpha.json').waitFor();
        await page.screenshot({ path: join(outputDir(), `garage-acc-${colorScheme}.png`) });
        await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
        await page.getByTestId('diagnostics').getByTestId('read-logs').click();
        await page.getByTestId('session').first().waitFor();
        await eventually(async () => assert.equal(await card(page, 'saved-car', NAME.porsche).locator('.picture').getAttribute('data-picture'), 'url'));
        await page.screenshot({ path: join(outputDir(), `garage-ac-evo-${colorScheme}.png`), fullPage: true });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });
  test('remove: the changed-file dialog with force, else two clicks; the files go to the backup run', async () => {
    const { context, page, errors } = await openGarage();
    try {
      // A livery of ACC lists bravo.json as changed; one of AC EVO lists delta.json.
      const carFile = (name) => ({ name, file: { name }, status: 'modified', status_message: null, local_path: `/x/${name}`, update_available: false });
      await h.emit('sync:item', { id: 501, livery: { id: 501, title: 'Acc', car: '', folder_name: 'acc_one', game: 'acc', url: '', description: '', changed: 1, preview: null, author: null, artist: null }, status: 'Unchanged', status_message: null, livery_files: [], car_files: [carFile('bravo.json')], dds_files: [], collections: [], folder: null, locked: false, lock_source: null, foreign: false, ac_evo_link: null });
      await h.emit('sync:item', { id: 502, livery: { id: 502, title: 'Evo', car: '', folder_name: 'evo_one', game: 'ac_evo', url: '', description: '', changed: 1, preview: null, author: null, artist: null }, status: 'Unchanged', status_message: null, livery_files: [], car_files: [carFile('delta.json')], dds_files: [], collections: [], folder: null, locked: false, lock_source: null, foreign: false, ac_evo_link: null });
      const bravo = card(page, 'acc-car', 'bravo.json');
      const delta = card(page, 'acc-car', 'delta.json');
      await eventually(async () => assert.equal(await bravo.getByTestId('remove').getAttribute('data-changed'), 'true'));
      assert.equal(await delta.getByTestId('remove').getAttribute('data-changed'), 'false');
      const removedTo = text('en', 'backup.removedTo.folder');

      // The changed file: the dialog names it; confirming removes with force.
      await bravo.getByRole('button', { name: text('en', 'detail.remove') }).click();
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      assert.equal(await dialog.locator('[title="bravo.json"]').innerText(), 'bravo.json');
      assert.ok((await dialog.innerText()).includes(format('en', 'garage.changedMessage', { removedTo })));
      await dialog.getByRole('button', { name: text('en', 'changedFile.confirm') }).click();
      await eventually(async () => assert.deepEqual((await calls(page, 'remove_car_file')).map((c) => c.args), [{ name: 'bravo.json', game: 'acc', force: true }]));
      await page.getByText(format('en', 'garage.removed', { removedTo })).first().waitFor();

      // The other file: the first click arms, the second removes without force.
      const button = delta.getByTestId('remove').getByRole('button');
      await clickConfirmed(button, text('en', 'detail.removeConfirm'));
      await eventually(async () => assert.deepEqual((await calls(page, 'remove_car_file')).at(-1).args, { name: 'delta.json', game: 'acc', force: false }));
      await eventually(async () => assert.equal(await card(page, 'acc-car', 'delta.json').count(), 0));
      assert.equal(await card(page, 'acc-car', 'bravo.json').count(), 0);

      // Both files left the cars folder for the backup folder.
      assert.equal(existsSync(join(h.dir, 'cars', 'bravo.json')), false);
      assert.equal(existsSync(join(h.dir, 'cars', 'delta.json')), false);
      const kept = filesUnder(join(h.dir, 'backups'));
      assert.ok(kept.some((p) => p.endsWith('bravo.json')), kept.join(', '));
      assert.ok(kept.some((p) => p.endsWith('delta.json')), kept.join(', '));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
