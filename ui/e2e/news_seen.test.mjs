// News whose dates cannot be read, on the overview: the posts are marked as
// new for the visit, and settings.ini is written at most once however long the
// page stays open.
import assert from 'node:assert/strict';
import http from 'node:http';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Harness, eventually } from './harness.mjs';

const post = (id, published_at) => ({
  id,
  title: `Post ${id}`,
  teaser: '',
  url: `https://example.org/news/${id}`,
  image: null,
  published_at,
});

// What the service may send as a date, each case once as the newest post.
const ODD = [
  ['an empty date', ''],
  ['a number', 1714644000],
  ['a text that is not a date', 'next Tuesday'],
];

/** @type {Harness} */
let h;
before(async () => {
  h = await Harness.start({ service: { news: ODD.map(([, date], i) => post(10 + i, date)) } });
});
after(async () => {
  await h?.close();
});

// Counts the writes of settings.ini (each one puts a new file in place) and the
// "settings:saved" events of the host, from now on.
function watchSettings() {
  const path = join(h.dir, 'settings.ini');
  const stamp = () => {
    const s = statSync(path, { bigint: true });
    return `${s.ino}:${s.mtimeNs}:${s.size}`;
  };
  let last = stamp();
  let writes = 0;
  const poll = setInterval(() => {
    const now = stamp();
    if (now !== last) {
      writes += 1;
      last = now;
    }
  }, 20);
  let saved = 0;
  const request = http.get(`${h.origin}/events`, { agent: false, headers: { 'X-Token': h.token } }, (response) => {
    response.setEncoding('utf8');
    let buffer = '';
    response.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = block.split('\n').find((l) => l.startsWith('data: '));
        if (data && JSON.parse(data.slice(6)).event === 'settings:saved') saved += 1;
      }
    });
    response.on('error', () => {});
  });
  request.on('error', () => {});
  return {
    counts: () => ({ writes, saved }),
    stop() {
      clearInterval(poll);
      request.destroy();
    },
  };
}

// The page with the service's news in another order: `first` is the newest post.
async function openOverview(first) {
  const context = await h.browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.route('**/invoke/get_news', async (route) => {
    const response = await route.fetch();
    const envelope = await response.json();
    const posts = envelope.ok;
    envelope.ok = [...posts.filter((p) => p.id === first), ...posts.filter((p) => p.id !== first)];
    await route.fulfill({ response, body: JSON.stringify(envelope) });
  });
  // The page's timers run on a clock the test moves forward.
  await page.clock.install();
  await h.load(page, '#/');
  return { context, page, errors };
}

describe('news without a readable date', () => {
  for (const [i, [name, date]] of ODD.entries()) {
    test(`${name} as the newest post: at most one write in 10 s on the overview`, async () => {
      await h.invoke('mark_news_seen', { publishedAt: '' });
      const watch = watchSettings();
      const { context, page, errors } = await openOverview(10 + i);
      try {
        // The post as the back end passes it on: a text, empty for a number.
        const shown = page.getByTestId('news-post').first();
        await eventually(async () => assert.equal(await shown.getAttribute('data-highlight'), 'true'));
        assert.equal(await page.getByTestId('news-badge').count(), 1);
        // Ten seconds of the page's timers at once, then time for what they
        // set going (a save, its event, what the page does with it) to happen
        // again and again if it loops.
        await page.clock.runFor(10_000);
        await page.waitForTimeout(1500);
        const { writes, saved } = watch.counts();
        assert.ok(writes <= 1, `settings.ini written ${writes} times (${JSON.stringify(date)})`);
        assert.ok(saved <= 1, `"settings:saved" sent ${saved} times (${JSON.stringify(date)})`);
        // Still marked during this visit.
        assert.equal(await shown.getAttribute('data-highlight'), 'true');
        assert.deepEqual(errors, []);
      } finally {
        watch.stop();
        await context.close();
      }
    });
  }

  test('a readable date behind them is stored once, and a second visit stores nothing', async () => {
    await h.invoke('mark_news_seen', { publishedAt: '' });
    const dated = post(20, '2024-05-02T10:00:00Z');
    const watch = watchSettings();
    const context = await h.browser.newContext({ locale: 'en-US' });
    try {
      const page = await context.newPage();
      await page.route('**/invoke/get_news', async (route) => {
        const response = await route.fetch();
        const envelope = await response.json();
        envelope.ok = [envelope.ok[0], dated, ...envelope.ok.slice(1)];
        await route.fulfill({ response, body: JSON.stringify(envelope) });
      });
      await h.load(page, '#/');
      await eventually(async () => assert.equal((await h.invoke('get_settings')).newsSeenAt, dated.published_at));
      await page.waitForTimeout(2000);
      await page.reload();
      await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
      await page.waitForTimeout(2000);
      assert.deepEqual(watch.counts(), { writes: 1, saved: 1 });
    } finally {
      watch.stop();
      await context.close();
    }
  });
});
