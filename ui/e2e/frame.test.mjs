// The frame in a real browser against the real back end: rail and routes,
// language and theme preferences.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Harness, catalogues, eventually, text } from './harness.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

const RAIL = [
  { path: '/', label: 'nav.overview' },
  { path: '/liveries', label: 'nav.liveries' },
  { path: '/garage', label: 'nav.garage' },
  { path: '/collections', label: 'nav.collections' },
  { path: '/settings', label: 'nav.settings' },
];
const HEADINGS = {
  '/': 'dash.welcome',
  '/liveries': 'nav.liveries',
  '/garage': 'nav.garage',
  '/collections': 'collections.title',
  '/settings': 'nav.settings',
  '/sync': 'log.title',
};

async function railLabels(page) {
  return page.locator('nav a.entry .text').allInnerTexts();
}

async function currentEntries(page) {
  return page.locator('nav a.entry[aria-current="page"]').evaluateAll((els) =>
    els.map((e) => e.getAttribute('data-path')),
  );
}

async function heading(page) {
  return (await page.locator('main h1').innerText()).trim();
}

describe('frame', () => {
  test('renders the rail, the page and the footer with what the back end reports', async () => {
    const { context, page, errors } = await h.open('#/');
    try {
      const info = await h.invoke('app_info');
      assert.equal(await page.title(), 'Velmora Korrivane');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.locator('nav a.logo').getAttribute('href'), '#/');
      assert.deepEqual(
        await railLabels(page),
        RAIL.map((e) => text('en', e.label)),
      );
      assert.deepEqual(
        await page.locator('nav a.entry').evaluateAll((els) => els.map((e) => e.getAttribute('href'))),
        RAIL.map((e) => `#${e.path}`),
      );
      assert.equal(await heading(page), text('en', 'dash.welcome'));
      assert.equal((await page.locator('footer .version').innerText()).trim(), `v${info.version}`);
      // A clean start raises no toast and no script error.
      assert.equal(await page.getByTestId('toast').count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the rail moves between the routes and marks the current one', async () => {
    const { context, page, errors } = await h.open('#/');
    try {
      // Through the rail, in an order that leaves every entry once.
      for (const entry of [RAIL[1], RAIL[2], RAIL[3], RAIL[4], RAIL[0]]) {
        await page.locator(`nav a.entry[data-path="${entry.path}"]`).click();
        await eventually(async () => {
          assert.equal(await page.locator('main').getAttribute('data-route'), entry.path);
          assert.equal(await heading(page), text('en', HEADINGS[entry.path]));
          assert.deepEqual(await currentEntries(page), [entry.path]);
        });
      }
      // Routes without a rail entry: the sync log, and an unknown path that shows the overview.
      const cases = [
        { hash: '#/sync', route: '/sync' },
        { hash: '#/liveries?status=failed', route: '/liveries', marked: ['/liveries'] },
        { hash: '#/nowhere', route: '/' },
      ];
      for (const c of cases) {
        await page.evaluate((hash) => (location.hash = hash), c.hash);
        await eventually(async () => {
          assert.equal(await page.locator('main').getAttribute('data-route'), c.route);
          assert.equal(await heading(page), text('en', HEADINGS[c.route]));
          assert.deepEqual(await currentEntries(page), c.marked ?? []);
        });
      }
      // The browser's history goes back through the same routes.
      await page.goBack();
      await eventually(async () =>
        assert.equal(await page.locator('main').getAttribute('data-route'), '/liveries'),
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// Every visible text, tooltip and accessible label of the page, one per line.
async function visibleTexts(page) {
  return page.evaluate(() => {
    const out = document.body.innerText.split('\n');
    for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder]')) {
      for (const name of ['title', 'aria-label', 'placeholder']) {
        const v = el.getAttribute(name);
        if (v) out.push(v);
      }
    }
    return out.map((s) => s.trim()).filter(Boolean);
  });
}

function catalogueTexts(language) {
  const out = new Set();
  for (const leaf of catalogues[language].values()) {
    if (typeof leaf === 'string') out.add(leaf);
    else for (const form of Object.values(leaf)) out.add(form);
  }
  return out;
}

// English catalogue texts left on a page shown in another language.
async function englishLeftovers(page, language) {
  const english = catalogueTexts('en');
  const own = catalogueTexts(language);
  return (await visibleTexts(page)).filter((s) => english.has(s) && !own.has(s));
}

describe('language', () => {
  for (const language of ['de', 'it']) {
    test(`the settings page switches every route to ${language} and the choice survives a reload`, async () => {
      const { context, page, errors } = await h.open('#/settings');
      try {
        assert.equal(await page.getByTestId('language').inputValue(), 'system');
        await page.getByTestId('language').selectOption(language);
        await eventually(async () => {
          assert.equal(await page.evaluate(() => document.documentElement.lang), language);
          assert.deepEqual(
            await railLabels(page),
            RAIL.map((e) => text(language, e.label)),
          );
        });
        assert.equal(await page.evaluate(() => localStorage.getItem('language')), language);

        await page.reload();
        await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
        assert.equal(await page.getByTestId('language').inputValue(), language);
        assert.equal(await page.evaluate(() => document.documentElement.lang), language);

        for (const [path, key] of Object.entries(HEADINGS)) {
          await page.evaluate((p) => (location.hash = `#${p}`), path);
          await eventually(async () => assert.equal(await heading(page), text(language, key)));
          assert.deepEqual(await englishLeftovers(page, language), [], `English left on ${path}`);
        }
        // The sync log's line count is a plural with a number in it.
        assert.equal(
          (await page.getByTestId('log-count').innerText()).trim(),
          catalogues[language].get('log.lines').other.replace('{count}', '0'),
        );
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('"system" follows the browser language; a stored value the catalogue lacks means "system"', async () => {
    const cases = [
      { locale: 'de-DE', stored: null, expected: 'de' },
      { locale: 'it-IT', stored: 'system', expected: 'it' },
      { locale: 'fr-FR', stored: null, expected: 'en' },
      { locale: 'de-DE', stored: 'fr', expected: 'de' },
      { locale: 'de-DE', stored: 'it', expected: 'it' },
    ];
    for (const c of cases) {
      const context = await h.browser.newContext({ locale: c.locale });
      try {
        if (c.stored !== null) {
          await context.addInitScript((v) => localStorage.setItem('language', v), c.stored);
        }
        const page = await context.newPage();
        await h.load(page, '#/settings');
        const label = `${c.locale} with ${c.stored}`;
        assert.equal(await page.evaluate(() => document.documentElement.lang), c.expected, label);
        assert.equal(await heading(page), text(c.expected, 'nav.settings'), label);
        assert.equal(
          await page.getByTestId('language').inputValue(),
          c.stored === 'it' ? 'it' : 'system',
          label,
        );
      } finally {
        await context.close();
      }
    }
  });
});

describe('theme', () => {
  const PAPER = 'rgb(243, 240, 255)';
  const NIGHT = 'rgb(14, 8, 38)';

  async function themeState(page) {
    return page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      background: getComputedStyle(document.body).backgroundColor,
      stored: localStorage.getItem('theme'),
      choice: document.querySelector('[data-testid="theme"] [aria-checked="true"]')?.getAttribute('data-theme'),
    }));
  }

  test('the choice applies at once, is stored and survives a reload', async () => {
    const cases = [
      { choice: 'dark', scheme: 'light', dark: true },
      { choice: 'light', scheme: 'dark', dark: false },
      { choice: 'system', scheme: 'dark', dark: true },
      { choice: 'system', scheme: 'light', dark: false },
    ];
    for (const c of cases) {
      const label = `${c.choice} under a ${c.scheme} system`;
      const { context, page } = await h.open('#/settings', { colorScheme: c.scheme });
      try {
        // Start from the opposite choice so the switch is a change.
        await page.locator(`[data-testid="theme"] [data-theme="${c.dark ? 'light' : 'dark'}"]`).click();
        await page.locator(`[data-testid="theme"] [data-theme="${c.choice}"]`).click();
        const expected = {
          dark: c.dark,
          background: c.dark ? NIGHT : PAPER,
          stored: c.choice,
          choice: c.choice,
        };
        await eventually(async () => assert.deepEqual(await themeState(page), expected, label));
        await page.reload();
        await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
        assert.deepEqual(await themeState(page), expected, `${label}, reloaded`);
      } finally {
        await context.close();
      }
    }
  });

  test('a stored value that is no theme means "system"', async () => {
    const context = await h.browser.newContext({ colorScheme: 'dark' });
    try {
      await context.addInitScript(() => localStorage.setItem('theme', 'blue'));
      const page = await context.newPage();
      await h.load(page, '#/settings');
      const state = await themeState(page);
      assert.equal(state.choice, 'system');
      assert.equal(state.dark, true);
    } finally {
      await context.close();
    }
  });
});
