import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseHash, routeOf } from './router.svelte';
import { Store, LOG_LIMIT } from './store.svelte';
import type { LiveryState, SyncProcess } from './types';

function item(id: number, status = 'New', changed = 0): LiveryState {
  return {
    id,
    status,
    livery: { title: `L${id}`, changed } as LiveryState['livery'],
  } as LiveryState;
}

function proc(over: Partial<SyncProcess>): SyncProcess {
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
    ...over,
  };
}

// A page bridge that answers from a table and records what was called.
function fakeBridge(replies: Record<string, unknown> = {}) {
  const calls: string[] = [];
  window.__velmora = {
    invoke: (command: string) => {
      calls.push(command);
      return command in replies ? Promise.resolve(replies[command]) : Promise.reject({ key: 'backend.raw', params: { text: 'no' } });
    },
    listen: () => Promise.resolve(() => {}),
    openUrl: () => Promise.resolve(),
    openDialog: () => Promise.resolve(null),
    saveDialog: () => Promise.resolve(null),
  };
  return calls;
}

describe('store events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('batches item events: one change per 100 ms holding the latest state', () => {
    const store = new Store();
    store.queueItem(item(1, 'New'));
    store.queueItem(item(1, 'Created'));
    expect(store.items.size).toBe(0);
    vi.advanceTimersByTime(100);
    expect(store.items.get(1)?.status).toBe('Created');
  });

  it('drops a queued state of a removed livery', () => {
    const store = new Store();
    store.queueItem(item(7));
    store.removeItems([7]);
    vi.advanceTimersByTime(100);
    expect(store.items.has(7)).toBe(false);
  });

  it('keeps the last 5000 log lines and empties the log when a run starts', () => {
    const store = new Store();
    for (let i = 0; i < 6000; i++) store.queueLog({ time: i, level: 'info', message: `l${i}` });
    vi.advanceTimersByTime(100);
    expect(store.syncLog.length).toBe(LOG_LIMIT);
    expect(store.syncLog[0].message).toBe('l1000');
    store.onProcess(proc({ running: true }));
    expect(store.syncLog.length).toBe(0);
  });

  it.each([
    [{ error: { key: 'backend.raw', params: { text: 'x' } }, canceled: true }, 'danger'],
    [{ canceled: true }, 'warning'],
    [{ download: true }, 'success'],
    [{ download: false }, null],
  ])('toasts the end of a run %j', (end, tone) => {
    fakeBridge({ get_garage: [], get_news: [] });
    const store = new Store();
    store.onProcess(proc({ running: true }));
    store.onProcess(proc({ running: false, ...end }));
    expect(store.toasts.map((t) => t.tone)).toEqual(tone ? [tone] : []);
  });

  it('removes toasts after 6 s, danger after 10 s, sticky never', () => {
    const store = new Store();
    store.toast({ tone: 'info', title: 'a' });
    store.toast({ tone: 'danger', title: 'b' });
    store.toast({ tone: 'warning', title: 'c', sticky: true });
    vi.advanceTimersByTime(6000);
    expect(store.toasts.map((t) => t.title)).toEqual(['b', 'c']);
    vi.advanceTimersByTime(4000);
    expect(store.toasts.map((t) => t.title)).toEqual(['c']);
  });

  it('debounces garage refreshes to one, 300 ms after the last request', async () => {
    const calls = fakeBridge({ get_garage: [] });
    const store = new Store();
    store.scheduleGarageRefresh();
    vi.advanceTimersByTime(200);
    store.scheduleGarageRefresh();
    vi.advanceTimersByTime(299);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(['get_garage']);
  });
});

describe('store derived members', () => {
  it('orders items by change time, then id, and counts status groups', () => {
    const store = new Store();
    store.items = new Map([
      [1, item(1, 'New', 10)],
      [2, item(2, 'Failed', 20)],
      [3, item(3, 'Unchanged', 10)],
    ]);
    expect(store.itemList.map((i) => i.id)).toEqual([2, 3, 1]);
    expect(store.counts).toMatchObject({ all: 3, pending: 1, failed: 1, synced: 1 });
  });

  it('counts unread news by the seen date', () => {
    const store = new Store();
    store.news = [
      { id: 2, published_at: '2026-03-02T00:00:00Z' },
      { id: 1, published_at: '2026-03-01T00:00:00Z' },
    ] as never;
    store.settings = { newsSeenAt: '' } as never;
    expect(store.unreadNews.map((p) => p.id)).toEqual([2]);
    store.settings = { newsSeenAt: '2026-04-01T00:00:00Z' } as never;
    expect(store.unreadNews).toEqual([]);
    store.settings = { newsSeenAt: '2026-03-01T12:00:00Z' } as never;
    expect(store.unreadNews.map((p) => p.id)).toEqual([2]);
  });

  it.each([
    ['an empty date', ''],
    ['a date that is not one', 'soon'],
    ['no text at all', 1714644000],
  ])('marks the newest post with %s as shown without storing anything', async (_name, date) => {
    const calls = fakeBridge();
    const store = new Store();
    store.news = [{ id: 3, published_at: date }] as never;
    store.settings = { newsSeenAt: '' } as never;
    await store.markNewsSeen();
    await store.markNewsSeen();
    expect([...store.newsHighlight]).toEqual([3]);
    expect(calls).toEqual([]);
  });

  it('stores the newest readable date once, never the stored one again', async () => {
    const stored = { newsSeenAt: '2026-03-02T00:00:00Z' };
    const calls = fakeBridge({ mark_news_seen: stored });
    const store = new Store();
    store.news = [
      { id: 3, published_at: '' },
      { id: 2, published_at: '2026-03-02T00:00:00Z' },
      { id: 1, published_at: '2026-03-01T00:00:00Z' },
    ] as never;
    store.settings = { newsSeenAt: '2026-03-01T00:00:00Z' } as never;
    // Two calls before the reply: one write.
    await Promise.all([store.markNewsSeen(), store.markNewsSeen()]);
    expect(calls).toEqual(['mark_news_seen']);
    expect([...store.newsHighlight]).toEqual([2]);
    expect(store.settings).toEqual(stored);
    await store.markNewsSeen();
    expect(calls).toEqual(['mark_news_seen']);
  });

  it('asks nothing for the account without an API key', async () => {
    const calls = fakeBridge();
    const store = new Store();
    store.settings = { apiKey: '' } as never;
    await store.checkUser();
    expect(calls).toEqual([]);
    expect(store.user).toEqual({ state: 'error', error: { key: 'backend.error.noApiKey' } });
  });
});

describe('router', () => {
  it('splits the hash into path and parameters', () => {
    const r = parseHash('#/liveries?status=failed');
    expect(r.path).toBe('/liveries');
    expect(r.params.get('status')).toBe('failed');
    expect(parseHash('').path).toBe('/');
    expect(routeOf('/nowhere')).toBe('/');
  });
});
