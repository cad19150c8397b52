// Opening addresses in the system's browser, and the service's web site: its
// address is this one constant, and every link to it is built from it.
import { openUrl } from './bridge';
import { errorValue } from './commands';
import { i18n } from './i18n/i18n.svelte';
import type { Notify } from './state/toasts.svelte';

export const SITE_URL = 'https://velmora-korrivane.com';
export const SITE_HOST = new URL(SITE_URL).host;

// An address on the web site; `path` begins with "/".
export function siteUrl(path = '/'): string {
  return new URL(path, SITE_URL).toString();
}

// Opens `url` through the shell's opener; a failure is told through `notify`
// with the address and the reason. The page itself never navigates away.
export async function openExternal(url: string, notify: Notify): Promise<void> {
  try {
    await openUrl(url);
  } catch (e) {
    notify({
      tone: 'warning',
      title: i18n.format('toast.linkFailed'),
      message: `${url}: ${i18n.messageText(errorValue(e))}`,
    });
  }
}

// A news post's publication time in Unix seconds (the service sends an ISO
// date or a number of seconds); 0 when it cannot be read.
export function postTime(publishedAt: unknown): number {
  if (typeof publishedAt === 'number') return publishedAt;
  if (typeof publishedAt === 'string') {
    const t = Date.parse(publishedAt);
    return Number.isNaN(t) ? 0 : t / 1000;
  }
  return 0;
}
