// Benchmark of the garage page in headless Chromium against the test host, on
// real files: 200 ACC car files and 200 AC EVO saved cars, half with a livery
// thumbnail, half with a garage preview. Prints the time from entering the page
// to its first card and to all cards, the longest main-thread task, and how
// many picture requests were in flight at once (the page's cache bounds them),
// with the ratio against the same garage of 20 and 20 (the peer in the same run).
//
//   VK_TEST_HOST_EXE=build/tests/host/test-host \
//   VK_FAKE_SERVICE_EXE=build/tests/fake_service/fake-service \
//   node bench/ui/garage_bench.mjs
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { Harness } from '../../ui/e2e/harness.mjs';
import { acEvoFolders, guidMap, png, savedCar, savedCarName, texturePair, write } from '../../ui/e2e/garage_fixtures.mjs';

const BIG = 200;
const PEER = 20;

function guid(i) {
  const hex = i.toString(16).padStart(12, '0');
  return `0000abcd-0000-4000-8000-${hex}`;
}

function garage(count) {
  return (dir) => {
    for (let i = 0; i < count; i++) {
      write(
        join(dir, 'cars', `car_${i}.json`),
        JSON.stringify({ carModelType: i % 40, raceNumber: i, cupCategory: i % 5, nationality: 1 + (i % 84), teamName: `Team ${i}`, skinColor1Id: 1 + (i % 359), skinColor2Id: 36, skinMaterialType1: 1 }),
      );
    }
    const ace = acEvoFolders(join(dir, 'ace'));
    const thumbnail = png(256, 144);
    const pair = texturePair(128, 128);
    const map = [];
    for (let i = 0; i < count; i++) {
      const name = savedCarName(`ks_car_${i % 12}`, guid(i));
      write(join(ace.saved, name), savedCar(guid(i), [[i / count, 0.2, 0.4]]));
      if (i % 2 === 0) {
        write(join(ace.liveries, `livery_${i}`, 'external_livery.json'), JSON.stringify({ car_guid: guid(i) }));
        write(join(ace.liveries, `livery_${i}`, 'livery_thumbnail.png'), thumbnail);
      } else {
        map.push({ name, gameId: guid(i) });
        write(join(ace.thumbnails, `${guid(i)}.texture`), pair.header);
        write(join(ace.thumbnails, `${guid(i)}.texturemips`), pair.data);
      }
    }
    write(ace.map, guidMap(map));
    return [
      'acc-enabled=true',
      `acc-documents-folder=${join(dir, 'docs')}`,
      `acc-cars-folder=${join(dir, 'cars')}`,
      'ac-evo-enabled=true',
      `ac-evo-folder=${ace.root}`,
      'ac-evo-livery-mode=own-car',
      '',
    ].join('\n');
  };
}

// Counts the picture requests the page has in flight, and their peak.
function countPictures() {
  window.__pictures = { now: 0, peak: 0, total: 0 };
  const fetch0 = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!/\/invoke\/(livery_thumbnail|saved_car_preview)$/.test(url)) return fetch0(input, init);
    const p = window.__pictures;
    p.now++;
    p.total++;
    p.peak = Math.max(p.peak, p.now);
    try {
      return await fetch0(input, init);
    } finally {
      p.now--;
    }
  };
}

async function run(count) {
  const h = await Harness.start({ settings: garage(count) });
  try {
    const { context, page } = await h.open('#/');
    await context.addInitScript(countPictures);
    await page.reload();
    await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
    await page.evaluate(() => {
      window.__tasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__tasks.push(e.duration);
      }).observe({ type: 'longtask' });
    });
    await page.waitForTimeout(500);
    // Entering the page: it loads the garage and renders the ACC cards.
    const entered = await page.evaluate(async (count) => {
      const t0 = performance.now();
      location.hash = '#/garage';
      let first = 0;
      for (;;) {
        await new Promise((r) => setTimeout(r, 0));
        const n = document.querySelectorAll('[data-testid="acc-car"]').length;
        if (n && !first) first = performance.now() - t0;
        if (n >= count) break;
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { first, all: performance.now() - t0 };
    }, count);
    await page.locator('[data-testid="garage-tab"][data-tab="ac_evo"] [data-testid="tab-count"]').filter({ hasText: String(count) }).waitFor({ timeout: 60_000 });
    // The AC EVO tab, scrolled to its end: every card asks for its picture.
    const pictures = await page.evaluate(async (count) => {
      const t0 = performance.now();
      document.querySelector('[data-testid="garage-tab"][data-tab="ac_evo"]').click();
      let first = 0;
      for (;;) {
        await new Promise((r) => setTimeout(r, 0));
        const n = document.querySelectorAll('[data-testid="saved-car"]').length;
        if (n && !first) first = performance.now() - t0;
        if (n >= count) break;
      }
      // Cards ask when they come near the view: scroll through, a view at a time.
      const main = document.querySelector('main');
      while (main.scrollTop + main.clientHeight < main.scrollHeight - 1) {
        main.scrollTop += main.clientHeight;
        await new Promise((r) => setTimeout(r, 30));
      }
      for (;;) {
        await new Promise((r) => setTimeout(r, 20));
        if (!document.querySelector('[data-picture="loading"]')) break;
        if (performance.now() - t0 > 300_000) throw new Error('pictures did not arrive');
      }
      return { first, all: performance.now() - t0, ...window.__pictures };
    }, count);
    const longest = await page.evaluate(() => (window.__tasks.length ? Math.max(...window.__tasks) : 0));
    await context.close();
    return { entered, pictures, longest };
  } finally {
    await h.close();
  }
}

const ms = (v) => `${v.toFixed(1)} ms`;
const ratio = (a, b) => (b > 0 ? `${(a / b).toFixed(2)}x` : 'n/a');

console.log(`load average ${loadavg()[0].toFixed(1)} on ${cpus().length} CPUs`);
const big = await run(BIG);
const small = await run(PEER);
console.log(`garage page, ${BIG} car files and ${BIG} saved cars (peer ${PEER} and ${PEER}):`);
console.log(`  first ACC card       ${ms(big.entered.first)}, ratio ${ratio(big.entered.first, small.entered.first)}`);
console.log(`  all ACC cards        ${ms(big.entered.all)}, ratio ${ratio(big.entered.all, small.entered.all)}`);
console.log(`  AC EVO tab, first    ${ms(big.pictures.first)}, ratio ${ratio(big.pictures.first, small.pictures.first)}`);
console.log(`  all pictures         ${ms(big.pictures.all)} for ${big.pictures.total} requests, ratio ${ratio(big.pictures.all, small.pictures.all)}`);
console.log(`  in flight at once    ${big.pictures.peak} at most (peer ${small.pictures.peak})`);
console.log(`  longest task         ${big.longest ? ms(big.longest) : 'none over 50 ms'} (peer ${small.longest ? ms(small.longest) : 'none over 50 ms'})`);
