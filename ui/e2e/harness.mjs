// Shared set-up of the browser suites: a fake livery service and a test host
// (the real back end serving the production bundle) in a fresh working folder,
// and headless Chromium driven by playwright-core.
//
// The executables come from the environment (CMake sets both for ctest):
//   VK_TEST_HOST_EXE     path of test-host
//   VK_FAKE_SERVICE_EXE  path of fake-service
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

// Headless Chromium of the system: never a downloaded browser. Playwright gives
// every launch a fresh temporary --user-data-dir of its own and removes it on close.
const CHROMIUM = process.env.VK_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium honours only the last --disable-features it is given, and Playwright
// passes a list of its own before ours; so ours repeats Playwright's and adds the
// features that make every new context cost a second or more of processor: the
// omnibox popups preloaded into each new window (two renderer processes) and the
// spare renderer started beside each navigation. With a suite on every core that
// processor time is what the whole test run waits for.
const PLAYWRIGHT_DISABLED_FEATURES = [
  'AvoidUnnecessaryBeforeUnloadCheckSync',
  'DestroyProfileOnBrowserClose',
  'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable',
  'LensOverlay',
  'MediaRouter',
  'PaintHolding',
  'SuppressFullscreenFromUnfocusedView',
  'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin',
  'OptimizationHints',
  'NetworkTimeServiceQuerying',
  'AimEnabled',
  'PreconnectToSearch',
  'msForceBrowserSignIn',
  'msEdgeUpdateLaunchServicesPreferredVersion',
];
const OUR_DISABLED_FEATURES = ['WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'SpareRendererForSitePerProcess'];

const STARTUP_LIMIT_MS = 20_000;

// Loopback only: no proxy of the environment may stand between the pieces.
function cleanEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const name of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(name)) delete env[name];
  }
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

