// Text rendering: lookup with English fallback, plurals, placeholders, nested
// messages, times, and the value-to-text tables of back-end states. Every
// function takes the locale explicitly; the reactive `i18n` object binds it.
import { flatCatalogue, isLanguageId } from './catalogue';

export type Params = Record<string, unknown>;
export interface MessageObject {
  key: string;
  params?: Params;
}
export type MessageValue = string | MessageObject | null | undefined;

export function isMessage(value: unknown): value is MessageObject {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as Record<string, unknown>).key === 'string'
  );
}

export function hasMessageKey(value: unknown, key: string): boolean {
  return isMessage(value) && value.key === key;
}

const pluralRules = new Map<string, Intl.PluralRules>();
const numberFormats = new Map<string, Intl.NumberFormat>();

function pluralRule(locale: string): Intl.PluralRules {
  let rule = pluralRules.get(locale);
  if (!rule) {
    rule = new Intl.PluralRules(locale);
    pluralRules.set(locale, rule);
  }
  return rule;
}

function numberFormat(locale: string): Intl.NumberFormat {
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale, { maximumFractionDigits: 3 });
    numberFormats.set(locale, format);
  }
  return format;
}

// One parameter value as text.
export function param(value: unknown, locale: string): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number') return numberFormat(locale).format(value);
  if (typeof value === 'string') return value;
  if (isMessage(value)) return format(value.key, value.params, locale);
  return String(value);
}

function missingKey(key: string, params: Params | undefined, locale: string): string {
  const entries = params ? Object.entries(params) : [];
  if (entries.length === 0) return key;
  return `${key} (${entries.map(([name, value]) => `${name}=${param(value, locale)}`).join(', ')})`;
}

// The unfilled text for a key, the plural form already chosen.
export function template(key: string, params: Params | undefined, locale: string): string {
  const leaf = flatCatalogue(locale)?.get(key) ?? flatCatalogue('en')?.get(key);
  if (leaf === undefined) return missingKey(key, params, locale);
  if (typeof leaf === 'string') return leaf;
  const count = Number(params?.count ?? 0);
  const category = pluralRule(isLanguageId(locale) ? locale : 'en').select(
    Number.isNaN(count) ? 0 : count,
  );
  return leaf[category] ?? leaf.other;
}

// Placeholders replaced in one pass; a missing value leaves "{name}" as written.
export function fill(text: string, params: Params | undefined, locale: string): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = params?.[name];
    return value === null || value === undefined ? whole : param(value, locale);
  });
}

export function format(key: string, params: Params | undefined, locale: string): string {
  return fill(template(key, params, locale), params, locale);
}

export function messageText(value: unknown, locale: string): string {
  if (value === null || value === undefined || value === '') return '';
  if (typeof value === 'string') return value;
  if (isMessage(value)) return format(value.key, value.params, locale);
  return String(value);
}

// Rich text: plain segments and tagged pieces (<tag>…</tag>, not nested).
export type RichSegment = { tag: null; text: string } | { tag: string; text: string };

export function richSegments(text: string): RichSegment[] {
  const out: RichSegment[] = [];
  const re = /<(\w+)>([\s\S]*?)<\/\1>/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push({ tag: null, text: text.slice(last, m.index) });
    out.push({ tag: m[1], text: m[2] });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ tag: null, text: text.slice(last) });
  return out;
}

const STEPS: [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 31_536_000],
  ['month', 2_592_000],
  ['week', 604_800],
  ['day', 86_400],
  ['hour', 3_600],
  ['minute', 60],
];

const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

export function relativeTime(
  unixSeconds: number | null | undefined,
  locale: string,
  nowMs: number = Date.now(),
): string {
  if (!unixSeconds) return format('time.never', undefined, locale);
  const d = unixSeconds - nowMs / 1000;
  for (const [unit, size] of STEPS) {
    if (size <= Math.abs(d)) {
      let rtf = relativeFormats.get(locale);
      if (!rtf) {
        rtf = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
        relativeFormats.set(locale, rtf);
      }
      // Halves round towards the future.
      return rtf.format(Math.floor(d / size + 0.5), unit);
    }
  }
  return format('time.justNow', undefined, locale);
}

export function absoluteTime(unixSeconds: number | null | undefined, locale: string): string {
  if (!unixSeconds) return '';
  return new Date(unixSeconds * 1000).toLocaleString(locale);
}

export function formatDate(
  ms: number,
  locale: string,
  styles: Intl.DateTimeFormatOptions = { dateStyle: 'medium' },
): string {
  return new Intl.DateTimeFormat(locale, styles).format(new Date(ms));
}

// HTML descriptions as plain text; parsing runs no script and loads nothing.
export function htmlToText(html: string): string {
  const marked = html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|h[1-6])\s*>/gi, (tag) => `${tag}\n`);
  const doc = new DOMParser().parseFromString(marked, 'text/html');
  const text = doc.body?.textContent ?? '';
  return text
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function gameLabel(game: unknown, locale: string): string {
  if (game === 'acc') return 'ACC';
  if (game === 'ac_evo') return 'AC EVO';
  return format('status.otherGame', undefined, locale);
}

export type Tone = 'neutral' | 'brand' | 'success' | 'warning' | 'danger' | 'info';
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

export function ddsSizeLabel(level: number, locale: string): string {
  const known = DDS_LEVELS.find((l) => l.level === level);
  return known ? format(known.size, undefined, locale) : format('dds.size.level', { level }, locale);
}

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

export interface LogEntryLike {
  time: number;
  level: string;
  message: unknown;
}

// The log as text for the clipboard: ISO time, padded level, rendered message.
export function logLinesText(entries: LogEntryLike[], locale: string): string {
  return entries
    .map(
      (e) =>
        `${new Date(e.time).toISOString()} ${e.level.toUpperCase().padEnd(5, ' ')} ${messageText(e.message, locale)}`,
    )
    .join('\n');
}
