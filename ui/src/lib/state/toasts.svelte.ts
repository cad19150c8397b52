// The toast list: what the toast stack shows, oldest first. Toasts leave by
// themselves after 6 s (danger ones after 10 s) unless they are sticky.
import type { Toast } from '../types';

export type NewToast = Omit<Toast, 'id'>;
export type Notify = (t: NewToast) => number;

export class Toasts {
  list = $state.raw<Toast[]>([]);
  #lastId = 0;

  toast = (t: NewToast): number => {
    const id = ++this.#lastId;
    this.list = [...this.list, { ...t, id }];
    if (!t.sticky) setTimeout(() => this.dismiss(id), t.tone === 'danger' ? 10_000 : 6_000);
    return id;
  };

  dismiss = (id: number) => {
    if (this.list.some((t) => t.id === id)) this.list = this.list.filter((t) => t.id !== id);
  };
}

export const toasts = new Toasts();
