import { i18n } from './i18n/i18n.svelte';
import { toasts } from './state/toasts.svelte';

// Copies a text; success and refusal are both told in a toast.
export async function copyToClipboard(text: string, title?: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toasts.toast({ tone: 'success', title: title ?? i18n.format('clipboard.copied'), message: text });
  } catch {
    toasts.toast({ tone: 'warning', title: i18n.format('clipboard.failed'), message: text });
  }
}
