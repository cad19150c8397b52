// The client's domain tables, apart from how they read: livery, file and DDS
// statuses with their catalogue keys and tones, the status groups, present
// files, locks, safekeep modes and DDS levels. The text renderer turns the keys
// into words; everything here is plain data and pure functions.

export type Tone = 'neutral' | 'brand' | 'accent' | 'success' | 'warning' | 'danger' | 'info';
export interface StatusInfo {
  label: string;
  tone: Tone;
  description?: string;
}

const LIVERY_STATUS: Record<string, [string, Tone]> = {
  Unknown: ['unknown', 'neutral'],
  Unchanged: ['unchanged', 'success'],
  New: ['new', 'brand'],
  UpdatePending: ['updatePending', 'info'],
  Skipped: ['skipped', 'warning'],
  Failed: ['failed', 'danger'],
  Syncing: ['syncing', 'brand'],
  Created: ['created', 'success'],
  Updated: ['updated', 'success'],
};

// Label key, tone and description key of a livery status (unknown ones as Unknown).
export function liveryStatus(status: unknown): StatusInfo {
  const [name, tone] = LIVERY_STATUS[String(status)] ?? LIVERY_STATUS.Unknown;
  return {
    label: `status.livery.${name}`,
    tone,
    description: `status.livery.${name}Description`,
  };
}

const FILE_STATUS: Record<string, [string, Tone]> = {
  new: ['new', 'brand'],
  unchanged: ['unchanged', 'success'],
  update_pending: ['updatePending', 'info'],
  removal_pending: ['removalPending', 'warning'],
  empty: ['empty', 'neutral'],
  local: ['local', 'success'],
  modified: ['modified', 'warning'],
  failed: ['failed', 'danger'],
  created: ['created', 'success'],
  updated: ['updated', 'success'],
  removed: ['removed', 'neutral'],
  creating: ['creating', 'brand'],
  updating: ['updating', 'brand'],
  removing: ['removing', 'brand'],
};

export function fileStatus(status: unknown): StatusInfo {
  const [name, tone] = FILE_STATUS[String(status)] ?? ['empty', 'neutral'];
  return { label: `status.file.${name}`, tone };
}

const DDS_STATUS: Record<string, [string, Tone]> = {
  pending: ['pending', 'info'],
  up_to_date: ['upToDate', 'success'],
  generating: ['generating', 'brand'],
  generated: ['generated', 'success'],
  failed: ['failed', 'danger'],
};

export function ddsStatus(status: unknown): StatusInfo {
  const [name, tone] = DDS_STATUS[String(status)] ?? ['pending', 'info'];
  return { label: `status.dds.${name}`, tone };
}

export type StatusGroup = 'pending' | 'synced' | 'skipped' | 'failed' | 'other';

export function statusGroup(status: unknown): StatusGroup {
  switch (status) {
    case 'New':
    case 'UpdatePending':
      return 'pending';
    case 'Unchanged':
    case 'Created':
    case 'Updated':
      return 'synced';
    case 'Skipped':
      return 'skipped';
    case 'Failed':
      return 'failed';
    default:
      return 'other';
  }
}

export const STATUS_TABS: { group: 'all' | Exclude<StatusGroup, 'other'>; label: string }[] = [
  { group: 'all', label: 'status.group.all' },
  { group: 'pending', label: 'status.group.pending' },
  { group: 'synced', label: 'status.group.synced' },
  { group: 'skipped', label: 'status.group.skipped' },
  { group: 'failed', label: 'status.group.failed' },
];

export function isPresentFile(status: unknown): boolean {
  return (
    status === 'unchanged' || status === 'created' || status === 'updated' || status === 'update_pending'
  );
}

interface LiveryLike {
  car_files?: unknown[];
  livery?: { car_files?: unknown[] } | null;
  lock_source?: string | null;
  foreign?: boolean;
}

export function providesCarFiles(state: LiveryLike): boolean {
  return (state.car_files?.length ?? 0) > 0 || (state.livery?.car_files?.length ?? 0) > 0;
}

// The catalogue key that explains a livery's lock, or '' when there is none.
export function lockText(state: LiveryLike): string {
  switch (state.lock_source) {
    case 'lock_file':
      return 'status.lock.lockFile';
    case 'settings':
      return 'status.lock.settings';
    case 'foreign':
      return 'status.lock.foreign';
    default:
      return state.foreign ? 'status.lock.foreignUnlocked' : '';
  }
}

export const SAFEKEEP_MODES = [
  { mode: 'trash', label: 'backup.mode.trash', description: 'backup.mode.trashDescription' },
  { mode: 'folder', label: 'backup.mode.folder', description: 'backup.mode.folderDescription' },
  { mode: 'none', label: 'backup.mode.none', description: 'backup.mode.noneDescription' },
] as const;

export function removedToText(fileBackup: unknown): string {
  if (fileBackup === 'none') return 'backup.removedTo.none';
  if (fileBackup === 'folder') return 'backup.removedTo.folder';
  return 'backup.removedTo.trash';
}

export const DDS_LEVELS = [
  { level: 0, size: 'dds.size.full', texCap: 0 },
  { level: 1, size: 'dds.size.half', texCap: 1 },
  { level: 2, size: 'dds.size.quarter', texCap: 2 },
] as const;

// null means automatic (the game's texture setting decides).
export function parseDdsVariants(text: string | null | undefined): number[] | null {
  const trimmed = (text ?? '').trim();
  if (trimmed === '' || trimmed.toLowerCase() === 'auto') return null;
  const levels = new Set<number>();
  for (const piece of trimmed.split(',')) {
    let p = piece.trim();
    if (p.startsWith('_')) p = p.slice(1);
    if (p === '') continue;
    const n = Number(p);
    if (n === 0 || n === 1 || n === 2) levels.add(n);
  }
  const list = [...levels].sort((a, b) => a - b);
  return list.length ? list : null;
}

export function formatDdsVariants(levels: number[]): string {
  return [...new Set(levels)].sort((a, b) => a - b).join(',');
}

export function effectiveDdsLevels(text: string | null | undefined, texCap: unknown): number[] {
  const parsed = parseDdsVariants(text);
  if (parsed) return parsed;
  return texCap === 0 || texCap === 1 || texCap === 2 ? [texCap] : [1];
}

export function ddsFileList(levels: number[]): string {
  return levels.map((l) => `_${l}.dds`).join(', ');
}

// The size words of a level as a message, so it reads in whatever language
// renders it: a listed level by its size, any other as "level n".
export function ddsSizeMessage(level: number): { key: string; params?: Record<string, unknown> } {
  const known = DDS_LEVELS.find((l) => l.level === level);
  return known ? { key: known.size } : { key: 'dds.size.level', params: { level } };
}
