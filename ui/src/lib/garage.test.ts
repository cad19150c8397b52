import { describe, expect, it } from 'vitest';
import {
  accColour,
  accMatches,
  accSwatches,
  currentTab,
  diagnosticsFileName,
  evoSwatches,
  factoryPaintName,
  garageTabs,
  isChangedCarFile,
  nationalityName,
  readableCarId,
  savedCarForId,
  savedCarPicture,
  sessionDate,
} from './garage';
import type * as T from './types';

describe('tabs', () => {
  it.each([
    [{ accEnabled: false, accCars: 0, acEvoFolderFound: false, savedCars: 0 }, ['acc']],
    [{ accEnabled: false, accCars: 2, acEvoFolderFound: false, savedCars: 0 }, ['acc']],
    [{ accEnabled: false, accCars: 0, acEvoFolderFound: true, savedCars: 0 }, ['ac_evo']],
    [{ accEnabled: true, accCars: 0, acEvoFolderFound: false, savedCars: 1 }, ['acc', 'ac_evo']],
  ])('%o gives %o', (input, tabs) => {
    expect(garageTabs(input)).toEqual(tabs);
  });

  it('keeps the chosen tab only while it is offered', () => {
    expect(currentTab(['acc', 'ac_evo'], 'ac_evo')).toBe('ac_evo');
    expect(currentTab(['acc'], 'ac_evo')).toBe('acc');
    expect(currentTab(['ac_evo'], null)).toBe('ac_evo');
  });
});

describe('ACC car files', () => {
  it('knows only the given colours; other ids have none', () => {
    expect([1, 36, 148, 237, 341, 359, 500, 546].map(accColour)).toEqual([
      '#030102', '#000080', '#00FF03', '#FD0002', '#FAFAFA', '#E8E8E8', '#E0620D', '#B29D72',
    ]);
    for (const id of [0, 2, 360, 511, 547, undefined]) expect(accColour(id)).toBeNull();
  });

  it('swatches keep the pair numbers and tell id, colour and finish', () => {
    const s = accSwatches({ skinColor1Id: 1, skinMaterialType1: 2, skinColor3Id: 7 }, 'en');
    expect(s).toEqual([
      { color: '#030102', title: 'Color 1: id 1 (#030102) · finish 2' },
      { color: null, title: 'Color 3: id 7' },
    ]);
    expect(accSwatches(null, 'en')).toEqual([]);
  });

  it('names nationalities in the locale, the four own entries from the catalogue', () => {
    expect(nationalityName(2, 'en')).toBe('Germany');
    expect(nationalityName(2, 'de')).toBe('Deutschland');
    expect(nationalityName(2, 'it')).toBe('Germania');
    expect(nationalityName(81, 'en')).toBe('Chinese Taipei');
    expect(nationalityName(74, 'en')).toBe('Taiwan');
    for (const none of [0, 85, -1, undefined, 1.5]) expect(nationalityName(none, 'en')).toBeNull();
  });

  it('search reaches class labels, numbers and the country name', () => {
    const car = (cupCategory: number, extra = {}): T.GarageCar => ({
      name: `c${cupCategory}.json`,
      content: { cupCategory, raceNumber: 42, nationality: 3, ...extra },
      error: null,
      livery_id: null,
      car: null,
      modified: null as unknown as number,
    });
    expect([0, 1, 2, 3].map((c) => accMatches(car(c), 'pro', 'en'))).toEqual([true, true, false, false]);
    expect(accMatches(car(2), '42', 'en')).toBe(true);
    expect(accMatches(car(2), 'frankreich', 'de')).toBe(true);
  });

  it('a changed file is one a livery of the same game lists as modified', () => {
    const item = (game: string, status: string) =>
      ({ livery: { game }, car_files: [{ name: 'a.json', status }] }) as unknown as T.LiveryState;
    expect(isChangedCarFile([item('acc', 'modified')], 'acc', 'a.json')).toBe(true);
    expect(isChangedCarFile([item('ac_evo', 'modified')], 'acc', 'a.json')).toBe(false);
    expect(isChangedCarFile([item('acc', 'unchanged')], 'acc', 'a.json')).toBe(false);
  });
});

describe('AC EVO saved cars', () => {
  it('reads car ids', () => {
    expect(readableCarId('ks_bmw_m4_gt3')).toBe('Bmw M4 Gt3');
    expect(readableCarId('__ferrari__296_')).toBe('Ferrari 296');
    expect(readableCarId(null)).toBe('');
  });

  it('layers: colour in hexadecimal, factory paint, finish, numbers in the locale', () => {
    expect(factoryPaintName('ks_carpaint_metallic_red')).toBe('metallic red');
    expect(factoryPaintName('x_paint_gloss')).toBe('gloss');
    expect(factoryPaintName('plain_name')).toBe('plain name');
    const [a, b] = evoSwatches(
      [{ color: [255, 10, 0], paint: 'ks_carpaint_deep_blue', finish: 'matte', metalness: 0.5, roughness: 1 }, { color: null }],
      'de',
    );
    expect(a.color).toBe('#FF0A00');
    expect(a.title).toContain('#FF0A00 · ');
    expect(a.title).toContain('deep blue');
    expect(a.title).toContain(' · matte · ');
    expect(a.title).toContain('0,5');
    expect(b).toEqual({ color: null, title: expect.stringMatching(/2/) });
  });

  it('pictures: livery preview, thumbnail, garage preview, car preview', () => {
    const car = (over: Partial<T.SavedCar>) =>
      ({ name: 'n.car', car_id: 'x', guid: 'g', livery_folder: 'f', thumbnail: false, preview: false, car: null, ...over }) as T.SavedCar;
    expect(savedCarPicture(car({ thumbnail: true }), 'http://l/p.png')).toEqual({ kind: 'url', url: 'http://l/p.png' });
    expect(savedCarPicture(car({ thumbnail: true, preview: true }), '')).toEqual({ kind: 'thumbnail', key: 'livery:f', folder: 'f' });
    expect(savedCarPicture(car({ thumbnail: true, livery_folder: null, preview: true }), '')).toEqual({ kind: 'preview', key: 'car:n.car', name: 'n.car' });
    expect(savedCarPicture(car({ car: { preview: { medium: 'm.png' } } }), '')).toEqual({ kind: 'url', url: 'm.png' });
    expect(savedCarPicture(car({}), '')).toEqual({ kind: 'none' });
  });
});

describe('diagnostics', () => {
  it('reads log names as local dates', () => {
    const expected = new Intl.DateTimeFormat('de', { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(2025, 0, 31, 18, 4));
    expect(sessionDate('log-250131-1804.txt', 'de')).toBe(expected);
    expect(sessionDate('game.txt', 'de')).toBe('game.txt');
    expect(sessionDate('log-2501-1804.txt', 'de')).toBe('log-2501-1804.txt');
  });

  it('finds the saved car of an id by game id first, then GUID', () => {
    const cars = [
      { name: 'a', guid: 'x', ids: { game_id: 'y' } },
      { name: 'b', guid: 'y', ids: { game_id: null } },
    ] as unknown as T.SavedCar[];
    expect(savedCarForId(cars, 'y')?.name).toBe('a');
    expect(savedCarForId(cars, 'x')?.name).toBe('a');
    expect(savedCarForId(cars, 'z')).toBeNull();
  });

  it('proposes a name with the UTC time as twelve digits', () => {
    expect(diagnosticsFileName(new Date(Date.UTC(2025, 0, 5, 7, 9, 59)))).toBe('ac-evo-diagnostics-202501050709.zip');
  });
});
