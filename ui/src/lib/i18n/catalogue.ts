// The catalogue in three languages. English is the very document the back end
// embeds (en.json), so a back-end message reads the same in the log and here.
import en from '../../../../src/i18n/en.json';
import de from './de.json';
import it from './it.json';

export type Leaf = string | { one?: string; other: string; [form: string]: string | undefined };
export interface MessageTree {
  [member: string]: Leaf | MessageTree;
}

export const uiCatalogue = {
  en: { name: 'English', messages: en as MessageTree },
  de: { name: 'Deutsch', messages: de as MessageTree },
  it: { name: 'Italiano', messages: it as MessageTree },
} as const;

export type LanguageId = keyof typeof uiCatalogue;

export const languages: { id: LanguageId; name: string }[] = (
  Object.keys(uiCatalogue) as LanguageId[]
).map((id) => ({ id, name: uiCatalogue[id].name }));

export function isLanguageId(value: unknown): value is LanguageId {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(uiCatalogue, value);
}

export function isLeaf(value: unknown): value is Leaf {
  if (typeof value === 'string') return true;
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as Record<string, unknown>).other === 'string'
  );
}

export function flatten(tree: MessageTree, prefix = '', out = new Map<string, Leaf>()): Map<string, Leaf> {
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (isLeaf(value)) out.set(key, value);
    else if (typeof value === 'object' && value !== null) flatten(value as MessageTree, key, out);
  }
  return out;
}

const flatCache = new Map<string, Map<string, Leaf>>();

// The flattened map of a language, built at its first lookup.
export function flatCatalogue(locale: string): Map<string, Leaf> | undefined {
  if (!isLanguageId(locale)) return undefined;
  let map = flatCache.get(locale);
  if (!map) {
    map = flatten(uiCatalogue[locale].messages);
    flatCache.set(locale, map);
  }
  return map;
}
