// The start screen, the sync panel, the sync log page and the collections page
// in a real browser against the real back end and the fake service.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  HOSTILE,
  Harness,
  NEWS,
  calls,
  clippedLabels,
  eventually,
  format,
  liveryState,
  outputDir,
  processRecord,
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

const LANGUAGES = [
  { language: 'en', locale: 'en-US' },
  { language: 'de', locale: 'de-DE' },
];

async function rows(page) {
  return page.getByTestId('status-row').evaluateAll((els) =>
    els.map((el) => ({
      id: el.getAttribute('data-row'),
      state: el.getAttribute('data-state'),
      title: el.querySelector('[data-testid="row-title"]')?.textContent?.trim() ?? '',
      detail: el.querySelector('[data-testid="row-detail"]')?.textContent?.trim() ?? null,
      action: el.querySelector('[data-testid="row-action"]')?.textContent?.trim() ?? null,
    })),
  );
}

async function row(page, id) {
  return (await rows(page)).find((r) => r.id === id) ?? null;
}

// Stores settings in the back end and reloads the page, so every check runs anew.
async function withSettings(page, changes) {
  const current = await h.invoke('get_settings');
  await h.invoke('save_settings', { settings: { ...current, ...changes } });
  await page.reload();
  await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
}

async function restoreSettings(saved) {
  await h.invoke('save_settings', { settings: saved });
}

