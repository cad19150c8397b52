// The liveries page's logic: filtering, order and the filter menus. Search
// texts are made once per livery state (states are replaced, never changed, so
// a cache keyed by the state stays true), which keeps a keystroke at one pass
// over the list.
import { statusGroup } from './domain';
import type * as T from './types';

export const PAGE_SIZE = 60;
export type Tab = 'all' | 'pending' | 'synced' | 'skipped' | 'failed';
export const TABS: Tab[] = ['all', 'pending', 'synced', 'skipped', 'failed'];

export interface Filters {
  tab: Tab;
  collection: string; // "all" or a collection id as text
  car: string; // "all" or a car name
  game: string; // "all" or a game key
  sort: 'changed' | 'title';
  search: string;
}

export const NO_FILTERS: Omit<Filters, 'tab' | 'search'> = { collection: 'all', car: 'all', game: 'all', sort: 'changed' };

export function asTab(value: string | null): Tab {
  return (TABS as string[]).includes(value ?? '') ? (value as Tab) : 'all';
}

// The livery's car name: the service sends a car record (its title) or a name.
export function carName(item: T.LiveryState): string {
  const car = item.livery?.car;
  if (typeof car === 'string') return car;
  if (car && typeof car === 'object' && typeof (car as { title?: unknown }).title === 'string') {
    return (car as { title: string }).title;
  }
  return '';
}

const haystacks = new WeakMap<T.LiveryState, string>();

function haystack(item: T.LiveryState): string {
  let h = haystacks.get(item);
  if (h === undefined) {
    const l = item.livery;
    h = [l?.title, l?.folder_name, carName(item), l?.author?.name]
      .map((s) => (typeof s === 'string' ? s.toLowerCase() : ''))
      .join('\u0000');
    haystacks.set(item, h);
  }
  return h;
}

const collators = new Map<string, Intl.Collator>();
export function collator(locale: string): Intl.Collator {
  let c = collators.get(locale);
  if (!c) {
    c = new Intl.Collator(locale);
    collators.set(locale, c);
  }
  return c;
}

// The matching liveries in the order shown; `list` is in the store's order (most recent change first).
export function filterLiveries(list: T.LiveryState[], f: Filters, locale: string): T.LiveryState[] {
  const needle = f.search.trim().toLowerCase();
  const collection = f.collection === 'all' ? null : Number(f.collection);
  const kept = list.filter(
    (item) =>
      (f.tab === 'all' || statusGroup(item.status) === f.tab) &&
      (collection === null || (item.collections ?? []).includes(collection)) &&
      (f.car === 'all' || carName(item) === f.car) &&
      (f.game === 'all' || item.livery?.game === f.game) &&
      (!needle || haystack(item).includes(needle)),
  );
  if (f.sort === 'title') {
    const c = collator(locale);
    kept.sort((a, b) => c.compare(a.livery?.title ?? '', b.livery?.title ?? ''));
  }
  return kept;
}

// The filters other than their defaults: collection, car, game, and a sort other than "changed".
export function activeFilterCount(f: Omit<Filters, 'tab' | 'search'>): number {
  return (
    Number(f.collection !== 'all') + Number(f.car !== 'all') + Number(f.game !== 'all') + Number(f.sort !== 'changed')
  );
}

// The distinct non-empty car names, sorted.
export function carNames(list: T.LiveryState[], locale: string): string[] {
  const names = new Set<string>();
  for (const item of list) {
    const name = carName(item);
    if (name) names.add(name);
  }
  return [...names].sort(collator(locale).compare);
}

export function collectionLabel(c: T.Collection): string {
  const community = c.community && typeof c.community === 'object' ? (c.community as { title?: unknown }).title : null;
  return typeof community === 'string' && community ? `[${community}] ${c.title}` : c.title;
}

// The preview of a card: medium, else wide, else large ("" when none).
export function cardPreview(item: T.LiveryState): string {
  const p = item.livery?.preview;
  return p?.medium || p?.wide || p?.large || '';
}

// The drawer's preview: wide, else large.
export function drawerPreview(item: T.LiveryState): string {
  const p = item.livery?.preview;
  return p?.wide || p?.large || '';
}

// ACC liveries can have DDS files generated from a present decals.png or sponsors.png.
export function canGenerateDds(item: T.LiveryState, isPresent: (status: unknown) => boolean): boolean {
  return (
    item.livery?.game !== 'ac_evo' &&
    (item.livery_files ?? []).some((f) => (f.name === 'decals.png' || f.name === 'sponsors.png') && isPresent(f.status))
  );
}

// The titles of a livery's followed collections, joined by ", ".
export function collectionTitles(item: T.LiveryState, byId: Map<number, T.Collection>): string {
  return (item.collections ?? [])
    .map((id) => byId.get(id)?.title)
    .filter((t): t is string => !!t)
    .join(', ');
}
