// The one global store of the page: it loads the back end's state once,
// follows the seven events, batches item and log events over 100 ms,
// debounces garage refreshes over 300 ms and keeps the toasts. Lists and maps
// are replaced as a whole, never changed in place.
import { listen, openUrl as bridgeOpenUrl } from './bridge';
import { commands, errorValue } from './commands';
import { i18n } from './i18n/i18n.svelte';
import { statusGroup } from './i18n/render';
import type * as T from './types';

export const LOG_LIMIT = 5000;
export const SIX_HOURS_MS = 21_600_000;

type Counts = { all: number; pending: number; synced: number; skipped: number; failed: number; other: number };

function readDate(text: string | null | undefined): number | null {
  if (!text) return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

export class Store {
  info = $state<T.AppInfo | null>(null);
  settings = $state<T.Settings | null>(null);
  defaults = $state<T.DefaultFolders | null>(null);
  user = $state<T.CheckState<T.CurrentUser>>({ state: 'loading' });
  version = $state<T.CheckState<T.VersionCheck>>({ state: 'loading' });
  acc = $state<T.CheckState<T.AccCheck>>({ state: 'loading' });
  acEvo = $state<T.CheckState<T.AcEvoCheck>>({ state: 'loading' });
  activeGames = $derived.by<string[]>(() => {
    const games: string[] = [];
    if (this.settings?.accEnabled) games.push('acc');
    if (this.acEvo.state === 'ok' && this.acEvo.data.active) games.push('ac_evo');
    return games;
  });
  process = $state<T.SyncProcess | null>(null);
  syncLog = $state<T.LogEntry[]>([]);
  collections = $state<T.Collection[]>([]);
  collectionGames = $derived(new Set(this.collections.map((c) => c.game)));
  showGames = $derived(
    this.collectionGames.size > 1 || [...this.collectionGames].some((g) => g !== 'acc'),
  );
  garage = $state<T.GarageCar[]>([]);
  savedCars = $state<T.SavedCar[]>([]);
  garageLoading = $state(false);
  toasts = $state<T.Toast[]>([]);
  news = $state<T.NewsPost[]>([]);
  newsHighlight = $state<Set<number>>(new Set());
  unreadNews = $derived.by<T.NewsPost[]>(() => {
    const seen = this.settings?.newsSeenAt ?? '';
    if (!this.settings || !seen) return this.news.slice(0, 1);
    const seenAt = readDate(seen);
    if (seenAt === null) return [];
    return this.news.filter((p) => {
      const at = readDate(p.published_at);
      return at !== null && at > seenAt;
    });
  });
  selectedLivery = $state<number | null>(null);
  items = $state<Map<number, T.LiveryState>>(new Map());
  itemList = $derived(
    [...this.items.values()].sort(
      (a, b) => (b.livery?.changed ?? 0) - (a.livery?.changed ?? 0) || b.id - a.id,
    ),
  );
  counts = $derived.by<Counts>(() => {
    const c: Counts = { all: 0, pending: 0, synced: 0, skipped: 0, failed: 0, other: 0 };
    for (const item of this.items.values()) {
      c.all++;
      c[statusGroup(item.status)]++;
    }
    return c;
  });

  #pending = new Map<number, T.LiveryState>();
  #pendingLog: T.LogEntry[] = [];
  #flushScheduled = false;
  #logFlushScheduled = false;
  #toastId = 0;
  #garageTimer: ReturnType<typeof setTimeout> | null = null;
  #initialized = false;

  async init(): Promise<void> {
    if (this.#initialized) return;
    this.#initialized = true;
    // Listen first, so no event of a run that starts while we load is lost.
    await Promise.all([
      listen<T.LiveryState>('sync:item', (s) => this.queueItem(s)),
      listen<number[]>('sync:items-removed', (ids) => this.removeItems(ids)),
      listen<T.LogEntry>('sync:log', (e) => this.queueLog(e)),
      listen<T.SyncProcess>('sync:process', (p) => this.onProcess(p)),
      listen<T.Collection[]>('sync:collections', (c) => (this.collections = c)),
      listen<null>('garage:changed', () => this.scheduleGarageRefresh()),
      listen<T.Settings>('settings:saved', (s) => (this.settings = s)),
    ]);
    const [info, settings, defaults, state] = await Promise.all([
      commands.appInfo(),
      commands.getSettings(),
      commands.defaultFolders(),
      commands.syncState(),
    ]);
    this.info = info;
    this.settings = settings;
    this.defaults = defaults;
    this.process = state.process;
    this.syncLog = state.log;
    this.collections = state.collections;
    this.items = new Map(state.items.map((i) => [i.id, i]));
    try {
      await commands.appReady();
    } catch (e) {
      this.toast({ tone: 'danger', title: i18n.format('toast.syncStartFailed'), message: errorValue(e) });
    }
    this.refreshChecks();
    void this.loadNews();
    setInterval(() => {
      void this.checkVersion();
      void this.loadNews();
    }, SIX_HOURS_MS);
  }

  refreshChecks() {
    void this.checkUser();
    void this.checkVersion();
    void this.checkGames();
  }

  checkGames(): Promise<void> {
    return Promise.all([this.checkAcc(), this.checkAcEvo()]).then(() => undefined);
  }

  async checkUser(): Promise<void> {
    if (!this.settings || !this.settings.apiKey) {
      this.user = { state: 'error', error: { key: 'backend.error.noApiKey' } };
      return;
    }
    this.user = { state: 'loading' };
    try {
      this.user = { state: 'ok', data: await commands.currentUser() };
    } catch (e) {
      this.user = { state: 'error', error: errorValue(e) };
    }
  }

  async checkVersion(): Promise<void> {
    try {
      this.version = { state: 'ok', data: await commands.checkVersion() };
    } catch (e) {
      this.version = { state: 'error', error: errorValue(e) };
    }
  }

  async checkAcc(): Promise<void> {
    try {
      this.acc = { state: 'ok', data: await commands.checkAcc() };
    } catch (e) {
      this.acc = { state: 'error', error: errorValue(e) };
    }
  }

  async checkAcEvo(): Promise<void> {
    try {
      this.acEvo = { state: 'ok', data: await commands.checkAcEvo() };
    } catch (e) {
      this.acEvo = { state: 'error', error: errorValue(e) };
    }
  }

  async loadNews(): Promise<void> {
    try {
      this.news = await commands.news();
    } catch (e) {
      console.warn('Could not load news', i18n.messageText(errorValue(e)));
    }
  }

  async markNewsSeen(): Promise<void> {
    if (this.unreadNews.length === 0 || !this.settings) return;
    this.newsHighlight = new Set(this.unreadNews.map((p) => p.id));
    try {
      this.settings = await commands.markNewsSeen(this.news[0].published_at);
    } catch (e) {
      console.warn('Could not store the news as seen', i18n.messageText(errorValue(e)));
    }
  }

  #runIdle(): boolean {
    return !this.process?.running;
  }

  async saveSettings(next: T.Settings): Promise<T.Settings> {
    const previous = this.settings;
    const stored = await commands.saveSettings(next);
    this.settings = stored;
    const keyChanged = previous?.apiKey !== stored.apiKey;
    if (keyChanged) {
      await this.checkUser();
      if (this.user.state === 'ok' && this.#runIdle()) await this.startSync(false);
    }
    if (previous?.preRelease !== stored.preRelease) void this.checkVersion();
    await this.checkGames();
    const gamesChanged =
      previous?.accEnabled !== stored.accEnabled ||
      previous?.acEvoEnabled !== stored.acEvoEnabled ||
      previous?.acEvoFolder !== stored.acEvoFolder ||
      previous?.acEvoProfile !== stored.acEvoProfile;
    if (gamesChanged && !keyChanged && this.user.state === 'ok' && this.#runIdle()) {
      await this.startSync(false);
    }
    this.scheduleGarageRefresh();
    return stored;
  }

  async startSync(download: boolean): Promise<void> {
    try {
      await commands.startSync(download);
    } catch (e) {
      this.toast({ tone: 'warning', title: i18n.format('toast.syncStartFailed'), message: errorValue(e) });
    }
  }

  async refreshGarage(): Promise<void> {
    this.garageLoading = true;
    try {
      const withSavedCars = this.acEvo.state === 'ok' && this.acEvo.data.folder_exists;
      const [garage, savedCars] = await Promise.all([
        commands.garage(),
        withSavedCars ? commands.savedCars() : Promise.resolve([] as T.SavedCar[]),
      ]);
      this.garage = garage;
      this.savedCars = savedCars;
    } catch (e) {
      this.toast({ tone: 'danger', title: i18n.format('toast.garageFailed'), message: errorValue(e) });
    } finally {
      this.garageLoading = false;
    }
  }

  scheduleGarageRefresh() {
    if (this.#garageTimer) clearTimeout(this.#garageTimer);
    this.#garageTimer = setTimeout(() => {
      this.#garageTimer = null;
      void this.refreshGarage();
    }, 300);
  }

  async openFolder(kind: T.FolderKind): Promise<void> {
    try {
      await commands.openFolder(kind);
    } catch (e) {
      this.toast({ tone: 'warning', title: i18n.format('toast.folderFailed'), message: errorValue(e) });
    }
  }

  async openLiveryFolder(liveryId: number): Promise<void> {
    try {
      await commands.openLiveryFolder(liveryId);
    } catch (e) {
      this.toast({ tone: 'warning', title: i18n.format('toast.folderFailed'), message: errorValue(e) });
    }
  }

  async openUrl(url: string): Promise<void> {
    try {
      await bridgeOpenUrl(url);
    } catch (e) {
      this.toast({
        tone: 'warning',
        title: i18n.format('toast.linkFailed'),
        message: `${url}: ${i18n.messageText(errorValue(e))}`,
      });
    }
  }

  toast(t: Omit<T.Toast, 'id'>): number {
    const id = ++this.#toastId;
    this.toasts = [...this.toasts, { ...t, id }];
    if (!t.sticky) setTimeout(() => this.dismiss(id), t.tone === 'danger' ? 10_000 : 6_000);
    return id;
  }

  dismiss(id: number) {
    if (this.toasts.some((t) => t.id === id)) this.toasts = this.toasts.filter((t) => t.id !== id);
  }

  queueItem(state: T.LiveryState) {
    this.#pending.set(state.id, state);
    if (this.#flushScheduled) return;
    this.#flushScheduled = true;
    setTimeout(() => {
      const next = new Map(this.items);
      for (const [id, s] of this.#pending) next.set(id, s);
      this.#pending.clear();
      this.items = next;
      this.#flushScheduled = false;
    }, 100);
  }

  // A removed livery leaves at once; a state of it still queued from before the
  // removal is dropped too, so it cannot come back with the next flush.
  removeItems(ids: number[]) {
    const next = new Map(this.items);
    for (const id of ids) {
      next.delete(id);
      this.#pending.delete(id);
    }
    this.items = next;
  }

  queueLog(entry: T.LogEntry) {
    this.#pendingLog.push(entry);
    if (this.#logFlushScheduled) return;
    this.#logFlushScheduled = true;
    setTimeout(() => {
      this.syncLog = [...this.syncLog, ...this.#pendingLog].slice(-LOG_LIMIT);
      this.#pendingLog = [];
      this.#logFlushScheduled = false;
    }, 100);
  }

  onProcess(process: T.SyncProcess) {
    const wasRunning = this.process?.running ?? false;
    if (process.running && !wasRunning) {
      this.syncLog = [];
      this.#pendingLog = [];
    }
    this.process = process;
    if (!wasRunning || process.running) return;
    if (process.error) {
      this.toast({ tone: 'danger', title: i18n.format('toast.syncFailed'), message: process.error });
    } else if (process.canceled) {
      this.toast({ tone: 'warning', title: i18n.format('toast.syncCanceled') });
    } else if (process.download) {
      this.toast({
        tone: 'success',
        title: i18n.format('toast.syncFinished'),
        ...(process.message ? { message: process.message } : {}),
      });
      this.scheduleGarageRefresh();
      void this.loadNews();
    }
  }
}

export const store = new Store();
