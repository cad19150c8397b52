// The plain rules of the settings page and its two boxes: folder defaults,
// the menus, the DDS file choice, and the grouping of a backup run's entries.
import { effectiveDdsLevels, formatDdsVariants, parseDdsVariants } from './i18n/render';
import type { AcEvoCheck, AccCheck, CheckState, DefaultFolders, Settings } from './types';

// A path joined from a base and parts: with "\" when the base holds a "\" or no
// "/", else with "/"; trailing separators of the base are dropped first. No base,
// no path.
export function joinPath(base: string | null | undefined, ...parts: string[]): string | null {
  if (!base) return null;
  const separator = base.includes('\\') || !base.includes('/') ? '\\' : '/';
  const trimmed = base.replace(/[\\/]+$/, '');
  return [trimmed, ...parts].join(separator);
}

export type FolderKey =
  | 'accDocumentsFolder'
  | 'liveryFolder'
  | 'accCarsFolder'
  | 'acEvoFolder'
  | 'acEvoLiveryFolder'
  | 'acEvoSavedCarsFolder'
  | 'backupFolder';

export const ACC_FOLDERS: FolderKey[] = ['accDocumentsFolder', 'liveryFolder', 'accCarsFolder'];
export const AC_EVO_FOLDERS: FolderKey[] = ['acEvoFolder', 'acEvoLiveryFolder', 'acEvoSavedCarsFolder'];

// The profile the AC EVO check found, when it answered.
export function foundProfile(acEvo: CheckState<AcEvoCheck>): string | null {
  return acEvo.state === 'ok' && acEvo.data.profile ? acEvo.data.profile : null;
}

// The default of every folder field, following the form as it is edited.
export function folderDefaults(
  form: Pick<Settings, 'accDocumentsFolder' | 'acEvoFolder' | 'acEvoProfile'>,
  defaults: DefaultFolders | null,
  acEvo: CheckState<AcEvoCheck>,
): Record<FolderKey, string | null> {
  const documents = defaults?.documents || null;
  const acEvoFolder = defaults?.ac_evo || null;
  const documentsBase = form.accDocumentsFolder || documents;
  const acEvoBase = form.acEvoFolder || acEvoFolder;
  const profile = form.acEvoProfile || foundProfile(acEvo) || '<profile>';
  return {
    accDocumentsFolder: documents,
    liveryFolder: joinPath(documentsBase, 'Customs', 'Liveries'),
    accCarsFolder: joinPath(documentsBase, 'Customs', 'Cars'),
    acEvoFolder,
    acEvoLiveryFolder: joinPath(acEvoBase, 'ExternalLiveries'),
    acEvoSavedCarsFolder: joinPath(acEvoBase, 'ProfileData', profile, 'OpenData', 'SavedCars'),
    backupFolder: defaults?.backups || null,
  };
}

export interface MenuOption {
  value: string;
  key: string; // catalogue key of the label
  params?: Record<string, unknown>;
  suffix?: string; // shown after the label, e.g. " (Profile 1)"
}

// The profile menu: the most recently used one, the listed ones, and the form's
// profile when the check does not list it.
export function profileOptions(formProfile: string, acEvo: CheckState<AcEvoCheck>): MenuOption[] {
  const found = foundProfile(acEvo);
  const listed = acEvo.state === 'ok' ? acEvo.data.profiles : [];
  const options: MenuOption[] = [
    {
      value: '',
      key: 'settings.evo.recentProfile',
      ...(!formProfile && found ? { suffix: ` (${found})` } : {}),
    },
    ...listed.map((p) => ({ value: p, key: '', suffix: p })),
  ];
  if (formProfile && !listed.includes(formProfile)) {
    options.push({ value: formProfile, key: 'settings.evo.profileNotFound', params: { profile: formProfile } });
  }
  return options;
}

