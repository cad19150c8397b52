// Text from the service is shown as text, and only web, mail and phone
// addresses leave the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { HOSTILE, Harness, eventually, liveryState, processRecord, text, watch } from './harness.mjs';

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.close();
});

describe('text from the service', () => {
  test('a livery title holding markup shows as that text in the list', async () => {
    const { context, page, errors } = await h.open('#/liveries');
    const ran = await watch(page);
    try {
      for (const [i, title] of HOSTILE.entries()) {
        await h.emit('sync:item', liveryState(100 + i, title, { changed: 1000 - i }));
      }
      await eventually(async () =>
        assert.deepEqual(await page.getByTestId('livery-title').allTextContents(), HOSTILE),
      );
      // No element came from the titles.
      assert.equal(
        await page.getByTestId('livery-title').locator('*').count(),
        0,
      );
      // Give an image error or a load handler the time it would need.
      await page.waitForTimeout(300);
      assert.deepEqual(await ran(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('markup in a log line and in a run error shows as text', async () => {
    const { context, page, errors } = await h.open('#/sync');
    const ran = await watch(page);
    try {
      for (const [i, message] of HOSTILE.entries()) {
        await h.emit('sync:log', { time: Date.now() + i, level: 'error', message });
      }
      await eventually(async () =>
        assert.deepEqual(await page.locator('[data-testid="log-line"] .message').allTextContents(), HOSTILE),
      );
      await h.emit('sync:process', processRecord({ running: true }));
      await h.emit('sync:process', processRecord({ error: HOSTILE[0] }));
      const toast = page.getByTestId('toast').filter({ hasText: text('en', 'toast.syncFailed') });
      await toast.waitFor();
      assert.equal(await toast.locator('.message').textContent(), HOSTILE[0]);
      assert.equal(await page.locator('main img, main script, [data-testid="toast"] img').count(), 0);
      await page.waitForTimeout(300);
      assert.deepEqual(await ran(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('links', () => {
  test('only http, https, mailto and tel addresses reach the opener', async () => {
    const cases = [
      { url: 'https://example.org/liveries/7', opens: true },
      { url: 'http://example.org/a?b=c', opens: true },
      { url: 'mailto:team@example.org', opens: true },
      { url: 'tel:+4912345', opens: true },
      { url: "javascript:window.__pwned='link'", opens: false },
      { url: "JavaScript:window.__pwned='upper'", opens: false },
      { url: ' javascript:window.__pwned="blank"', opens: false },
      { url: 'data:text/html,<script>window.__pwned=1</script>', opens: false },
      { url: 'file:///etc/passwd', opens: false },
      { url: 'vbscript:msgbox(1)', opens: false },
    ];
    const { context, page, errors } = await h.open('#/liveries');
    const ran = await watch(page);
    try {
      for (const [i, c] of cases.entries()) {
        await h.emit('sync:item', liveryState(200 + i, `Link ${i}`, { url: c.url, changed: 1000 - i }));
      }
      await eventually(async () => assert.equal(await page.getByTestId('livery').count(), cases.length));
      const pageUrl = page.url();
      // What the page asked the shell's opener (the host refuses such addresses
      // too, but the page must not even ask).
      const asked = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/_page/open_url') asked.push(r.postDataJSON()?.url);
      });
      // The warning toasts of refused links, as tone and message.
      const failures = () =>
        page
          .getByTestId('toast')
          .filter({ hasText: text('en', 'toast.linkFailed') })
          .evaluateAll((els) =>
            els.map((e) => ({
              tone: e.getAttribute('data-tone'),
              message: e.querySelector('.message')?.textContent ?? '',
            })),
          );
      const refusalOf = async (url) =>
        (await failures()).find((f) => f.message.startsWith(`${url}: `)) ?? null;

      for (const [i, c] of cases.entries()) {
        const before = (await h.recorded()).opened_urls.length;
        const askedBefore = asked.length;
        // The livery's link sits in its detail drawer.
        await page.locator(`[data-testid="livery"][data-livery-id="${200 + i}"]`).click();
        await page
          .getByTestId('drawer')
          .getByRole('link', { name: text('en', 'detail.openWebsite') })
          .click();
        await page.keyboard.press('Escape');
        await page.getByTestId('drawer').waitFor({ state: 'detached' });
        if (c.opens) {
          await eventually(async () => {
            const opened = (await h.recorded()).opened_urls;
            assert.deepEqual(opened.slice(before), [c.url], c.url);
          });
          assert.equal(await refusalOf(c.url), null, `no failure toast for ${c.url}`);
          assert.deepEqual(asked.slice(askedBefore), [c.url]);
        } else {
          // Refused with a warning toast naming the address; the opener is never asked.
          const refusal = await eventually(async () => {
            const found = await refusalOf(c.url);
            assert.ok(found, `a failure toast for ${c.url}`);
            return found;
          });
          assert.equal(refusal.tone, 'warning');
          assert.equal((await h.recorded()).opened_urls.length, before, c.url);
          assert.deepEqual(asked.slice(askedBefore), [], `the opener was asked for ${c.url}`);
          // Out of the way of the next links.
          await page.evaluate((label) => {
            for (const b of document.querySelectorAll(`[data-testid="toast"] button[aria-label="${label}"]`)) {
              /** @type {HTMLButtonElement} */ (b).click();
            }
          }, text('en', 'common.dismiss'));
          await eventually(async () => assert.equal(await page.getByTestId('toast').count(), 0));
        }
        assert.equal(page.url(), pageUrl, `the page stays where it is after ${c.url}`);
      }
      assert.deepEqual(await ran(), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the host refuses such an address even when the page bridge is called directly', async () => {
    const { context, page } = await h.open('#/');
    try {
      const before = (await h.recorded()).opened_urls.length;
      const outcome = await page.evaluate(() =>
        /** @type {any} */ (window).__velmora.openUrl('javascript:alert(1)').then(
          () => 'opened',
          () => 'refused',
        ),
      );
      assert.equal(outcome, 'refused');
      assert.equal((await h.recorded()).opened_urls.length, before);
    } finally {
      await context.close();
    }
  });
});
