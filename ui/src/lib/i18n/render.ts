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

// The domain tables live in ../domain; they are re-exported here for the views
// that read them together with the texts.
import { DDS_LEVELS } from '../domain';
export {
  type Tone,
  type StatusInfo,
  type StatusGroup,
  liveryStatus,
  fileStatus,
  ddsStatus,
  statusGroup,
  STATUS_TABS,
  isPresentFile,
  providesCarFiles,
  lockText,
  SAFEKEEP_MODES,
  removedToText,
  DDS_LEVELS,
  parseDdsVariants,
  formatDdsVariants,
  effectiveDdsLevels,
  ddsFileList,
} from '../domain';

export function ddsSizeLabel(level: number, locale: string): string {
  const known = DDS_LEVELS.find((l) => l.level === level);
  return known ? format(known.size, undefined, locale) : format('dds.size.level', { level }, locale);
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