describe('overview: no API key', () => {
  for (const { language, locale } of LANGUAGES) {
    test(`the account row and the disabled panel (${language})`, async () => {
      const { context, page, errors } = await h.open('#/', { language, locale });
      try {
        await eventually(async () =>
          assert.deepEqual(await row(page, 'account'), {
            id: 'account',
            state: 'error',
            title: text(language, 'dash.noKey'),
            detail: text(language, 'dash.noKeyDetail'),
            action: text(language, 'dash.openSettings'),
          }),
        );
        assert.equal(
          (await page.locator('main h1').innerText()).trim(),
          text(language, 'dash.welcome'),
        );
        for (const id of ['sync-check', 'sync-start']) assert.equal(await page.getByTestId(id).isDisabled(), true, id);
        assert.equal(await page.getByTestId('sync-start').getAttribute('title'), text(language, 'syncPanel.noKey'));
        assert.equal((await page.getByTestId('sync-status').innerText()).trim(), text(language, 'syncPanel.title'));
        await page.getByTestId('status-row').filter({ hasText: text(language, 'dash.noKey') }).getByTestId('row-action').click();
        await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/settings'));
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('overview: status rows from the checks', () => {
  test('the texture row follows texCap and the DDS generation settings', async () => {
    const saved = await h.invoke('get_settings');
    const docs = join(h.dir, 'acc-docs');
    mkdirSync(join(docs, 'Config'), { recursive: true });
    const { context, page, errors } = await h.open('#/');
    try {
      const cases = [
        { texCap: 2, generateDds: true, ddsVariants: 'auto', state: 'ok', title: format('en', 'dash.texCap', { level: 2 }), detail: text('en', 'dash.texCapGenerated') },
        { texCap: 2, generateDds: true, ddsVariants: '1', state: 'warning', title: format('en', 'dash.texCapSize', { level: 2, size: text('en', 'dds.size.quarter') }), detail: format('en', 'dash.texCapOther', { files: '_1.dds', level: 2 }) },
        { texCap: 0, generateDds: false, ddsVariants: '', state: 'warning', title: format('en', 'dash.texCapSize', { level: 0, size: text('en', 'dds.size.full') }), detail: text('en', 'dash.texCapNoGeneration') },
        { texCap: 1, generateDds: false, ddsVariants: '', state: 'ok', title: format('en', 'dash.texCap', { level: 1 }), detail: null },
      ];
      for (const c of cases) {
        writeFileSync(join(docs, 'Config', 'menuSettings.json'), JSON.stringify({ texCap: c.texCap, texDDS: 1 }));
        await withSettings(page, { accEnabled: true, accDocumentsFolder: docs, generateDds: c.generateDds, ddsVariants: c.ddsVariants });
        await eventually(async () => {
          const r = await row(page, 'texture');
          assert.deepEqual(
            r && { state: r.state, title: r.title, detail: r.detail },
            { state: c.state, title: c.title, detail: c.detail },
            JSON.stringify(c),
          );
        });
        assert.equal((await row(page, 'acc'))?.state, 'ok');
      }
      assert.match(cases[1].title, /quarter size/);
      assert.match(cases[1].detail, /_1\.dds/);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await restoreSettings(saved);
    }
  });

  test('the AC EVO rows: found, without profile, missing with and without a folder, disabled', async () => {
    const saved = await h.invoke('get_settings');
    const withProfile = join(h.dir, 'evo-a');
    mkdirSync(join(withProfile, 'ProfileData', 'driver1'), { recursive: true });
    const noProfile = join(h.dir, 'evo-b');
    mkdirSync(noProfile, { recursive: true });
    const gone = join(h.dir, 'evo-missing');
    const { context, page, errors } = await h.open('#/');
    try {
      const cases = [
        {
          settings: { acEvoEnabled: true, acEvoFolder: withProfile },
          rows: [{ id: 'ac_evo', state: 'ok', title: text('en', 'dash.acEvoFound'), detail: format('en', 'dash.acEvoFoundDetail', { folder: join(withProfile, 'ExternalLiveries') }), action: null }],
        },
        {
          settings: { acEvoEnabled: true, acEvoFolder: noProfile },
          rows: [
            { id: 'ac_evo', state: 'ok', title: text('en', 'dash.acEvoFound'), detail: format('en', 'dash.acEvoFoundDetail', { folder: join(noProfile, 'ExternalLiveries') }), action: null },
            { id: 'ac_evo_profile', state: 'warning', title: text('en', 'dash.noProfile'), detail: text('en', 'dash.noProfileDetail'), action: null },
          ],
        },
        {
          settings: { acEvoEnabled: true, acEvoFolder: gone },
          rows: [{ id: 'ac_evo', state: 'warning', title: text('en', 'dash.acEvoNotFound'), detail: format('en', 'dash.acEvoFolderMissing', { folder: gone }), action: text('en', 'dash.openSettings') }],
        },
        {
          settings: { acEvoEnabled: true, acEvoFolder: '' },
          rows: [{ id: 'ac_evo', state: 'ok', title: text('en', 'dash.acEvoNotFound'), detail: text('en', 'dash.acEvoNotInstalled'), action: null }],
        },
        {
          settings: { acEvoEnabled: false, acEvoFolder: '' },
          rows: [{ id: 'ac_evo', state: 'ok', title: text('en', 'dash.acEvoDisabled'), detail: null, action: text('en', 'dash.openSettings') }],
        },
      ];
      for (const c of cases) {
        await withSettings(page, c.settings);
        await eventually(async () =>
          assert.deepEqual(
            (await rows(page)).filter((r) => r.id.startsWith('ac_evo')),
            c.rows,
            JSON.stringify(c.settings),
          ),
        );
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await restoreSettings(saved);
    }
  });

  test('collections of games that are not active: one row naming the distinct games', async () => {
    const { context, page, errors } = await h.open('#/');
    try {
      await eventually(async () => assert.ok(await row(page, 'account')));
      const settings = await h.invoke('get_settings');
      assert.equal(settings.accEnabled, true);
      await h.emit('sync:collections', [
        collection(1, 'acc', 'Cup'),
        collection(2, 'ac_evo', 'Evo one'),
        collection(3, 'other', 'Elsewhere'),
        collection(4, 'ac_evo', 'Evo two'),
      ]);
      await eventually(async () =>
        assert.deepEqual(await row(page, 'not_synced'), {
          id: 'not_synced',
          state: 'warning',
          title: format('en', 'dash.notSynced', { count: 3 }),
          detail: format('en', 'dash.notSyncedDetail', { count: 3, games: `AC EVO, ${text('en', 'status.otherGame')}` }),
          action: text('en', 'dash.show'),
        }),
      );
      await page.getByTestId('status-row').filter({ hasText: format('en', 'dash.notSynced', { count: 3 }) }).getByTestId('row-action').click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/collections'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

function collection(id, game, title, extra = {}) {
  return {
    id,
    uuid: `c${id}`,
    title,
    url: `https://example.org/collections/${id}`,
    created: 0,
    changed: Math.floor(Date.now() / 1000) - 3600,
    author: { name: 'Painter' },
    preview: null,
    description: '',
    community: null,
    game,
    ...extra,
  };
}

describe('overview: tiles and news', () => {
  test('the tiles count the groups and lead to the liveries page; unread news is highlighted once', async () => {
    await h.invoke('mark_news_seen', { publishedAt: '2024-04-30T00:00:00Z' });
    const { context, page, errors } = await h.open('#/', { record: true });
    try {
      const statuses = ['New', 'New', 'UpdatePending', 'Unchanged', 'Created', 'Skipped', 'Failed', 'Failed', 'Syncing'];
      for (const [i, status] of statuses.entries()) await h.emit('sync:item', liveryState(i + 1, `L${i + 1}`, { status }));
      const expected = { all: 9, pending: 3, synced: 2, skipped: 1, failed: 2 };
      await eventually(async () => {
        const tiles = await page.getByTestId('tile').evaluateAll((els) =>
          Object.fromEntries(els.map((e) => [e.getAttribute('data-group'), Number(e.querySelector('.count').textContent)])),
        );
        assert.deepEqual(tiles, expected);
      });
      // Both posts are new on this visit: highlighted, with the badge 2, and the newest is stored as seen.
      await eventually(async () => assert.equal((await page.getByTestId('news-badge').innerText()).trim(), format('en', 'dash.newsNew', { count: 2 })));
      assert.deepEqual(
        await page.getByTestId('news-post').evaluateAll((els) => els.map((e) => e.getAttribute('data-highlight'))),
        ['true', 'true'],
      );
      await eventually(async () =>
        assert.deepEqual((await calls(page, 'mark_news_seen')).map((c) => c.args), [{ publishedAt: NEWS[0].published_at }]),
      );
      assert.equal((await h.invoke('get_settings')).newsSeenAt, NEWS[0].published_at);

      await page.locator('[data-testid="tile"][data-group="failed"]').click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/liveries?status=failed'));
      assert.equal(await page.locator('[data-testid="tile"][data-group="all"]').count(), 0);
      await page.locator('nav a.entry[data-path="/"]').click();
      await page.getByTestId('news').waitFor();
      assert.equal(await page.getByTestId('news-badge').count(), 0);
      assert.deepEqual(
        await page.getByTestId('news-post').evaluateAll((els) => els.map((e) => e.getAttribute('data-highlight'))),
        ['false', 'false'],
      );
      assert.equal(await page.locator('[data-testid="tile"][data-group="all"]').getAttribute('href'), '#/liveries');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('sync log page', () => {
  const COUNT = 5000;
  const WARN_AT = new Set([100, 2500, 4990]);
  const entry = (i) => ({
    time: Date.UTC(2024, 4, 1, 12, 0, 0) + i * 1000,
    level: WARN_AT.has(i) ? 'warn' : 'info',
    message: WARN_AT.has(i) ? `Disk Almost Full at step ${i}` : `Checked livery ${i}`,
  });

  async function emitAll() {
    // A few posts at a time; the page only needs all of them, in any order.
    const queue = [...Array(COUNT).keys()];
    await Promise.all(
      Array.from({ length: 4 }, async () => {
        for (let i = queue.shift(); i !== undefined; i = queue.shift()) await h.emit('sync:log', entry(i));
      }),
    );
  }

  test('problems only, search, copy and following the end (en and de)', async () => {
    const pages = [];
    try {
      for (const { language, locale } of LANGUAGES) {
        const opened = await h.open('#/sync', { language, locale });
        await opened.context.grantPermissions(['clipboard-read', 'clipboard-write']);
        pages.push({ language, ...opened });
      }
      await emitAll();
      for (const { language, page, errors } of pages) {
        const count = page.getByTestId('log-count');
        await eventually(async () => assert.equal((await count.innerText()).trim(), format(language, 'log.lines', { count: COUNT })));
        assert.equal(await page.getByTestId('log-copy-en').count(), language === 'en' ? 0 : 1);
        assert.equal((await page.getByTestId('log-problem-count').innerText()).trim(), '(3)');

        // Following: the box sits at its end; scrolling up offers the jump back.
        const box = page.getByTestId('log');
        await eventually(async () => assert.ok(await box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight < 24)));
        assert.equal(await page.getByTestId('log-jump').count(), 0);
        await box.evaluate((b) => b.scrollTo({ top: 0 }));
        await page.getByTestId('log-jump').waitFor();
        await page.getByTestId('log-jump').click();
        await eventually(async () => assert.ok(await box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight < 24)));
        assert.equal(await page.getByTestId('log-jump').count(), 0);

        await page.getByTestId('log-problems').check();
        await eventually(async () => assert.equal((await count.innerText()).trim(), format(language, 'log.linesOf', { shown: 3, count: COUNT })));
        assert.equal(await page.getByTestId('log-line').count(), 3);
        assert.deepEqual(
          await page.getByTestId('log-line').evaluateAll((els) => els.map((e) => e.getAttribute('data-level'))),
          ['warn', 'warn', 'warn'],
        );
        await page.getByTestId('log-copy').click();
        const copied = await page.evaluate(() => navigator.clipboard.readText());
        const expected = [...WARN_AT].map((i) => `${new Date(entry(i).time).toISOString()} WARN  ${entry(i).message}`).join('\n');
        assert.equal(copied, expected);
        if (language !== 'en') {
          await page.getByTestId('log-copy-en').click();
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
        }
        await page.getByTestId('log-problems').uncheck();

        // Search ignores letter case.
        await page.getByTestId('log-search').fill('dISK aLMOST');
        await eventually(async () => assert.equal(await page.getByTestId('log-line').count(), 3));
        await page.getByTestId('log-search').fill('checked livery 4999');
        await eventually(async () => assert.equal(await page.getByTestId('log-line').count(), 1));
        await page.getByTestId('log-search').fill('no such line');
        await eventually(async () => assert.equal((await page.getByTestId('log-empty').innerText()).trim(), text(language, 'log.noMatch')));
        assert.equal(await page.getByTestId('log-copy').isDisabled(), true);
        assert.deepEqual(errors, []);
      }
    } finally {
      for (const p of pages) await p.context.close();
    }
  });
});

describe('collections page', () => {
  test('a preview that cannot be loaded gives way to the placeholder of the livery cards', async () => {
    const { context, page, errors } = await h.open('#/collections');
    try {
      // A closed port: the picture fails at once.
      await h.emit('sync:collections', [collection(21, 'acc', 'Broken picture', { preview: { wide: 'https://127.0.0.1:1/wide.png' } })]);
      const card = page.getByTestId('collection');
      await card.getByTestId('preview-placeholder').waitFor();
      assert.equal(await card.locator('img').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a card per collection with badges, the livery counts and the empty state', async () => {
    const { context, page, errors } = await h.open('#/collections', { record: true });
    const ran = await watch(page);
    try {
      await page.getByText(text('en', 'collections.empty')).waitFor();
      await h.emit('sync:collections', [
        collection(1, 'acc', 'Cup', { community: { title: 'Club' }, description: '<p>First</p><p>Second</p>' }),
        collection(2, 'acc', 'Team'),
        collection(3, 'ac_evo', 'Evo'),
      ]);
      const item = (id, cols) => ({ ...liveryState(id, `L${id}`), collections: cols });
      await h.emit('sync:item', item(1, [1, 2]));
      await h.emit('sync:item', item(2, [1]));
      await h.emit('sync:item', item(3, [3]));
      const cards = page.getByTestId('collection');
      await eventually(async () =>
        assert.deepEqual(
          await cards.evaluateAll((els) =>
            els.map((e) => ({
              title: e.querySelector('[data-testid="collection-title"]').textContent,
              community: e.querySelector('[data-testid="community"]')?.textContent ?? null,
              notSynced: e.querySelector('[data-testid="not-synced"]')?.textContent ?? null,
              liveries: e.querySelector('[data-testid="collection-liveries"]').textContent.trim(),
            })),
          ),
          [
            { title: 'Cup', community: 'Club', notSynced: null, liveries: format('en', 'collections.liveries', { count: 2 }) },
            { title: 'Team', community: null, notSynced: null, liveries: format('en', 'collections.liveries', { count: 1 }) },
            { title: 'Evo', community: null, notSynced: text('en', 'collections.notSynced'), liveries: format('en', 'collections.liveries', { count: 1 }) },
          ],
        ),
      );
      assert.equal(await cards.nth(0).locator('.description').innerText(), 'First\nSecond');
      assert.equal(
        await cards.nth(2).locator('[data-testid="not-synced"] span').getAttribute('title'),
        format('en', 'collections.notSyncedTitle', { game: 'AC EVO' }),
      );
      await cards.nth(1).getByTestId('collection-liveries').click();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#/liveries?collection=2'));

      // Markup in what the service sends shows as text.
      await page.goto(`${h.url}#/collections`);
      await h.emit(
        'sync:collections',
        HOSTILE.map((s, i) => collection(10 + i, 'acc', s, { community: { title: s }, description: s, author: { name: s } })),
      );
      await eventually(async () => assert.deepEqual(await page.getByTestId('collection-title').allTextContents(), HOSTILE));
      assert.equal(await page.locator('main').locator('img, script, svg, b, a[href^="javascript"]').count(), 0);
      await page.waitForTimeout(300);
      assert.deepEqual(await ran(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
