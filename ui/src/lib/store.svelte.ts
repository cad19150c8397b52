// The page's store: one object that the views read, made of parts by concern
// (the sync engine's state, the settings, the four checks, the toasts) plus the
// news and the garage. It loads the back end's state once, follows the seven
// events, runs the periodic checks and ties the parts together where one
// change calls for another (a new API key: check the account, then a check
// run). Lists and maps are replaced as a whole, never changed in place.
import { listen } from './bridge';
import { commands, errorValue } from './commands';
import { i18n } from './i18n/i18n.svelte';
import { openExternal } from './links';
import { Checks } from './state/checks.svelte';
import { SettingsState } from './state/settings.svelte';
import { SyncState } from './state/sync.svelte';
import { Toasts, toasts as pageToasts } from './state/toasts.svelte';
import type * as T from './types';

export { LOG_LIMIT } from './state/sync.svelte';
export const SIX_HOURS_MS = 21_600_000;

function readDate(text: unknown): number | null {
  if (typeof text !== 'string' || !text.trim()) return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

function sameIds(set: Set<number>, posts: T.NewsPost[]): boolean {
  return set.size === posts.length && posts.every((p) => set.has(p.id));
}

export class Store {
  readonly sync: SyncState;
  readonly config: SettingsState;
  readonly checks: Checks;
  readonly notes: Toasts;

  garage = $state.raw<T.GarageCar[]>([]);
  savedCars = $state.raw<T.SavedCar[]>([]);
  garageLoading = $state(false);
  news = $state.raw<T.NewsPost[]>([]);
  newsHighlight = $state.raw<Set<number>>(new Set());
  unreadNews = $derived.by<T.NewsPost[]>(() => {
    const settings = this.config.settings;
    const seen = settings?.newsSeenAt ?? '';
    if (!settings || !seen) return this.news.slice(0, 1);
    const seenAt = readDate(seen);
    if (seenAt === null) return [];
    return this.news.filter((p) => {
      const at = readDate(p.published_at);
      return at !== null && at > seenAt;
    });
  });
  selectedLivery = $state<number | null>(null);

  #garageTimer: ReturnType<typeof setTimeout> | null = null;
  #seenWriting: string | null = null;
  #initialized = false;

  constructor(parts: { toasts?: Toasts } = {}) {
    this.sync = new SyncState();
    this.config = new SettingsState();
    this.checks = new Checks(() => this.config.settings);
    this.notes = parts.toasts ?? new Toasts();
  }

  // ---- the parts' members, read and written through the store ----
  get info() { return this.config.info; }
  set info(v) { this.config.info = v; }
  get settings() { return this.config.settings; }
  set settings(v) { this.config.settings = v; }
  get defaults() { return this.config.defaults; }
  set defaults(v) { this.config.defaults = v; }
  get user() { return this.checks.user; }
  set user(v) { this.checks.user = v; }
  get version() { return this.checks.version; }
  set version(v) { this.checks.version = v; }
  get acc() { return this.checks.acc; }
  set acc(v) { this.checks.acc = v; }
  get acEvo() { return this.checks.acEvo; }
  set acEvo(v) { this.checks.acEvo = v; }
  get activeGames() { return this.checks.activeGames; }
  get process() { return this.sync.process; }
  set process(v) { this.sync.process = v; }
  get syncLog() { return this.sync.syncLog; }
  set syncLog(v) { this.sync.syncLog = v; }
  get collections() { return this.sync.collections; }
  set collections(v) { this.sync.collections = v; }
  get collectionGames() { return this.sync.collectionGames; }
  get showGames() { return this.sync.showGames; }
  get items() { return this.sync.items; }
  set items(v) { this.sync.items = v; }
  get itemList() { return this.sync.itemList; }
  get counts() { return this.sync.counts; }
  get toasts() { return this.notes.list; }

  async init(): Promise<void> {
    if (this.#initialized) return;
    this.#initialized = true;
    // Listen first, so no event of a run that starts while we load is lost.
    await Promise.all([
      listen<T.LiveryState>('sync:item', (s) => this.queueItem(s)),
      listen<number[]>('sync:items-removed', (ids) => this.removeItems(ids)),
      listen<T.LogEntry>('sync:log', (e) => this.queueLog(e)),
      listen<T.SyncProcess>('sync:process', (p) => this.onProcess(p)),
      listen<T.Collection[]>('sync:collections', (c) => (this.sync.collections = c)),
      listen<null>('garage:changed', () => this.scheduleGarageRefresh()),
      listen<T.Settings>('settings:saved', (s) => (this.config.settings = s)),
    ]);
    const [info, settings, defaults, state] = await Promise.all([
      commands.appInfo(),
      commands.getSettings(),
      commands.defaultFolders(),
      commands.syncState(),
    ]);
    this.config.info = info;
    this.config.settings = settings;
    this.config.defaults = defaults;
    this.sync.load(state);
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
    return this.checks.checkGames();
  }
  checkUser(): Promise<void> {
    return this.checks.checkUser();
  }
  checkVersion(): Promise<void> {
    return this.checks.checkVersion();
  }
  checkAcc(): Promise<void> {
    return this.checks.checkAcc();
  }
  checkAcEvo(): Promise<void> {
    return this.checks.checkAcEvo();
  }

  async loadNews(): Promise<void> {
    try {
      this.news = await commands.news();
    } catch (e) {
      console.warn('Could not load news', i18n.messageText(errorValue(e)));
    }
  }

  // Marks the unread posts as shown and stores the newest post's date as seen.
  // Only a readable date is stored, and never the one already stored (or being
  // stored): a post without a readable date stays marked for this visit, and
  // the settings file is not written again and again.
  async markNewsSeen(): Promise<void> {
    const settings = this.settings;
    const unread = this.unreadNews;
    if (unread.length === 0 || !settings) return;
    if (!sameIds(this.newsHighlight, unread)) this.newsHighlight = new Set(unread.map((p) => p.id));
    const newest = this.news.find((p) => readDate(p.published_at) !== null)?.published_at;
    if (newest === undefined) return;
    const seen = newest.trim();
    if (seen === (settings.newsSeenAt ?? '').trim() || seen === this.#seenWriting) return;
    this.#seenWriting = seen;
    try {
      this.settings = await commands.markNewsSeen(newest);
    } catch (e) {
      console.warn('Could not store the news as seen', i18n.messageText(errorValue(e)));
    } finally {
      this.#seenWriting = null;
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

  openUrl(url: string): Promise<void> {
    return openExternal(url, this.notes.toast);
  }

  toast(t: Omit<T.Toast, 'id'>): number {
    return this.notes.toast(t);
  }

  dismiss(id: number) {
    this.notes.dismiss(id);
  }

  queueItem(state: T.LiveryState) {
    this.sync.queueItem(state);
  }

  removeItems(ids: number[]) {
    this.sync.removeItems(ids);
  }

  queueLog(entry: T.LogEntry) {
    this.sync.queueLog(entry);
  }

  onProcess(process: T.SyncProcess) {
    if (!this.sync.setProcess(process).ended) return;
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

export const store = new Store({ toasts: pageToasts });
