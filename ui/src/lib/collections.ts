// What the collections page shows of each followed collection.
import type * as T from './types';

// Livery counts per collection: a livery of several collections counts in each.
export function liveryCounts(items: Iterable<T.LiveryState>): Map<number, number> {
  const counts = new Map<number, number>();
  for (const item of items) {
    for (const id of new Set(item.collections ?? [])) counts.set(id, (counts.get(id) ?? 0) + 1);
  }
  return counts;
}

export function autoFollowOn(user: T.CurrentUser): boolean {
  return user.autoFollowCollections === 'auto-follow-community';
}

interface Named {
  name?: unknown;
  title?: unknown;
}
function textOf(value: unknown, member: keyof Named): string {
  if (value && typeof value === 'object') {
    const v = (value as Named)[member];
    if (typeof v === 'string') return v;
  }
  return '';
}

export const communityTitle = (c: T.Collection) => textOf(c.community, 'title');
export const authorName = (c: T.Collection) => textOf(c.author, 'name');

export function previewOf(c: T.Collection): string {
  const p = c.preview as { wide?: unknown; medium?: unknown } | null;
  if (p && typeof p === 'object') {
    if (typeof p.wide === 'string' && p.wide) return p.wide;
    if (typeof p.medium === 'string' && p.medium) return p.medium;
  }
  return '';
}
