import { describe, expect, it } from 'vitest';
import {
  activeFilterCount,
  asTab,
  canGenerateDds,
  carName,
  carNames,
  cardPreview,
  collectionLabel,
  collectionTitles,
  filterLiveries,
  type Filters,
} from './liveries';
import { isPresentFile } from './domain';
import type * as T from './types';

function item(id: number, over: Partial<T.LiveryState['livery']> = {}, state: Partial<T.LiveryState> = {}): T.LiveryState {
  return {
    id,
    status: 'New',
    collections: [],
    livery_files: [],
    car_files: [],
    dds_files: [],
    livery: { title: `L${id}`, folder_name: `f${id}`, car: 'Car', game: 'acc', author: { name: 'ann', url: '' }, changed: id, ...over },
    ...state,
  } as T.LiveryState;
}

const base: Filters = { tab: 'all', collection: 'all', car: 'all', game: 'all', sort: 'changed', search: '' };
const ids = (l: T.LiveryState[]) => l.map((i) => i.id);

describe('filtering', () => {
  const list = [
    item(1, { title: 'Red Bull', car: { title: 'Ferrari 296' } as unknown }, { status: 'Failed', collections: [3] }),
    item(2, { title: 'Ölwechsel', author: { name: 'Zoe', url: '' } }, { status: 'Created', collections: [3, 4] }),
    item(3, { title: 'apex', folder_name: 'blue_apex', game: 'ac_evo', car: null }, { status: 'Skipped', collections: [4] }),
    item(4, { title: 'Zebra' }, { status: 'UpdatePending' }),
  ];

  it.each([
    [{ tab: 'failed' }, [1]],
    [{ tab: 'synced' }, [2]],
    [{ tab: 'pending' }, [4]],
    [{ collection: '4' }, [2, 3]],
    [{ collection: '3', tab: 'synced' }, [2]],
    [{ car: 'Ferrari 296' }, [1]],
    [{ game: 'ac_evo' }, [3]],
    [{ search: '  RED ' }, [1]],
    [{ search: 'blue_' }, [3]],
    [{ search: 'ferrari' }, [1]],
    [{ search: 'zoe' }, [2]],
    [{ search: 'bull f1' }, []],
  ] as const)('%j', (f, expected) => {
    expect(ids(filterLiveries(list, { ...base, ...f } as Filters, 'en'))).toEqual(expected);
  });

  it('keeps the store order for "changed" and collates titles for "title"', () => {
    expect(ids(filterLiveries(list, base, 'en'))).toEqual([1, 2, 3, 4]);
    // Locale collation: "apex" before "Ölwechsel" before "Red Bull" before "Zebra" in German.
    expect(ids(filterLiveries(list, { ...base, sort: 'title' }, 'de'))).toEqual([3, 2, 1, 4]);
  });

  it('reads the car from a record or a name, and lists the distinct names sorted', () => {
    expect(list.map(carName)).toEqual(['Ferrari 296', 'Car', '', 'Car']);
    expect(carNames([...list, item(9, { car: 'Audi R8' })], 'en')).toEqual(['Audi R8', 'Car', 'Ferrari 296']);
  });

  it('a changed state is searched by its new texts', () => {
    const first = filterLiveries(list, { ...base, search: 'renamed' }, 'en');
    expect(first).toEqual([]);
    const changed = [...list.slice(0, 3), item(4, { title: 'Renamed' })];
    expect(ids(filterLiveries(changed, { ...base, search: 'renamed' }, 'en'))).toEqual([4]);
  });
});

describe('menus and badges', () => {
  it('counts the filters other than their defaults', () => {
    expect(activeFilterCount({ collection: 'all', car: 'all', game: 'all', sort: 'changed' })).toBe(0);
    expect(activeFilterCount({ collection: '3', car: 'X', game: 'acc', sort: 'title' })).toBe(4);
    expect(activeFilterCount({ collection: 'all', car: 'all', game: 'all', sort: 'title' })).toBe(1);
  });

  it('names a collection with its community in brackets', () => {
    expect(collectionLabel({ title: 'Cup', community: { title: 'Club' } } as T.Collection)).toBe('[Club] Cup');
    expect(collectionLabel({ title: 'Cup', community: null } as T.Collection)).toBe('Cup');
    expect(collectionLabel({ title: 'Cup', community: { title: '' } } as T.Collection)).toBe('Cup');
  });

  it('joins the titles of the followed collections', () => {
    const byId = new Map([3, 4].map((id) => [id, { id, title: `C${id}` } as T.Collection]));
    expect(collectionTitles(item(1, {}, { collections: [4, 9, 3] }), byId)).toBe('C4, C3');
  });

  it.each([
    ['failed', 'failed'],
    [null, 'all'],
    ['other', 'all'],
    ['bogus', 'all'],
  ])('tab of %j is %s', (v, t) => expect(asTab(v)).toBe(t));
});

describe('cards and the drawer', () => {
  it.each([
    [{ medium: 'm', wide: 'w', large: 'l' }, 'm'],
    [{ wide: 'w', large: 'l' }, 'w'],
    [{ large: 'l' }, 'l'],
    [null, ''],
  ])('preview of %j is %j', (preview, expected) => {
    expect(cardPreview(item(1, { preview }))).toBe(expected);
  });

  const file = (name: string, status: string) => ({ name, status }) as T.FileState;
  it.each([
    ['acc with a present decals.png', 'acc', [file('decals.png', 'unchanged')], true],
    ['acc with a present sponsors.png', 'acc', [file('sponsors.png', 'created')], true],
    ['acc with a decals.png still to download', 'acc', [file('decals.png', 'new')], false],
    ['acc with other files only', 'acc', [file('livery.png', 'unchanged')], false],
    ['AC EVO never', 'ac_evo', [file('decals.png', 'unchanged')], false],
  ] as const)('DDS can be generated: %s', (_n, game, files, expected) => {
    expect(canGenerateDds(item(1, { game }, { livery_files: [...files] }), isPresentFile)).toBe(expected);
  });
});