function executable(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} is not set (the path of the executable, set by CMake)`);
  return path;
}

// Every program started here ends with this process, however it ends.
const running = new Set();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

// Starts a program that prints its address as the first line of its output.
function startServer(command, args, options) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const firstLine = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} printed no address within ${STARTUP_LIMIT_MS} ms\n${stderr}`));
    }, STARTUP_LIMIT_MS);
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${command} ended (${code}) before printing its address\n${stderr}`));
    });
  });
  return { child, firstLine };
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// The newest post first, as the service sends them.
export const NEWS = [
  {
    id: 2,
    title: 'Second post',
    teaser: 'Newer',
    url: 'https://example.org/news/2',
    image: null,
    published_at: '2024-05-02T10:00:00Z',
  },
  {
    id: 1,
    title: 'First post',
    teaser: 'Older',
    url: 'https://example.org/news/1',
    image: null,
    published_at: '2024-05-01T10:00:00Z',
  },
];

// Headless Chromium with our flags. Should a newer Playwright pass features of its
// own that our list lacks, the browser is started again with both lists, so that
// none of Playwright's is dropped.
async function launchChromium(env, disabled = [...PLAYWRIGHT_DISABLED_FEATURES, ...OUR_DISABLED_FEATURES]) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, `--disable-features=${disabled.join(',')}`],
    env,
  });
  const missing = playwrightFeatures().filter((f) => !disabled.includes(f));
  if (missing.length === 0) return browser;
  await browser.close();
  return launchChromium(env, [...disabled, ...missing]);
}

// The features of the first --disable-features (Playwright's) on the command line
// of the browser this process started: the child process that Playwright drives
// through a pipe.
function playwrightFeatures() {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) !== process.pid) continue;
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!args.includes('--remote-debugging-pipe')) continue;
      const first = args.find((a) => a.startsWith('--disable-features='));
      return first ? first.slice('--disable-features='.length).split(',').filter(Boolean) : [];
    } catch {
      // A process that ended meanwhile.
    }
  }
  return [];
}

export class Harness {
  /** @type {string} */ dir;
  /** @type {string} */ serviceUrl;
  /** @type {string} */ url; // the page's address with the token
  /** @type {string} */ origin;
  /** @type {string} */ token;
  /** @type {import('playwright-core').Browser} */ browser;
  #children = [];

  // `service`: fixtures of the fake service (the news above unless given);
  // `settings`: more lines of settings.ini, e.g. an API key (or a function of
  // the working folder giving them).
  // `serviceFiles`: file bodies beside the fixtures (name to bytes), for
  // fixtures that name them as {"file": name}.
  static async start({ service = {}, settings = '', serviceFiles = {} } = {}) {
    const h = new Harness();
    try {
      await h.#start(service, settings, serviceFiles);
    } catch (e) {
      await h.close();
      throw e;
    }
    return h;
  }

  async #start(serviceFixtures, settingsLines, serviceFiles) {
    this.dir = mkdtempSync(join(tmpdir(), 'vk-e2e-'));
    for (const sub of ['home', 'data', 'config']) mkdirSync(join(this.dir, sub));
    const env = cleanEnv({
      HOME: join(this.dir, 'home'),
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      // The update host is a closed port: version checks and updates fail at once.
      VK_TEST_UPDATE_ROOT: 'https://127.0.0.1:1',
    });

    const fixtures = join(this.dir, 'service.json');
    for (const [name, bytes] of Object.entries(serviceFiles)) writeFileSync(join(this.dir, name), bytes);
    writeFileSync(fixtures, JSON.stringify({ news: NEWS, ...serviceFixtures }));
    const service = startServer(
      executable('VK_FAKE_SERVICE_EXE'),
      ['--port', '0', '--data', fixtures],
      { env },
    );
    this.#children.push(service.child);
    this.serviceUrl = await service.firstLine;

    // The host reads settings.ini from its working folder. No API key: nothing
    // starts a run by itself, so the events a test sends are the only ones.
    const extra = typeof settingsLines === 'function' ? settingsLines(this.dir) : settingsLines;
    writeFileSync(join(this.dir, 'settings.ini'), `api-url=${this.serviceUrl}\n${extra}`);
    const host = startServer(executable('VK_TEST_HOST_EXE'), [], { cwd: this.dir, env });
    this.#children.push(host.child);
    this.url = await host.firstLine;
    const address = new URL(this.url);
    this.origin = address.origin;
    this.token = address.searchParams.get('token') ?? '';

    this.browser = await launchChromium(cleanEnv({ HOME: join(this.dir, 'home') }));
  }

  async close() {
    await this.browser?.close().catch(() => {});
    await Promise.all(this.#children.map(stop));
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }

  // A fresh browser context (empty local storage) with one page loaded at `hash`.
  // With `record`, every command the page sends is kept in window.__calls.
  async open(hash = '#/', { colorScheme = 'light', locale = 'en-US', clock = false, record = false, language = '' } = {}) {
    const context = await this.browser.newContext({ colorScheme, locale });
    if (record) await context.addInitScript(recordCalls);
    if (language) await context.addInitScript((l) => localStorage.setItem('language', l), language);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (clock) await page.clock.install();
    await this.load(page, hash);
    return { context, page, errors };
  }

  // Loads the page and waits until the store's start sequence has answered.
  async load(page, hash = '#/') {
    await page.goto(`${this.url}${hash}`);
    await page.locator('.version').filter({ hasText: /^v\d/ }).waitFor();
  }

  // One connection per request: a kept-alive connection to the host waits for
  // delayed acknowledgements (some 30 ms a request), a new one does not.
  #post(path, body) {
    const data = JSON.stringify(body ?? null);
    return new Promise((resolve, reject) => {
      const request = http.request(
        `${this.origin}${path}`,
        {
          method: 'POST',
          agent: false,
          headers: {
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(data),
            'X-Token': this.token,
          },
        },
        (response) => {
          let text = '';
          response.setEncoding('utf8');
          response.on('data', (d) => (text += d));
          response.on('end', () => {
            if (response.statusCode !== 200) reject(new Error(`${path}: ${response.statusCode} ${text}`));
            else resolve(JSON.parse(text));
          });
        },
      );
      request.on('error', reject);
      request.end(data);
    });
  }

  // Sends an event as the back end would; events arrive in the order sent.
  async emit(event, payload) {
    await this.#post(`/_emit/${encodeURIComponent(event)}`, payload);
  }

  // Calls a command of the back end; gives its reply or throws its error.
  async invoke(command, args = {}) {
    const envelope = await this.#post(`/invoke/${command}`, args);
    if ('err' in envelope) throw new Error(JSON.stringify(envelope.err));
    return envelope.ok;
  }

  // The answer to the page's next open or save dialog: a path, or null (cancelled).
  async answerDialog(answer) {
    await this.#post('/_dialog_answer', answer);
  }

  // The program the host's opener runs after recording, as the window runs
  // xdg-open (null: every opening succeeds).
  async setOpener(program) {
    await this.#post('/_opener', program);
  }

  // What the opener, the dialogs, restart and exit were asked.
  async recorded() {
    const response = await fetch(`${this.origin}/_recorded`, { headers: { 'X-Token': this.token } });
    return response.json();
  }
}

// Runs in the page before its scripts: records every command the bridge posts.
function recordCalls() {
  window.__calls = [];
  const fetch0 = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const m = /\/invoke\/([^/?]+)$/.exec(url);
    if (m) window.__calls.push({ command: decodeURIComponent(m[1]), args: JSON.parse(init?.body ?? 'null') });
    return fetch0(input, init);
  };
}

// The commands a recording page sent, optionally only those of one name.
export async function calls(page, command) {
  const all = await page.evaluate(() => window.__calls ?? []);
  return command ? all.filter((c) => c.command === command) : all;
}

// The catalogues: English is the back end's document, German and Italian the page's.
function flatten(tree, prefix = '', out = new Map()) {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix + k;
    if (typeof v === 'string' || (v && typeof v === 'object' && typeof v.other === 'string')) {
      out.set(key, v);
    } else if (v && typeof v === 'object') {
      flatten(v, `${key}.`, out);
    }
  }
  return out;
}

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

export const catalogues = {
  en: flatten(readJson(join(here, '../../src/i18n/en.json'))),
  de: flatten(readJson(join(here, '../src/lib/i18n/de.json'))),
  it: flatten(readJson(join(here, '../src/lib/i18n/it.json'))),
};

// A plain catalogue text (no plural forms) of a language.
export function text(language, key) {
  const value = catalogues[language].get(key);
  if (typeof value !== 'string') throw new Error(`no plain text ${key} in ${language}`);
  return value;
}

// A livery state as the sync engine sends it, with the members the page reads.
export function liveryState(id, title, { status = 'New', changed = id, url = '' } = {}) {
  return {
    id,
    livery: {
      id,
      title,
      car: 'Test car',
      folder_name: `livery_${id}`,
      game: 'acc',
      url: url || `https://example.org/liveries/${id}`,
      description: '',
      changed,
      preview: null,
      author: null,
      artist: null,
    },
    status,
    status_message: null,
    livery_files: [],
    car_files: [],
    dds_files: [],
    collections: [],
    folder: null,
    locked: false,
    lock_source: null,
    foreign: false,
    ac_evo_link: null,
  };
}

