// The sync engine as the page sees it: the run's process record, its log, the
// livery states with their counts per status group, and the followed
// collections. Item and log events are batched over 100 ms, so a burst of
// events costs one change each 100 ms, never one per event. Every member is
// replaced as a whole and kept raw: no proxy over thousands of records.
import { statusGroup } from '../domain';
import type * as T from '../types';

export const LOG_LIMIT = 5000;
const BATCH_MS = 100;

export type Counts = {
  all: number;
  pending: number;
  synced: number;
  skipped: number;
  failed: number;
  other: number;
};

export function countGroups(items: Iterable<T.LiveryState>): Counts {
  const c: Counts = { all: 0, pending: 0, synced: 0, skipped: 0, failed: 0, other: 0 };
  for (const item of items) {
    c.all++;
    c[statusGroup(item.status)]++;
  }
  return c;
}

// Most recently changed first, ties by the higher id.
export function byChange(a: T.LiveryState, b: T.LiveryState): number {
  return (b.livery?.changed ?? 0) - (a.livery?.changed ?? 0) || b.id - a.id;
}

export class SyncState {
  process = $state.raw<T.SyncProcess | null>(null);
  syncLog = $state.raw<T.LogEntry[]>([]);
  collections = $state.raw<T.Collection[]>([]);
  collectionGames = $derived(new Set(this.collections.map((c) => c.game)));
  showGames = $derived(
    this.collectionGames.size > 1 || [...this.collectionGames].some((g) => g !== 'acc'),
  );
  items = $state.raw<Map<number, T.LiveryState>>(new Map());
  itemList = $derived([...this.items.values()].sort(byChange));
  counts = $derived(countGroups(this.items.values()));
  running = $derived(this.process?.running ?? false);

  #pending = new Map<number, T.LiveryState>();
  #pendingLog: T.LogEntry[] = [];
  #flushScheduled = false;
  #logFlushScheduled = false;

  load(reply: T.SyncStateReply) {
    this.process = reply.process;
    this.syncLog = reply.log.slice(-LOG_LIMIT);
    this.collections = reply.collections;
    this.items = new Map(reply.items.map((i) => [i.id, i]));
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
    }, BATCH_MS);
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
    }, BATCH_MS);
  }

  // Takes a new process record; gives whether it ends a run that was active.
  // A run that starts empties the log.
  setProcess(process: T.SyncProcess): { ended: boolean } {
    const wasRunning = this.process?.running ?? false;
    if (process.running && !wasRunning) {
      this.syncLog = [];
      this.#pendingLog = [];
    }
    this.process = process;
    return { ended: wasRunning && !process.running };
  }
}
