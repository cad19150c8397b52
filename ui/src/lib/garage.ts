// The garage page's logic: which tabs it offers, the plates, nationalities and
// paint colours of ACC car files, the paint layers of AC EVO saved cars, the
// search, the changed-file rule, and the texts of the diagnostics box.
import { format, param } from './i18n/render';
import type * as T from './types';

export type GarageTab = 'acc' | 'ac_evo';

// "acc" when ACC is on or has car files; "ac_evo" when the game's folder was
// found or there are saved cars; "acc" alone when neither applies.
export function garageTabs(input: {
  accEnabled: boolean;
  accCars: number;
  acEvoFolderFound: boolean;
  savedCars: number;
}): GarageTab[] {
  const tabs: GarageTab[] = [];
  if (input.accEnabled || input.accCars > 0) tabs.push('acc');
  if (input.acEvoFolderFound || input.savedCars > 0) tabs.push('ac_evo');
  return tabs.length ? tabs : ['acc'];
}

export function currentTab(tabs: GarageTab[], chosen: GarageTab | null): GarageTab {
  return chosen && tabs.includes(chosen) ? chosen : tabs[0];
}

// ---- ACC car files ----

export interface CupPlate {
  label: string;
  background: string;
  color: string;
}

// The labels are the same in every language.
const CUP_PLATES: Record<number, CupPlate> = {
  0: { label: 'Pro', background: '#ffffff', color: '#000000' },
  1: { label: 'Pro-Am', background: '#000000', color: '#ffffff' },
  2: { label: 'Am', background: '#e40014', color: '#ffffff' },
  3: { label: 'Silver', background: '#9f9fa9', color: '#000000' },
  4: { label: 'National', background: '#008138', color: '#ffffff' },
};

export function cupPlate(category: unknown): CupPlate | null {
  return typeof category === 'number' && Object.hasOwn(CUP_PLATES, category) ? CUP_PLATES[category] : null;
}

// By index: region codes, or catalogue keys for the four without one. 0 is none.
const NATIONS: readonly string[] = [
  '', 'IT', 'DE', 'FR', 'ES', 'GB', 'HU', 'BE', 'CH', 'AT', 'RU', 'TH', 'NL', 'PL', 'AR', 'MC', 'IE',
  'BR', 'ZA', 'PR', 'SK', 'OM', 'GR', 'SA', 'NO', 'TR', 'KR', 'LB', 'AM', 'MX', 'SE', 'FI', 'DK',
  'HR', 'CA', 'CN', 'PT', 'SG', 'ID', 'US', 'NZ', 'AU', 'SM', 'AE', 'LU', 'KW', 'HK', 'CO', 'JP',
  'AD', 'AZ', 'BG', 'CU', 'CZ', 'EE', 'GE', 'IN', 'IL', 'JM', 'LV', 'LT', 'MO', 'MY', 'NP', 'NC',
  'NG', 'acc.nation.northernIreland', 'PG', 'PH', 'QA', 'RO', 'acc.nation.scotland', 'RS', 'SI',
  'TW', 'UA', 'VE', 'acc.nation.wales', 'IR', 'BH', 'ZW', 'acc.nation.chineseTaipei', 'CL', 'UY',
  'MG',
];

const regionNames = new Map<string, Intl.DisplayNames | null>();
function regionName(code: string, locale: string): string {
  if (!regionNames.has(locale)) {
    let names: Intl.DisplayNames | null = null;
    try {
      names = new Intl.DisplayNames([locale], { type: 'region' });
    } catch {
      names = null;
    }
    regionNames.set(locale, names);
  }
  try {
    return regionNames.get(locale)?.of(code) ?? code;
  } catch {
    return code;
  }
}

