// The update banner, the build banner and the version row. The update host of the test
// host is a closed port, so the real version check and update fail; the replies of a
// newer release, a pre-release build or a system folder are given to the page by
// answering its calls to check_version and app_info in the browser.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Harness, eventually, text } from './harness.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

const SIX_HOURS_MS = 21_600_000;

function check(overrides = {}) {
  return {
    current: { version: '1.1.0', commit: 'abc1234' },
    remote: { version: '1.2.0', commit: 'def5678', description: '', archive: null, installer: null, files: [] },
    is_newer: true,
    pre_release: false,
    update_supported: true,
    in_program_files: false,
    download_page: 'https://updates.example.org',
    error: null,
    ...overrides,
  };
}

// Answers the page's check_version with `reply()` (read at each call).
async function answerCheck(page, reply) {
  await page.route('**/invoke/check_version', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: reply() }) }),
  );
}

// The real app_info with another build kind.
async function answerBuild(page, build, version) {
  await page.route('**/invoke/app_info', async (route) => {
    const response = await route.fetch();
    const envelope = await response.json();
    envelope.ok = { ...envelope.ok, build, version };
    await route.fulfill({ response, body: JSON.stringify(envelope) });
  });
}

async function openWith(setup, options = {}) {
  const context = await h.browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (options.clock) await page.clock.install();
  await setup(page);
  await h.load(page, '#/');
  return { context, page, errors };
}

const banner = (page) => page.getByTestId('update-banner');

describe('update banner', () => {
  test('a newer release: "Update now" leads to phase done, whose button restarts', async () => {
    const { context, page, errors } = await openWith(async (page) => {
      await answerCheck(page, () => check());
      await page.route('**/invoke/update_app', (route) =>
        route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: '1.2.0' }) }),
      );
    });
    try {
      await eventually(async () =>
        assert.equal(await page.getByTestId('update-label').textContent(), 'Version 1.2.0 is available.'),
      );
      assert.equal(await page.getByTestId('update-text').textContent(), 'You are using 1.1.0.');
      assert.equal((await page.getByTestId('update-action').textContent()).trim(), text('en', 'update.now'));
      const before = (await h.recorded()).restarts;
      await page.getByTestId('update-action').click();
      await eventually(async () => assert.equal(await banner(page).getAttribute('data-phase'), 'done'));
      assert.equal(await page.getByTestId('update-label').textContent(), 'Update to 1.2.0 installed.');
      assert.equal((await page.getByTestId('update-action').textContent()).trim(), text('en', 'update.restart'));
      await page.getByTestId('update-action').click();
      await eventually(async () => assert.equal((await h.recorded()).restarts, before + 1));
      // The overview's version row names the newer version.
      const rows = await page.locator('[data-testid="status-row"][data-row="version"]').allTextContents();
      assert.ok(rows.some((r) => r.includes('Version 1.2.0 is available')), rows.join('|'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a failing update shows the error and offers the download page', async () => {
    // The real update_app: the update host is a closed port.
    const { context, page, errors } = await openWith((page) => answerCheck(page, () => check()));
    try {
      await eventually(async () => assert.equal(await banner(page).count(), 1));
      await page.getByTestId('update-action').click();
      await eventually(async () => assert.equal(await banner(page).getAttribute('data-phase'), 'failed'));
      assert.equal(await page.getByTestId('update-label').textContent(), text('en', 'update.failed'));
      assert.match(await page.getByTestId('update-text').textContent(), /^HTTP error: /);
      assert.equal((await page.getByTestId('update-action').textContent()).trim(), text('en', 'update.download'));
      await page.getByTestId('update-action').click();
      await eventually(async () =>
        assert.ok((await h.recorded()).opened_urls.includes('https://updates.example.org')),
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('dismissing 1.2.0 hides it until 1.3.0 is offered', async () => {
    let remote = '1.2.0';
    const { context, page, errors } = await openWith(
      (page) => answerCheck(page, () => check({ remote: { ...check().remote, version: remote } })),
      { clock: true },
    );
    try {
      await eventually(async () => assert.equal(await banner(page).count(), 1));
      await page.getByTestId('update-dismiss').click();
      await eventually(async () => assert.equal(await banner(page).count(), 0));
      // The next check (every six hours) offers the same version: still hidden.
      await page.clock.runFor(SIX_HOURS_MS);
      await page.waitForTimeout(200);
      assert.equal(await banner(page).count(), 0);
      remote = '1.3.0';
      await page.clock.runFor(SIX_HOURS_MS);
      await eventually(async () =>
        assert.equal(await page.getByTestId('update-label').textContent(), 'Version 1.3.0 is available.'),
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('from a system folder: the reinstall notice with "Run the installer"', async () => {
    const { context, page, errors } = await openWith((page) =>
      answerCheck(page, () => check({ is_newer: false, in_program_files: true })),
    );
    try {
      await eventually(async () =>
        assert.equal(await page.getByTestId('update-label').textContent(), text('en', 'update.reinstall')),
      );
      assert.equal(await page.getByTestId('update-text').textContent(), text('en', 'update.reinstallText'));
      assert.equal((await page.getByTestId('update-action').textContent()).trim(), text('en', 'update.runInstaller'));
      const rows = await page.locator('[data-testid="status-row"][data-row="version"]').allTextContents();
      assert.ok(rows[0].includes(text('en', 'dash.programFiles')), rows.join('|'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('build banner', () => {
  test('a pre-release build with a newer version shows the update banner and no build banner', async () => {
    const { context, page, errors } = await openWith(async (page) => {
      await answerBuild(page, 'pre_release', '1.1.0-pre4');
      await answerCheck(page, () => check({ pre_release: true, current: { version: '1.1.0-pre4', commit: 'x' } }));
    });
    try {
      await eventually(async () => assert.equal(await banner(page).count(), 1));
      assert.equal(await page.getByTestId('build-banner').count(), 0);
      assert.equal(
        await page.getByTestId('update-text').textContent(),
        'You are using 1.1.0-pre4 (pre-release channel).',
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a pre-release build whose check failed shows the build banner until dismissed', async () => {
    // The real check fails (closed port): no update banner, the build banner and a failed row.
    const { context, page, errors } = await openWith((page) => answerBuild(page, 'pre_release', '1.1.0-pre4'));
    try {
      await eventually(async () =>
        assert.equal(await page.getByTestId('build-banner').getAttribute('data-build'), 'pre_release'),
      );
      await eventually(async () =>
        assert.ok(
          (await page.locator('[data-testid="status-row"][data-row="version"]').allTextContents()).some((r) =>
            r.includes(text('en', 'dash.versionCheckFailed')),
          ),
        ),
      );
      assert.equal(await banner(page).count(), 0);
      // Discord: a button in the button style, to the one address of the site.
      const discord = page.getByTestId('build-discord');
      assert.match(await discord.getAttribute('class'), /\bbtn\b/);
      await discord.click();
      await eventually(async () =>
        assert.ok((await h.recorded()).opened_urls.includes('https://velmora-korrivane.com/discord')),
      );
      await page.getByTestId('build-banner').getByRole('button', { name: text('en', 'common.dismiss') }).click();
      await eventually(async () => assert.equal(await page.getByTestId('build-banner').count(), 0));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
