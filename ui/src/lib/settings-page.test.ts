import { describe, expect, it } from 'vitest';
import {
  customStart,
  entryLabel,
  folderDefaults,
  groupEntries,
  joinPath,
  keptPlaces,
  logLevelOptions,
  profileOptions,
  toggleLevel,
  type BackupEntry,
} from './settings-page';
import type { AcEvoCheck, CheckState } from './types';

const noCheck: CheckState<AcEvoCheck> = { state: 'loading' };
const evoCheck = (profile: string | null, profiles: string[]): CheckState<AcEvoCheck> => ({
  state: 'ok',
  data: {
    enabled: true,
    active: true,
    folder: '',
    folder_exists: true,
    source: 'setting',
    livery_folder: '',
    profiles,
    profile,
    saved_cars_folder: null,
  },
});

describe('folder defaults', () => {
  it.each([
    ['C:\\Games\\ACC\\', 'C:\\Games\\ACC\\Customs\\Liveries'],
    ['/home/u/acc', '/home/u/acc/Customs/Liveries'],
    ['/home/u/acc//', '/home/u/acc/Customs/Liveries'],
    ['D:\\mixed/path', 'D:\\mixed/path\\Customs\\Liveries'],
    ['relative', 'relative\\Customs\\Liveries'],
  ])('joins %s by its own separator', (base, expected) => {
    expect(joinPath(base, 'Customs', 'Liveries')).toBe(expected);
  });

  it('has no default without a base', () => {
    expect(joinPath('', 'x')).toBeNull();
    const d = folderDefaults({ accDocumentsFolder: '', acEvoFolder: '', acEvoProfile: '' }, null, noCheck);
    expect(d.liveryFolder).toBeNull();
    expect(d.backupFolder).toBeNull();
  });

  it('follows the form, then the detected folders, then the found profile or a placeholder', () => {
    const detected = { documents: '/docs/ACC', liveries: '', ac_evo: 'C:\\Users\\u\\Saved Games\\ACE', backups: '/b' };
    const empty = { accDocumentsFolder: '', acEvoFolder: '', acEvoProfile: '' };
    let d = folderDefaults(empty, detected, noCheck);
    expect(d.accDocumentsFolder).toBe('/docs/ACC');
    expect(d.accCarsFolder).toBe('/docs/ACC/Customs/Cars');
    expect(d.acEvoLiveryFolder).toBe('C:\\Users\\u\\Saved Games\\ACE\\ExternalLiveries');
    expect(d.acEvoSavedCarsFolder).toBe(
      'C:\\Users\\u\\Saved Games\\ACE\\ProfileData\\<profile>\\OpenData\\SavedCars',
    );
    expect(d.backupFolder).toBe('/b');
    d = folderDefaults(empty, detected, evoCheck('P1', ['P1']));
    expect(d.acEvoSavedCarsFolder).toContain('\\ProfileData\\P1\\');
    d = folderDefaults({ accDocumentsFolder: 'C:\\ACC', acEvoFolder: '/evo', acEvoProfile: 'Mine' }, detected, evoCheck('P1', []));
    expect(d.liveryFolder).toBe('C:\\ACC\\Customs\\Liveries');
    expect(d.acEvoSavedCarsFolder).toBe('/evo/ProfileData/Mine/OpenData/SavedCars');
  });
});

describe('menus', () => {
  it('lists the found profile after the recent entry and an unlisted one as not found', () => {
    expect(profileOptions('', evoCheck('P1', ['P1', 'P2']))).toEqual([
      { value: '', key: 'settings.evo.recentProfile', suffix: ' (P1)' },
      { value: 'P1', key: '', suffix: 'P1' },
      { value: 'P2', key: '', suffix: 'P2' },
    ]);
    const opts = profileOptions('Gone', evoCheck('P1', ['P1']));
    expect(opts[0]).toEqual({ value: '', key: 'settings.evo.recentProfile' });
    expect(opts.at(-1)).toEqual({ value: 'Gone', key: 'settings.evo.profileNotFound', params: { profile: 'Gone' } });
  });

  it('adds a custom log level entry for a stored level outside the menu', () => {
    expect(logLevelOptions('debug').map((o) => o.value)).toEqual(['', 'info', 'debug']);
    expect(logLevelOptions('trace').at(-1)).toEqual({
      value: 'trace',
      key: 'settings.logLevel.custom',
      params: { level: 'trace' },
    });
  });

  it('starts custom DDS levels from texCap and keeps the last ticked level', () => {
    expect(customStart(0)).toBe('0');
    expect(customStart(2)).toBe('2');
    expect(customStart(null)).toBe('1');
    expect(customStart(7)).toBe('1');
    expect(toggleLevel('1', 2, true)).toBe('1,2');
    expect(toggleLevel('0,2', 0, false)).toBe('2');
    expect(toggleLevel('1', 1, false)).toBe('1');
  });
});

describe('backup runs', () => {
  const entry = (over: Partial<BackupEntry>): BackupEntry => ({
    index: 0,
    path: '',
    dir: false,
    action: 'replaced',
    kept: 'folder',
    area: 'acc/liveries',
    livery: null,
    restored: null,
    available: true,
    exists: true,
    ...over,
  });

  it('groups by livery folder, else by area, in order of first appearance', () => {
    const red = { folder: '/acc/Liveries/red', title: 'Red' };
    const entries = [
      entry({ index: 0, path: '/acc/Liveries/red/decals.png', livery: red }),
      entry({ index: 1, path: '/acc/Cars/red.json', area: 'acc/cars' }),
      entry({ index: 2, path: '/acc/Liveries/red/sub/a.txt', livery: red }),
      entry({ index: 3, path: 'C:\\x\\blue', dir: true, livery: { folder: 'C:\\x\\blue', title: '' }, kept: 'trash' }),
      entry({ index: 4, path: '/odd/thing', area: 'mystery' }),
    ];
    const groups = groupEntries(entries);
    expect(groups.map((g) => g.title)).toEqual([
      { text: 'Red' },
      { key: 'backups.area.accCars' },
      { text: 'blue' },
      { text: 'mystery' },
    ]);
    expect(groups[0].entries.map(entryLabel)).toEqual(['decals.png', 'sub/a.txt']);
    expect(entryLabel(entries[1])).toBe('red.json');
    expect(entryLabel(entries[3])).toBe('blue/');
    expect(keptPlaces(entries)).toEqual(['backups.keptFolder', 'backups.keptTrash']);
  });
});
