// Shared set-up of the browser suites: a fake livery service and a test host
// (the real back end serving the production bundle) in a fresh working folder,
// and headless Chromium driven by playwright-core.
//
// The executables come from the environment (CMake sets both for ctest):
//   VK_TEST_HOST_EXE     path of test-host
//   VK_FAKE_SERVICE_EXE  path of fake-service
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

export class Harness {
  /** @type {string} */ dir;
  /** @type {string} */ serviceUrl;
  /** @type {string} */ url; // the page's address with the token
  /** @type {string} */ origin;
  /** @type {string} */ token;
  /** @type {import('playwright-core').Browser} */ browser;
  #children = [];

  // `options.settings`: more lines of settings.ini, or a function of the working
  // folder giving them; `options.service`: more members of the service's fixtures.
  static async start(options = {}) {
    const h = new Harness();
    try {
      await h.#start(options);
    } catch (e) {
      await h.close();
      throw e;
    }
    return h;
  }

  async #start({ settings = '', service: serviceData = {} } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'vk-e2e-'));
    for (const sub of ['home', 'data', 'config']) mkdirSync(join(this.dir, sub));
    const env = cleanEnv({
      HOME: join(this.dir, 'home'),
      XDG_DATA_HOME: join(this.dir, 'data'),
      XDG_CONFIG_HOME: join(this.dir, 'config'),
    });

    const fixtures = join(this.dir, 'service.json');
    writeFileSync(fixtures, JSON.stringify({ news: NEWS, ...serviceData }));
    const service = startServer(
      executable('VK_FAKE_SERVICE_EXE'),
      ['--port', '0', '--data', fixtures],
      { env },
    );
    this.#children.push(service.child);
    this.serviceUrl = await service.firstLine;

    // The host reads settings.ini from its working folder. No API key: nothing
    // starts a run by itself, so the events a test sends are the only ones.
    const more = typeof settings === 'function' ? settings(this.dir) : settings;
    writeFileSync(join(this.dir, 'settings.ini'), `api-url=${this.serviceUrl}\n${more}`);
    const host = startServer(executable('VK_TEST_HOST_EXE'), [], { cwd: this.dir, env });
    this.#children.push(host.child);
    this.url = await host.firstLine;
    const address = new URL(this.url);
    this.origin = address.origin;
    this.token = address.searchParams.get('token') ?? '';

    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      env: cleanEnv({ HOME: join(this.dir, 'home') }),
    });
  }

  async close() {
    await this.browser?.close().catch(() => {});
    await Promise.all(this.#children.map(stop));
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }

  // A fresh browser context (empty local storage) with one page loaded at `hash`.
  async open(hash = '#/', { colorScheme = 'light', locale = 'en-US', clock = false } = {}) {
    const context = await this.browser.newContext({ colorScheme, locale });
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

  async #post(path, body) {
    const response = await fetch(`${this.origin}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Token': this.token },
      body: JSON.stringify(body ?? null),
    });
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.json();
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

  // What the opener, the dialogs, restart and exit were asked.
  async recorded() {
    const response = await fetch(`${this.origin}/_recorded`, { headers: { 'X-Token': this.token } });
    return response.json();
  }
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
export async function eventually(check, { timeout = 10_000, interval = 50 } = {}) {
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
