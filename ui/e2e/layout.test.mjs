// The window at its smallest size (900 × 600) in every language and both
// themes: the footer keeps its controls, status and version in view, a toast
// raised in the livery drawer shows above it, and the switches, the footer's
// texts and the overview's counts stand out from what is behind them (at least
// 3:1, computed from the page's own colours). Screenshots go to the output folder.
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Harness, eventually, liveryState, outputDir, processRecord, text } from './harness.mjs';

const WIDTH = 900;
const HEIGHT = 600;
const LANGUAGES = ['en', 'de', 'it'];
const SCHEMES = ['light', 'dark'];

/** @type {Harness} */
let h;
let failingOpener;
before(async () => {
  h = await Harness.start();
  failingOpener = join(h.dir, 'failing-opener');
  writeFileSync(failingOpener, '#!/bin/sh\nexit 3\n');
  chmodSync(failingOpener, 0o755);
});
after(async () => {
  await h?.close();
});

// Runs in the page: the colours an element shows, composed the way the browser
// paints them. Every ancestor's background is laid over the one below it and
// every opacity blends its subtree with what lies beneath; `bg` is the colour
// behind the element's content, `fg` its text colour on top of that.
function installColours() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top, below) => below.map((b, i) => top[i] * top[3] + b * (1 - top[3]));
  const mix = (below, x, t) => below.map((b, i) => b * (1 - t) + x[i] * t);
  const colours = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    const paint = (k, below) => {
      const cs = getComputedStyle(chain[k]);
      const mine = over(rgba(cs.backgroundColor), below);
      const res = k === chain.length - 1 ? { bg: mine, fg: over(rgba(cs.color), mine) } : paint(k + 1, mine);
      const t = Number(cs.opacity);
      return { bg: mix(below, res.bg, t), fg: mix(below, res.fg, t) };
    };
    return paint(0, [255, 255, 255]);
  };
  const luminance = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  };
  window.__contrast = { colours, ratio };
}

// Every text of the footer against what is behind it.
async function footerContrasts(page) {
  return page.evaluate(() => {
    const { colours, ratio } = window.__contrast;
    const out = [];
    for (const el of document.querySelectorAll('footer, footer *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own || el.getClientRects().length === 0) continue;
      const c = colours(el);
      out.push({ text: el.textContent.trim().slice(0, 40), ratio: ratio(c.fg, c.bg) });
    }
    return out;
  });
}

// Every enabled switch, on and off: its track against the card, its knob
// against the track.
async function switchContrasts(page) {
  return page.locator('[role="switch"]:not([disabled])').evaluateAll((els) => {
    const { colours, ratio } = window.__contrast;
    return els
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => {
        const on = el.getAttribute('aria-checked') === 'true';
        const knob = colours(el.firstElementChild).bg;
        const track = colours(el).bg;
        const card = colours(el.parentElement).bg;
        return {
          label: document.getElementById(el.getAttribute('aria-labelledby'))?.textContent ?? '',
          on,
          ratios: [ratio(track, card), ratio(knob, track)],
        };
      });
  });
}

// Whether each element lies wholly in the window, shows its whole text, and is
// what the window shows at its centre (nothing covers it).
async function inView(page, selectors) {
  const out = {};
  for (const [name, selector] of Object.entries(selectors)) {
    out[name] = await page.locator(selector).first().evaluate(
      (el, [w, hgt]) => {
        const r = el.getBoundingClientRect();
        const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= w + 0.5 && r.bottom <= hgt + 0.5;
        const whole = el.scrollWidth <= el.clientWidth + 1;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { inside, whole, onTop: !!hit && (el === hit || el.contains(hit)) };
      },
      [WIDTH, HEIGHT],
    );
  }
  return out;
}

// Every count of the overview's tiles against its tile, with the tone it is drawn in.
async function tileContrasts(page) {
  return page.getByTestId('tile').evaluateAll((els) => {
    const { colours, ratio } = window.__contrast;
    return els.map((el) => {
      const count = el.querySelector('.count');
      const c = colours(count);
      return {
        group: el.getAttribute('data-group'),
        text: count.textContent.trim(),
        colour: getComputedStyle(count).color,
        ratio: ratio(c.fg, c.bg),
      };
    });
  });
}

const FOOTER = {
  status: '[data-testid="sync-status"]',
  log: '[data-testid="sync-log-link"]',
  check: '[data-testid="sync-check"]',
  sync: '[data-testid="sync-start"]',
  version: 'footer .version',
};
const ALL_IN_VIEW = { inside: true, whole: true, onTop: true };

async function openSmall(language, colorScheme, hash = '#/') {
  const opened = await h.open(hash, { language, locale: language, colorScheme });
  await opened.page.setViewportSize({ width: WIDTH, height: HEIGHT });
  await opened.page.evaluate(installColours);
  return opened;
}

