// The two tools of the settings page against the real back end and a fake
// service with one followed ACC livery: restoring a file a sync replaced, and
// removing livery folders without DDS files. Files are kept in backup folders.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Harness, catalogues, eventually, text } from './harness.mjs';

const FILE_URL = '/files/team_red/notes.txt';
const SERVICE = {
  user: { id: 7, name: 'ann', displayName: 'Ann', autoFollowCollections: false },
  collections: {
    acc: [
      {
        id: 3,
        uuid: 'c3',
        title: 'Team',
        liveries: [
          {
            id: 501,
            uuid: 'l501',
            folder_name: 'team_red',
            title: 'Team Red',
            game: 'acc',
            author: { name: 'Painter', url: '', avatar: '' },
            car: 'Car',
            files: [
              {
                id: 'notes.txt',
                name: 'notes.txt',
                url: `{base_url}${FILE_URL}`,
                filename: 'notes.txt',
                lastChange: '2025-01-10T12:00:00Z',
                role: 'texture',
                path: 'notes.txt',
              },
            ],
          },
        ],
      },
    ],
  },
  files: { [FILE_URL]: 'new content from the service' },
};

/** @type {Harness} */
let h;
let liveries = '';
before(async () => {
  h = await Harness.start({
    service: SERVICE,
    settings: (dir) => {
      liveries = join(dir, 'acc', 'Customs', 'Liveries');
      const folder = join(liveries, 'team_red');
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, 'notes.txt'), 'the old content');
      writeFileSync(join(folder, 'velmora.toml'), 'schema = 1\ndownloaded = true\n');
      return [
        'api-key=test-api-key',
        'file-backup=folder',
        `acc-documents-folder=${join(dir, 'acc')}`,
        'ac-evo-enabled=false',
        '',
      ].join('\n');
    },
  });
});
after(async () => {
  await h?.close();
});

async function idle() {
  await eventually(async () => assert.equal((await h.invoke('get_sync_state')).process.running, false), {
    timeout: 30_000,
  });
}

async function openSettings() {
  const opened = await h.open('#/settings');
  await opened.page.locator('[data-section="troubleshooting"]').waitFor();
  await idle(); // the check run of the page's start
  return opened;
}

// The next start_sync the page sends (a rejection is seen where it is awaited).
function startSyncRequest(page) {
  const request = page.waitForRequest((r) => r.url().endsWith('/invoke/start_sync'), { timeout: 15_000 });
  request.catch(() => {});
  return request;
}

async function successTitles(page) {
  return page.locator('[data-testid="toast"][data-tone="success"] .title').allInnerTexts();
}

describe('settings boxes', () => {
  test('restores a replaced file, locks its livery and starts a check run', async () => {
    const notes = join(liveries, 'team_red', 'notes.txt');
    await h.invoke('start_sync', { download: true });
    await eventually(async () => assert.equal(readFileSync(notes, 'utf8'), 'new content from the service'), {
      timeout: 30_000,
    });
    await idle();

    const { context, page, errors } = await openSettings();
    try {
      const box = page.getByTestId('restore-box');
      await box.getByTestId('backups-load').click();
      const run = box.locator('[data-run]');
      await run.first().waitFor();
      assert.equal(await run.count(), 1);
      const runName = await run.getAttribute('data-run');
      await run.locator('.run-head').click();
      const entry = run.locator('[data-entry]');
      assert.equal(await entry.count(), 1);
      assert.equal((await entry.innerText()).includes('notes.txt'), true);
      assert.equal(await entry.locator('input').isChecked(), true);
      assert.equal(await box.getByTestId('backups-lock').isChecked(), true);

      const restoreButton = box.getByRole('button', {
        name: text('en', 'backups.restore').replace('{count}', '1').replace('{total}', '1'),
      });
      const checkRun = startSyncRequest(page);
      await restoreButton.click();
      await box.getByRole('button', { name: text('en', 'backups.confirm') }).click();

      await eventually(() => assert.equal(readFileSync(notes, 'utf8'), 'the old content'));
      const toast = page.locator('[data-testid="toast"][data-tone="success"]');
      await toast.waitFor();
      assert.equal(await toast.locator('.title').innerText(), catalogues.en.get('backups.restored').one.replace('{count}', '1'));
      assert.equal(await toast.locator('.message').innerText(), text('en', 'backups.restoredLocked'));
      assert.match(readFileSync(join(liveries, 'team_red', 'velmora.toml'), 'utf8'), /^locked = true$/m);
      assert.equal((await checkRun).postDataJSON().download, false);

      // The run's only entry is restored now: expanding it again selects nothing.
      const same = box.locator(`[data-run="${runName}"]`);
      await eventually(async () => assert.equal(await same.locator('[data-entry] input').isDisabled(), true));
      await same.locator('.run-head').click();
      await same.locator('.run-head').click();
      assert.equal(await same.locator('[data-entry] input').isChecked(), false);
      assert.equal(
        await same.getByRole('button', { name: text('en', 'backups.restore').replace('{count}', '0').replace('{total}', '1') }).isDisabled(),
        true,
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('finds liveries without DDS files and removes the ticked ones', async () => {
    for (const [name, own] of [
      ['Own Red', true],
      ['Foreign Blue', false],
    ]) {
      const folder = join(liveries, name);
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, own ? 'decals.png' : 'sponsors.png'), 'png');
      if (own) writeFileSync(join(folder, 'velmora.toml'), 'schema = 1\ndownloaded = true\n');
    }
    const { context, page, errors } = await openSettings();
    try {
      const box = page.getByTestId('cleanup-box');
      const rows = box.locator('[data-folder]');
      await box.getByTestId('cleanup-foreign').check();
      await box.getByTestId('cleanup-find').click();
      await eventually(async () => assert.equal(await rows.count(), 2));
      assert.deepEqual(
        await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-folder'))),
        ['Foreign Blue', 'Own Red'],
      );
      const foreign = box.locator('[data-folder="Foreign Blue"]');
      assert.ok((await foreign.innerText()).includes(text('en', 'ddsCleanup.notFromClient')));
      assert.ok(!(await box.locator('[data-folder="Own Red"]').innerText()).includes(text('en', 'ddsCleanup.notFromClient')));
      assert.ok((await foreign.innerText()).includes('sponsors_1.dds'));

      // A change of the choice empties the list.
      await box.getByTestId('cleanup-foreign').uncheck();
      assert.equal(await rows.count(), 0);
      await box.getByTestId('cleanup-foreign').check();
      await box.getByTestId('cleanup-find').click();
      await eventually(async () => assert.equal(await rows.count(), 2));

      const checkRun = startSyncRequest(page);
      await box.getByRole('button', { name: text('en', 'ddsCleanup.remove').replace('{count}', '2').replace('{total}', '2') }).click();
      await box.getByRole('button', { name: text('en', 'ddsCleanup.confirm') }).click();
      const toast = page.locator('[data-testid="toast"][data-tone="success"]');
      await toast.waitFor();
      assert.equal(await toast.locator('.title').innerText(), `2 liveries ${text('en', 'backup.removedTo.folder')}`);
      assert.equal(existsSync(join(liveries, 'Own Red')), false);
      assert.equal(existsSync(join(liveries, 'Foreign Blue')), false);
      assert.equal((await checkRun).postDataJSON().download, false);
      assert.equal(await rows.count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
