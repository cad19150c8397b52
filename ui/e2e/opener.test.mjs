// Opening a folder or a web address when the system's opener fails: the host
// runs an opener program that ends with an error code, as the window runs
// xdg-open, and the page tells the user why.
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Harness, eventually, text } from './harness.mjs';

/** @type {Harness} */
let h;
const opener = (code) => {
  const path = join(h.dir, `opener-${code}`);
  writeFileSync(path, `#!/bin/sh\nexit ${code}\n`);
  chmodSync(path, 0o755);
  return path;
};
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

const SITE = 'https://velmora-korrivane.com/';

describe('a failing opener', () => {
  test('the folder and the link say why they did not open; a working opener says nothing', async () => {
    const failing = opener(3);
    const reason = `${failing} ended with exit code 3: a required tool could not be found`;
    const { context, page, errors } = await h.open('#/settings');
    const toasts = page.getByTestId('toast');
    try {
      await h.setOpener(failing);
      await page.getByRole('button', { name: text('en', 'settings.troubleshooting.openSettings') }).click();
      const folder = toasts.filter({ hasText: text('en', 'toast.folderFailed') });
      await folder.waitFor();
      assert.match(await folder.innerText(), new RegExp(reason.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')));

      await page.evaluate(() => (location.hash = '#/'));
      await page.getByTestId('shortcuts').getByRole('link', { name: new URL(SITE).host, exact: true }).click();
      const link = toasts.filter({ hasText: text('en', 'toast.linkFailed') });
      await link.waitFor();
      assert.ok((await link.innerText()).includes(`${SITE}: ${reason}`), await link.innerText());
      const recorded = await h.recorded();
      assert.deepEqual(recorded.opened_urls, [SITE]);
      assert.deepEqual(recorded.opened_paths, [h.dir]);

      // An opener that succeeds: no new toast.
      for (const t of await toasts.all()) await t.getByRole('button', { name: text('en', 'common.dismiss') }).click();
      await eventually(async () => assert.equal(await toasts.count(), 0));
      await h.setOpener(opener(0));
      await page.getByTestId('shortcuts').getByRole('link', { name: new URL(SITE).host, exact: true }).click();
      await eventually(async () => assert.equal((await h.recorded()).opened_urls.length, 2));
      await page.waitForTimeout(500);
      assert.equal(await toasts.count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await h.setOpener(null);
      await context.close();
    }
  });
});