// The log level menu; a stored level outside it gets an entry of its own.
export function logLevelOptions(storedLevel: string): MenuOption[] {
  const options: MenuOption[] = [
    { value: '', key: 'settings.logLevel.off' },
    { value: 'info', key: 'settings.logLevel.info' },
    { value: 'debug', key: 'settings.logLevel.debug' },
  ];
  if (storedLevel && !options.some((o) => o.value === storedLevel)) {
    options.push({ value: storedLevel, key: 'settings.logLevel.custom', params: { level: storedLevel } });
  }
  return options;
}

// ACC's texCap, when the ACC check answered with readable menu settings.
export function texCapOf(acc: CheckState<AccCheck>): number | null {
  if (acc.state !== 'ok') return null;
  const t = acc.data.menu_settings?.texCap;
  return typeof t === 'number' ? t : null;
}

export function ddsMode(ddsVariants: string): 'auto' | 'custom' {
  return parseDdsVariants(ddsVariants) ? 'custom' : 'auto';
}

// The level the automatic choice generates for a texCap.
export function effectiveAutoLevel(texCap: number | null): number {
  return effectiveDdsLevels('auto', texCap)[0];
}

// Switching to custom starts from the level in use (else level 1).
export function customStart(texCap: number | null): string {
  return formatDdsVariants(effectiveDdsLevels('auto', texCap));
}

// Ticks or unticks a level; the last ticked level stays.
export function toggleLevel(ddsVariants: string, level: number, on: boolean): string {
  const levels = parseDdsVariants(ddsVariants) ?? [];
  const next = on ? [...levels, level] : levels.filter((l) => l !== level);
  return next.length ? formatDdsVariants(next) : formatDdsVariants(levels);
}

// ---- backup runs ----

export interface BackupEntry {
  index: number;
  path: string;
  dir: boolean;
  action: string;
  kept: string;
  area: string;
  livery: { folder: string; title: string } | null;
  restored: number | null;
  available: boolean;
  exists: boolean;
}

export interface EntryGroup {
  id: string;
  title: { text: string } | { key: string };
  entries: BackupEntry[];
}

export function lastPart(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p !== '');
  return pieces.length ? pieces[pieces.length - 1] : path;
}

const AREA_KEYS: Record<string, string> = {
  'acc/liveries': 'backups.area.accLiveries',
  'acc/cars': 'backups.area.accCars',
  'ac-evo/liveries': 'backups.area.acEvoLiveries',
  'ac-evo/saved-cars': 'backups.area.acEvoSavedCars',
  other: 'backups.area.otherFiles',
};

// Entries by their livery's folder, else by their area, in order of first appearance.
export function groupEntries(entries: BackupEntry[]): EntryGroup[] {
  const groups = new Map<string, EntryGroup>();
  for (const e of entries) {
    const id = e.livery ? `livery:${e.livery.folder}` : `area:${e.area}`;
    let group = groups.get(id);
    if (!group) {
      const title = e.livery
        ? { text: e.livery.title || lastPart(e.livery.folder) }
        : AREA_KEYS[e.area]
          ? { key: AREA_KEYS[e.area] }
          : { text: e.area };
      group = { id, title, entries: [] };
      groups.set(id, group);
    }
    group.entries.push(e);
  }
  return [...groups.values()];
}

// The path below its livery folder when it lies there, else its last part; "/" after a folder.
export function entryLabel(e: BackupEntry): string {
  let label = lastPart(e.path);
  const folder = e.livery?.folder.replace(/[\\/]+$/, '');
  if (folder && e.path.length > folder.length + 1 && e.path.startsWith(folder)) {
    const sep = e.path[folder.length];
    if (sep === '/' || sep === '\\') label = e.path.slice(folder.length + 1);
  }
  return e.dir ? `${label}/` : label;
}

export function isSelectable(e: BackupEntry): boolean {
  return e.available && !e.restored;
}

// Where a run kept its files, as catalogue keys in order of first appearance.
export function keptPlaces(entries: BackupEntry[]): string[] {
  const keys: string[] = [];
  for (const e of entries) {
    const key = e.kept === 'trash' ? 'backups.keptTrash' : 'backups.keptFolder';
    if (!keys.includes(key)) keys.push(key);
  }
  return keys;
}