// The locale's name of the nationality, or null for none (0, missing, past the end).
export function nationalityName(index: unknown, locale: string): string | null {
  if (typeof index !== 'number' || !Number.isInteger(index) || index <= 0 || index >= NATIONS.length) return null;
  const entry = NATIONS[index];
  return entry.includes('.') ? format(entry, undefined, locale) : regionName(entry, locale);
}

// The colours of ACC's paint ids that are known here; any other id has none.
const ACC_COLOURS: ReadonlyMap<number, string> = new Map([
  [1, '#030102'],
  [36, '#000080'],
  [148, '#00FF03'],
  [237, '#FD0002'],
  [341, '#FAFAFA'],
  [359, '#E8E8E8'],
  [500, '#E0620D'],
  [546, '#B29D72'],
]);

export function accColour(id: unknown): string | null {
  return typeof id === 'number' ? (ACC_COLOURS.get(id) ?? null) : null;
}

export interface Swatch {
  color: string | null;
  title: string;
}

function present(v: unknown): v is number {
  return typeof v === 'number';
}

export function accSwatches(content: Record<string, unknown> | null, locale: string): Swatch[] {
  if (!content) return [];
  const out: Swatch[] = [];
  for (const index of [1, 2, 3]) {
    const id = content[`skinColor${index}Id`];
    if (!present(id)) continue;
    const color = accColour(id);
    let details = format('paint.colorId', { id }, locale);
    if (color) details += ` (${color})`;
    const material = content[`skinMaterialType${index}`];
    if (present(material)) details += ' · ' + format('paint.finish', { id: material }, locale);
    out.push({ color, title: format('paint.color', { index, details }, locale) });
  }
  return out;
}

export function carTitle(car: unknown): string {
  if (car && typeof car === 'object' && typeof (car as { title?: unknown }).title === 'string') {
    return (car as { title: string }).title;
  }
  return '';
}

// The medium picture of a car record or a livery's preview.
export function mediumPreview(preview: unknown): string {
  if (preview && typeof preview === 'object') {
    const m = (preview as { medium?: unknown }).medium;
    if (typeof m === 'string') return m;
  }
  return '';
}

export function carPreview(car: unknown): string {
  return car && typeof car === 'object' ? mediumPreview((car as { preview?: unknown }).preview) : '';
}

export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A car file counts as changed when a livery of the same game lists a car file
// of that name as modified.
export function isChangedCarFile(items: Iterable<T.LiveryState>, game: string, name: string): boolean {
  for (const item of items) {
    if (item.livery?.game !== game) continue;
    if (item.car_files?.some((f) => f.name === name && f.status === 'modified')) return true;
  }
  return false;
}

export function accMatches(
  car: T.GarageCar,
  query: string,
  locale: string,
): boolean {
  if (!query) return true;
  const c = car.content;
  const fields = [car.name, carTitle(car.car)];
  if (c) {
    fields.push(text(c.teamName), text(c.customSkinName));
    if (typeof c.raceNumber === 'number') fields.push(String(c.raceNumber));
    const plate = cupPlate(c.cupCategory);
    if (plate) fields.push(plate.label);
    const nation = nationalityName(c.nationality, locale);
    if (nation) fields.push(nation);
  }
  return fields.some((f) => f.toLowerCase().includes(query));
}

// ---- AC EVO saved cars ----

export function readableCarId(carId: unknown): string {
  if (typeof carId !== 'string') return '';
  const rest = carId.startsWith('ks_') ? carId.slice(3) : carId;
  return rest
    .split('_')
    .filter((p) => p)
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
    .join(' ');
}

export interface PaintLayer {
  color?: number[] | null;
  paint?: string;
  finish?: string;
  metalness?: number;
  roughness?: number;
}

export function layerColour(color: unknown): string | null {
  if (!Array.isArray(color) || color.length === 0) return null;
  return '#' + color.map((c) => Number(c).toString(16).toUpperCase().padStart(2, '0')).join('');
}

