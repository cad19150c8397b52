// The settings page in a real browser against the real back end: the local
// form and its save bar, the folder fields with their defaults and the folder
// dialog, the DDS file choice and the menus, and screenshots of the page.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Harness, eventually, text } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const OUTPUT = process.env.VK_UI_OUTPUT ?? join(here, '../../test-results/ui');

// The keys a save writes, in the order it writes them.
const WRITE_ORDER = [
  'api-key',
  'dds-only',
  'sync-on-start',
  'pre-release',
  'log-level',
  'generate-dds',
  'dds-variants',
  'log',
  'livery-folder',
  'acc-documents-folder',
  'acc-cars-folder',
  'news-seen-at',
  'acc-enabled',
  'ac-evo-enabled',
  'ac-evo-folder',
  'ac-evo-profile',
  'ac-evo-livery-folder',
  'ac-evo-saved-cars-folder',
  'close-after-sync',
  'file-backup',
  'backup-folder',
  'protect-foreign',
  'ac-evo-livery-mode',
];

/** @type {Harness} */
let h;
before(async () => {
  // The ACC documents folder lies in the working folder; its menu settings say texCap 0.
  h = await Harness.start({
    settings: (dir) => {
      mkdirSync(join(dir, 'acc', 'Config'), { recursive: true });
      writeFileSync(join(dir, 'acc', 'Config', 'menuSettings.json'), '{"texCap": 0}');
      return `acc-documents-folder=${join(dir, 'acc')}\ngenerate-dds=true\nlog-level=trace\nlog=debug.log\nac-evo-profile=Ghost\n`;
    },
  });
});
after(async () => {
  await h?.close();
});

function iniKeys(path) {
  return readFileSync(path, 'utf8')
    .split('\r\n')
    .filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]);
}

async function openSettings(options) {
  const opened = await h.open('#/settings', options);
  await opened.page.locator('[data-section="troubleshooting"]').waitFor();
  return opened;
}

function toastTitles(page) {
  return page.locator('[data-testid="toast"] .title').allInnerTexts();
}

async function answerDialog(value) {
  const response = await fetch(`${h.origin}/_dialog_answer`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Token': h.token },
    body: JSON.stringify(value),
  });
  assert.ok(response.ok);
}

function folderField(page, key) {
  const field = page.locator(`[data-folder="${key}"]`);
  return { input: field.locator('input'), fallback: field.locator('.default code'), choose: field.locator('button') };
}