describe('the smallest window', () => {
  for (const language of LANGUAGES) {
    for (const colorScheme of SCHEMES) {
      test(`footer, switches and a toast over the drawer (${language}, ${colorScheme})`, async () => {
        const shot = (name) => join(outputDir(), `small-${name}-${language}-${colorScheme}.png`);
        const { context, page, errors } = await openSmall(language, colorScheme);
        try {
          // The footer after a run, with its message: every control in view.
          await h.emit(
            'sync:process',
            processRecord({ running: false, finished_at: Math.floor(Date.now() / 1000) - 120, message: { key: 'backend.sync.upToDate' } }),
          );
          await page.getByTestId('sync-message').waitFor();
          await page.waitForTimeout(150);
          const footer = await inView(page, FOOTER);
          assert.deepEqual(footer, Object.fromEntries(Object.keys(FOOTER).map((k) => [k, ALL_IN_VIEW])));
          for (const c of await footerContrasts(page)) assert.ok(c.ratio >= 3, `footer text "${c.text}": ${c.ratio}:1`);
          await page.screenshot({ path: shot('footer') });

          // A run: the numbers after a blank, the cancel button in view.
          await h.emit('sync:process', processRecord({ running: true, current: 9, total: 72, message: 'Synced grid_55' }));
          await eventually(async () =>
            assert.equal((await page.getByTestId('sync-message').textContent()).trim(), 'Synced grid_55 (9/72)'),
          );
          assert.deepEqual((await inView(page, { cancel: '[data-testid="sync-cancel"]', version: FOOTER.version })), {
            cancel: ALL_IN_VIEW,
            version: ALL_IN_VIEW,
          });
          for (const c of await footerContrasts(page)) assert.ok(c.ratio >= 3, `footer text "${c.text}" in a run: ${c.ratio}:1`);
          await page.screenshot({ path: shot('footer-run') });
          await h.emit('sync:process', processRecord({ running: false, message: 'Synced grid_55' }));

          // The switches of the settings page, in both states.
          await page.evaluate(() => (location.hash = '#/settings'));
          const switches = page.locator('[role="switch"]:not([disabled])');
          await switches.first().waitFor();
          let seen = await switchContrasts(page);
          if (!seen.some((s) => s.on) || !seen.some((s) => !s.on)) {
            await switches.first().click();
            seen = await switchContrasts(page);
          }
          assert.ok(seen.some((s) => s.on) && seen.some((s) => !s.on), JSON.stringify(seen));
          for (const s of seen) {
            for (const r of s.ratios) assert.ok(r >= 3, `switch "${s.label}" (${s.on ? 'on' : 'off'}): ${r}:1`);
          }
          await switches.first().scrollIntoViewIfNeeded();
          await page.screenshot({ path: shot('switches') });
          // DDS generation is new: an accent badge.
          const badge = await page.getByTestId('generate-badge').evaluate((el) => {
            const probe = document.createElement('span');
            probe.style.background = 'var(--accent)';
            document.body.append(probe);
            const accent = getComputedStyle(probe).backgroundColor;
            probe.remove();
            return { background: getComputedStyle(el).backgroundColor, accent };
          });
          assert.equal(badge.background, badge.accent);

          // A toast raised in the drawer shows above it: its link fails to open.
          await h.emit('sync:item', liveryState(501, 'Grid 55'));
          await page.evaluate(() => (location.hash = '#/liveries'));
          await page.locator('[data-testid="livery"][data-livery-id="501"]').click();
          const drawer = page.getByTestId('drawer');
          await drawer.waitFor();
          await h.setOpener(failingOpener);
          try {
            await drawer.getByRole('link', { name: text(language, 'detail.openWebsite') }).click();
            const toast = page.getByTestId('toast').filter({ hasText: text(language, 'toast.linkFailed') });
            await toast.waitFor();
            await page.waitForTimeout(300); // the slide-in
            assert.deepEqual(await inView(page, { toast: '[data-testid="toast"]' }), { toast: ALL_IN_VIEW });
            await page.screenshot({ path: shot('drawer-toast') });
          } finally {
            await h.setOpener(null);
          }
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    }
  }
});

describe("the overview's count tiles", () => {
  for (const colorScheme of SCHEMES) {
    test(`every count stands out from its tile, at rest and under the pointer (${colorScheme})`, async () => {
      const { context, page, errors } = await openSmall('en', colorScheme);
      try {
        // Every group above 0, so skipped and failed show their tones.
        const statuses = ['New', 'Unchanged', 'Skipped', 'Failed'];
        for (const [i, status] of statuses.entries()) await h.emit('sync:item', liveryState(900 + i, `T${i}`, { status }));
        const expected = { all: '4', pending: '1', synced: '1', skipped: '1', failed: '1' };
        await eventually(async () =>
          assert.deepEqual(Object.fromEntries((await tileContrasts(page)).map((t) => [t.group, t.text])), expected),
        );
        await page.waitForTimeout(150); // the band's colours settle
        const rest = await tileContrasts(page);
        const tones = Object.fromEntries(rest.map((t) => [t.group, t.colour]));
        // The tone still tells failed from skipped, and both from the plain counts.
        assert.equal(new Set([tones.all, tones.skipped, tones.failed]).size, 3, JSON.stringify(tones));
        for (const t of rest) assert.ok(t.ratio >= 3, `${t.group} count at rest: ${t.ratio}:1 (${t.colour})`);
        for (const group of Object.keys(expected)) {
          const tile = page.locator(`[data-testid="tile"][data-group="${group}"]`);
          await tile.hover();
          await page.waitForTimeout(100);
          const t = (await tileContrasts(page)).find((x) => x.group === group);
          assert.ok(t.ratio >= 3, `${group} count under the pointer: ${t.ratio}:1 (${t.colour})`);
        }
        await page.screenshot({ path: join(outputDir(), `tiles-${colorScheme}.png`) });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