// "ks_carpaint_metallic_red" reads "metallic red": the text up to the first
// underscore, then "car" when it follows, "paint" and an underscore go.
export function factoryPaintName(paint: string): string {
  return paint.replace(/^[^_]*_(?:car)?paint_/, '').replace(/_/g, ' ');
}

export function evoSwatches(paint: unknown, locale: string): Swatch[] {
  if (!Array.isArray(paint)) return [];
  return paint.map((raw, i) => {
    const layer = (raw ?? {}) as PaintLayer;
    const color = layerColour(layer.color);
    const details: string[] = [];
    if (color) details.push(color);
    if (typeof layer.paint === 'string') details.push(format('paint.factoryPaint', { name: factoryPaintName(layer.paint) }, locale));
    if (typeof layer.finish === 'string') details.push(layer.finish);
    if (typeof layer.metalness === 'number') details.push(format('paint.metalness', { value: param(layer.metalness, locale) }, locale));
    if (typeof layer.roughness === 'number') details.push(format('paint.roughness', { value: param(layer.roughness, locale) }, locale));
    return { color, title: format('paint.layer', { index: i + 1, details: details.join(' · ') }, locale) };
  });
}

export function savedMatches(car: T.SavedCar, query: string, liveryTitle: string): boolean {
  if (!query) return true;
  return [car.name, carTitle(car.car), text(car.livery_folder), liveryTitle].some((f) =>
    f.toLowerCase().includes(query),
  );
}

// Where a saved car's picture comes from: the linked livery's preview, a
// thumbnail or the game's garage preview through the cache, else the car's.
export type PictureSource =
  | { kind: 'url'; url: string }
  | { kind: 'thumbnail'; key: string; folder: string }
  | { kind: 'preview'; key: string; name: string }
  | { kind: 'none' };

export function savedCarPicture(car: T.SavedCar, liveryPreview: string): PictureSource {
  if (liveryPreview) return { kind: 'url', url: liveryPreview };
  const folder = text(car.livery_folder);
  if (car.thumbnail === true && folder) return { kind: 'thumbnail', key: `livery:${folder}`, folder };
  if (car.preview === true) return { kind: 'preview', key: `car:${car.name}`, name: car.name };
  const fallback = carPreview(car.car);
  return fallback ? { kind: 'url', url: fallback } : { kind: 'none' };
}

// ---- diagnostics ----

export interface LogSession {
  file: string;
  player?: string | null;
  cars?: { id: string; car: string }[];
  netcars?: { id: string; names: string[] }[];
  collisions?: { id: string; names: string[] }[];
  despawn_errors?: number;
  multiplayer?: boolean;
}

// "log-YYMMDD-HHMM…" as a local date and time; any other name as it is.
export function sessionDate(file: string, locale: string): string {
  const m = /^log-(\d{2})(\d{2})(\d{2})-(\d{2})(\d{2})/.exec(file);
  if (!m) return file;
  const [, yy, mo, dd, hh, mi] = m.map(Number);
  const at = new Date(2000 + yy, mo - 1, dd, hh, mi);
  if (Number.isNaN(at.getTime())) return file;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(at);
}

export function savedCarForId(cars: readonly T.SavedCar[], id: string): T.SavedCar | null {
  const byGameId = cars.find((c) => (c.ids as { game_id?: unknown } | undefined)?.game_id === id);
  return byGameId ?? cars.find((c) => c.guid === id) ?? null;
}

// The proposed name of the diagnostics zip: the UTC date and time as twelve digits.
export function diagnosticsFileName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const stamp =
    String(now.getUTCFullYear()).padStart(4, '0') +
    two(now.getUTCMonth() + 1) +
    two(now.getUTCDate()) +
    two(now.getUTCHours()) +
    two(now.getUTCMinutes());
  return `ac-evo-diagnostics-${stamp}.zip`;
}

export function evoModesOn(mode: unknown): boolean {
  return typeof mode === 'string' && mode !== '' && mode !== 'original';
}