describe('settings page', () => {
  test('the save bar follows unsaved edits; save, discard and a refused key', async () => {
    const { context, page, errors } = await openSettings();
    try {
      const bar = page.getByTestId('save-bar');
      assert.equal(await bar.count(), 0);
      const onStart = page.getByRole('switch', { name: text('en', 'settings.sync.onStart') });
      await onStart.click();
      await bar.waitFor();
      await onStart.click();
      await bar.waitFor({ state: 'detached' });
      assert.deepEqual(await toastTitles(page), [], 'a switch does not submit the form');

      // The key field: masked, no autocompletion or spell check, the eye shows it.
      const key = page.locator('#api-key');
      assert.equal(await key.getAttribute('type'), 'password');
      assert.equal(await key.getAttribute('autocomplete'), 'off');
      assert.equal(await key.getAttribute('spellcheck'), 'false');
      await page.getByRole('button', { name: text('en', 'settings.account.showKey') }).click();
      assert.equal(await key.getAttribute('type'), 'text');

      // Discard gives the stored form back.
      await key.fill('typed but not kept');
      await bar.waitFor();
      await page.getByTestId('discard').click();
      await bar.waitFor({ state: 'detached' });
      assert.equal(await key.inputValue(), '');

      // Save writes settings.ini in its order, the key protected.
      await key.fill('test-api-key');
      await page.getByTestId('save').click();
      await eventually(async () => assert.ok((await toastTitles(page)).includes(text('en', 'settings.saved'))));
      await bar.waitFor({ state: 'detached' });
      const keys = iniKeys(join(h.dir, 'settings.ini'));
      assert.deepEqual(
        keys.map(([k]) => k),
        ['api-url', ...WRITE_ORDER],
      );
      const stored = Object.fromEntries(keys);
      assert.ok(stored['api-key'] && stored['api-key'] !== 'test-api-key', 'the key is not in the clear');
      assert.equal(stored['log-level'], 'trace');
      assert.equal((await h.invoke('get_settings')).apiKey, 'test-api-key');
      await page.getByTestId('account-state').filter({ hasText: /./ }).waitFor();

      // A new key the service refuses: saved, with the warning and the reason.
      await key.fill('refused-key');
      await page.getByTestId('save').click();
      const warning = page.locator('[data-testid="toast"][data-tone="warning"]');
      await warning.waitFor();
      assert.equal(await warning.locator('.title').innerText(), text('en', 'settings.savedKeyFailed'));
      assert.equal(await warning.locator('.message').innerText(), text('en', 'backend.error.invalidApiKey'));
      assert.equal((await h.invoke('get_settings')).apiKey, 'refused-key');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('folder defaults follow the form; the dialog opens at the value or the default', async () => {
    const { context, page, errors } = await openSettings();
    try {
      const defaults = await h.invoke('default_folders');
      const docs = folderField(page, 'accDocumentsFolder');
      const liveries = folderField(page, 'liveryFolder');
      const cars = folderField(page, 'accCarsFolder');
      assert.equal(await docs.input.inputValue(), join(h.dir, 'acc'));
      assert.equal(await liveries.fallback.innerText(), `${join(h.dir, 'acc')}/Customs/Liveries`);

      await docs.input.fill('C:\\Games\\ACC\\');
      assert.equal(await liveries.fallback.innerText(), 'C:\\Games\\ACC\\Customs\\Liveries');
      assert.equal(await cars.fallback.innerText(), 'C:\\Games\\ACC\\Customs\\Cars');
      await docs.input.fill('/home/u/acc');
      assert.equal(await liveries.fallback.innerText(), '/home/u/acc/Customs/Liveries');
      await docs.input.fill('');
      assert.equal(await docs.fallback.innerText(), defaults.documents);
      const fallback = `${defaults.documents}/Customs/Liveries`;
      assert.equal(await liveries.fallback.innerText(), fallback);

      // At the default while empty; the chosen path fills the field.
      const earlier = (await h.recorded()).dialogs.length;
      await answerDialog('/chosen/liveries');
      await liveries.choose.click();
      await eventually(async () => assert.equal(await liveries.input.inputValue(), '/chosen/liveries'));
      // At the value once set; cancelling changes nothing.
      await liveries.choose.click();
      await eventually(async () => assert.equal((await h.recorded()).dialogs.length, earlier + 2));
      const dialogs = (await h.recorded()).dialogs.slice(earlier);
      assert.equal(dialogs[0].mode, 'open');
      assert.equal(dialogs[0].options.directory, true);
      assert.equal(dialogs[0].options.defaultPath, fallback);
      assert.equal(dialogs[1].options.defaultPath, '/chosen/liveries');
      assert.equal(await liveries.input.inputValue(), '/chosen/liveries');

      // Reset empties the three ACC folders and detects the defaults anew.
      await cars.input.fill('/some/cars');
      const detected = page.waitForRequest((r) => r.url().endsWith('/invoke/default_folders'));
      await page.getByTestId('reset-acc').click();
      await detected;
      await eventually(async () =>
        assert.ok((await toastTitles(page)).includes(text('en', 'settings.foldersReset'))),
      );
      for (const field of [docs, liveries, cars]) assert.equal(await field.input.inputValue(), '');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('DDS choice by texCap, the last level stays; custom log level; unknown profile', async () => {
    const menuSettings = join(h.dir, 'acc', 'Config', 'menuSettings.json');
    const levelBoxes = (page) =>
      page.locator('[data-level]').evaluateAll((els) =>
        els.map((e) => {
          const box = /** @type {HTMLInputElement} */ (e.querySelector('input'));
          return { level: e.getAttribute('data-level'), checked: box.checked, disabled: box.disabled, title: e.getAttribute('title') };
        }),
      );
    for (const [content, level] of [
      ['{"texCap": 0}', '0'],
      ['not json', '1'],
    ]) {
      writeFileSync(menuSettings, content);
      const { context, page, errors } = await openSettings();
      try {
        const note = page.getByTestId('dds-auto-note');
        await note.waitFor();
        await page.getByTestId('dds-custom').check();
        const boxes = await levelBoxes(page);
        assert.deepEqual(
          boxes.map((b) => [b.level, b.checked, b.disabled]),
          ['0', '1', '2'].map((l) => [l, l === level, l === level]),
          content,
        );
        assert.equal(boxes.find((b) => b.level === level)?.title, text('en', 'settings.acc.oneNeeded'));
        // A second level frees the first.
        const other = level === '0' ? '2' : '0';
        await page.locator(`[data-level="${other}"] input`).check();
        assert.ok((await levelBoxes(page)).every((b) => !b.disabled));
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }

    const { context, page } = await openSettings();
    try {
      const levels = await page.locator('#log-level option').allInnerTexts();
      assert.deepEqual(levels, [
        text('en', 'settings.logLevel.off'),
        text('en', 'settings.logLevel.info'),
        text('en', 'settings.logLevel.debug'),
        text('en', 'settings.logLevel.custom').replace('{level}', 'trace'),
      ]);
      assert.equal(await page.locator('#log-level').inputValue(), 'trace');
      const profiles = await page.locator('#ac-evo-profile option').allInnerTexts();
      assert.equal(profiles.at(-1), text('en', 'settings.evo.profileNotFound').replace('{profile}', 'Ghost'));
      assert.equal(await page.locator('#ac-evo-profile').inputValue(), 'Ghost');
    } finally {
      await context.close();
    }
  });

  test('screenshots: top and bottom, light and dark, English and German', async () => {
    mkdirSync(OUTPUT, { recursive: true });
    for (const locale of ['en-US', 'de-DE']) {
      for (const colorScheme of ['light', 'dark']) {
        const { context, page, errors } = await openSettings({ locale, colorScheme });
        try {
          await page.setViewportSize({ width: 1280, height: 900 });
          const lang = locale.slice(0, 2);
          assert.equal(await page.locator('main h1').innerText(), text(lang, 'nav.settings'));
          await page.screenshot({ path: join(OUTPUT, `settings-${lang}-${colorScheme}-top.png`) });
          await page.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
          await page.getByTestId('theme').scrollIntoViewIfNeeded();
          await page.locator('main').evaluate((m) => m.scrollTo(0, m.scrollHeight));
          await page.screenshot({ path: join(OUTPUT, `settings-${lang}-${colorScheme}-bottom.png`) });
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      }
    }
  });
});