// A run's process record, as "sync:process" carries it.
export function processRecord(overrides = {}) {
  return {
    name: 'sync',
    message: null,
    running: false,
    current: 0,
    total: 0,
    succeeded: false,
    canceled: false,
    error: null,
    download: true,
    finished_at: null,
    ...overrides,
  };
}

// Retries an assertion until it holds or the time is up (then throws its last failure).
// The bound is Playwright's own default for a wait: when every suite starts its
// browser at once, a back-end answer can take longer than 10 s to reach the page.
export async function eventually(check, { timeout = 30_000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, interval));
    }
  }
}

// A two-click button (the first click arms it for three seconds, the second
// confirms): both clicks happen in the page, with the armed label read in
// between, so no slow step of a loaded machine can let the three seconds pass
// and no toast lying over the button holds the clicks back.
export async function clickConfirmed(button, armedLabel) {
  const armed = await button.evaluate(async (b) => {
    b.click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (b.dataset.armed !== 'true') return null;
    const label = b.textContent.trim();
    b.click();
    return label;
  });
  if (armed !== armedLabel) throw new Error(`The button armed as ${JSON.stringify(armed)}, not ${JSON.stringify(armedLabel)}`);
}

// Watches for any sign that markup from the service ran: a global it sets, a
// dialog it opens, a request for the image it names.
export async function watch(page) {
  const signs = [];
  page.on('dialog', async (d) => {
    signs.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  page.on('request', (r) => {
    if (/\/x$|\/pwned/.test(r.url())) signs.push(`request: ${r.url()}`);
  });
  return async () => {
    const pwned = await page.evaluate(() => /** @type {any} */ (window).__pwned ?? null);
    return pwned === null ? signs : [...signs, `ran: ${pwned}`];
  };
}

// The one table of hostile strings: markup and script in text from the service.
export const HOSTILE = [
  '<img src=x onerror="window.__pwned=\'img\';alert(1)">',
  '<script>window.__pwned="script"</script>',
  '<svg onload="window.__pwned=\'svg\'"></svg>',
  '<a href="javascript:window.__pwned=\'a\'">click</a> &amp; <b>bold</b>',
];

// A catalogue text with its plural form chosen and its placeholders filled, as
// the page renders it (numbers in the language's format).
export function format(language, key, params = {}) {
  const leaf = catalogues[language].get(key) ?? catalogues.en.get(key);
  if (leaf === undefined) throw new Error(`no key ${key}`);
  let t = leaf;
  if (typeof leaf !== 'string') {
    const count = Number(params.count ?? 0);
    t = (new Intl.PluralRules(language).select(count) === 'one' ? leaf.one : undefined) ?? leaf.other;
  }
  return t.replace(/\{(\w+)\}/g, (whole, name) => {
    const v = params[name];
    if (v === undefined || v === null) return whole;
    return typeof v === 'number' ? new Intl.NumberFormat(language, { maximumFractionDigits: 3 }).format(v) : String(v);
  });
}

// Where the suites write what a person may want to look at (screenshots);
// not part of the repository.
export function outputDir() {
  const dir = process.env.VK_UI_OUTPUT ?? join(here, '../../test-results/ui');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The texts of the labels under `root` that do not fit their box: the text is
// wider than the element, or the element reaches out of the box it sits in.
export async function clippedLabels(page, selector) {
  return page.locator(selector).evaluateAll((els) =>
    els
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => {
        if (el.scrollWidth > el.clientWidth + 1) return true;
        const box = el.parentElement?.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return box ? r.left < box.left - 1 || r.right > box.right + 1 : false;
      })
      .map((el) => el.textContent?.trim() ?? ''),
  );
}
