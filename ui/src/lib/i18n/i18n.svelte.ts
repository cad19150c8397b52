// The current language: the user's choice (kept in local storage under
// "language") or the system's, and the text operations bound to it.
import { isLanguageId, languages, type LanguageId } from './catalogue';
import * as render from './render';
import type { Params } from './render';

const STORAGE_KEY = 'language';

function readStoredSetting(): LanguageId | 'system' {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    if (stored === 'system' || isLanguageId(stored)) return stored;
  } catch {
    // Storage that cannot be read gives the default.
  }
  return 'system';
}

export function detectSystemLanguage(
  preferred: readonly string[] | undefined,
  single: string | undefined,
): LanguageId {
  const list = preferred && preferred.length ? preferred : single ? [single] : [];
  for (const tag of list) {
    const primary = tag.split('-')[0].toLowerCase();
    if (isLanguageId(primary)) return primary;
  }
  return 'en';
}

function systemLanguage(): LanguageId {
  if (typeof navigator === 'undefined') return 'en';
  return detectSystemLanguage(navigator.languages, navigator.language);
}

class I18n {
  setting = $state<LanguageId | 'system'>(readStoredSetting());
  system = $state<LanguageId>(systemLanguage());
  locale = $derived<LanguageId>(this.setting === 'system' ? this.system : this.setting);
  readonly languages = languages;

  constructor() {
    if (typeof window !== 'undefined') {
      window.addEventListener('languagechange', () => {
        this.system = systemLanguage();
      });
    }
  }

  set(value: LanguageId | 'system') {
    this.setting = value;
    try {
      localStorage.setItem(STORAGE_KEY, value);
    } catch {
      // The choice then holds for this page's life only.
    }
  }

  format = (key: string, params?: Params, locale: string = this.locale) =>
    render.format(key, params, locale);
  template = (key: string, params?: Params, locale: string = this.locale) =>
    render.template(key, params, locale);
  fill = (text: string, params?: Params, locale: string = this.locale) =>
    render.fill(text, params, locale);
  param = (value: unknown, locale: string = this.locale) => render.param(value, locale);
  messageText = (value: unknown, locale: string = this.locale) => render.messageText(value, locale);
  relativeTime = (unixSeconds: number | null | undefined, locale: string = this.locale) =>
    render.relativeTime(unixSeconds, locale);
  absoluteTime = (unixSeconds: number | null | undefined, locale: string = this.locale) =>
    render.absoluteTime(unixSeconds, locale);
  formatDate = (ms: number, styles?: Intl.DateTimeFormatOptions, locale: string = this.locale) =>
    render.formatDate(ms, locale, styles);
  gameLabel = (game: unknown, locale: string = this.locale) => render.gameLabel(game, locale);
  ddsSizeLabel = (level: number, locale: string = this.locale) => render.ddsSizeLabel(level, locale);
}

export const i18n = new I18n();

// Keeps the document's language attribute equal to the current locale.
export function bindDocumentLanguage() {
  $effect.root(() => {
    $effect(() => {
      document.documentElement.lang = i18n.locale;
    });
  });
}

export {
  isMessage,
  hasMessageKey,
  htmlToText,
  statusGroup,
  isPresentFile,
  providesCarFiles,
  lockText,
  removedToText,
  parseDdsVariants,
  formatDdsVariants,
  effectiveDdsLevels,
  ddsFileList,
  liveryStatus,
  fileStatus,
  ddsStatus,
  logLinesText,
  STATUS_TABS,
  SAFEKEEP_MODES,
  DDS_LEVELS,
} from './render';
