// The local state of the settings page and its two boxes. The form is a copy of
// the stored settings, edited freely and stored only by Save; the boxes load
// nothing until asked.
import { openDialog } from './bridge';
import { commands, errorValue } from './commands';
import { i18n } from './i18n/i18n.svelte';
import { removedToText } from './i18n/render';
import { isSelectable, type BackupEntry, type FolderKey } from './settings-page';
import { store } from './store.svelte';
import type { BackupRun, LiveryWithoutDds, Settings } from './types';

function copy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

export class SettingsForm {
  form = $state<Settings | null>(null);
  saving = $state(false);
  showKey = $state(false);
  resetting = $state(false);
  unsaved = $derived(
    this.form !== null && store.settings !== null && JSON.stringify(this.form) !== JSON.stringify(store.settings),
  );

  // Made once per visit, as soon as the stored settings are there.
  ensure() {
    if (!this.form && store.settings) this.form = copy(store.settings);
  }

  discard() {
    if (store.settings) this.form = copy(store.settings);
  }

  async save() {
    if (this.saving || !this.form) return;
    this.saving = true;
    try {
      await store.saveSettings(copy(this.form));
      if (store.settings) this.form = copy(store.settings);
      if (store.settings?.apiKey && store.user.state === 'error') {
        store.toast({ tone: 'warning', title: i18n.format('settings.savedKeyFailed'), message: store.user.error });
      } else {
        store.toast({ tone: 'success', title: i18n.format('settings.saved') });
      }
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('settings.saveFailed'), message: errorValue(e) });
    } finally {
      this.saving = false;
    }
  }

  // Empties the three folders of a game and detects the default folders anew.
  async resetFolders(keys: FolderKey[]) {
    if (this.resetting || !this.form) return;
    this.resetting = true;
    for (const key of keys) this.form[key] = '';
    try {
      store.defaults = await commands.defaultFolders();
      store.toast({
        tone: 'info',
        title: i18n.format('settings.foldersReset'),
        message: { key: 'settings.foldersResetDetail' },
      });
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('settings.detectFailed'), message: errorValue(e) });
    } finally {
      this.resetting = false;
    }
  }

  // The system's folder dialog at the field's value, else its default.
  async chooseFolder(key: FolderKey, fallback: string | null) {
    if (!this.form) return;
    const start = this.form[key] || fallback || undefined;
    try {
      const chosen = await openDialog({
        directory: true,
        multiple: false,
        ...(start ? { defaultPath: start } : {}),
        title: i18n.format('settings.chooseFolder'),
      });
      if (typeof chosen === 'string' && chosen && this.form) this.form[key] = chosen;
    } catch (e) {
      store.toast({ tone: 'warning', title: i18n.format('toast.folderFailed'), message: errorValue(e) });
    }
  }
}

export class RestoreBox {
  runs = $state<BackupRun[] | null>(null);
  expanded = $state<string | null>(null);
  selected = $state<number[]>([]);
  lock = $state(true);
  busy = $state(false);

  static entries(run: BackupRun): BackupEntry[] {
    return run.entries as unknown as BackupEntry[];
  }

  async load() {
    this.busy = true;
    try {
      await this.#fetch();
    } finally {
      this.busy = false;
    }
  }

  async #fetch() {
    try {
      this.runs = await commands.backups();
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('backups.loadFailed'), message: errorValue(e) });
    }
  }

  // Expanding collapses any other run and selects every selectable entry.
  toggle(run: BackupRun) {
    if (this.expanded === run.name) {
      this.expanded = null;
      this.selected = [];
    } else {
      this.expanded = run.name;
      this.selected = RestoreBox.entries(run)
        .filter(isSelectable)
        .map((e) => e.index);
    }
  }

  select(index: number, on: boolean) {
    const rest = this.selected.filter((i) => i !== index);
    this.selected = on ? [...rest, index] : rest;
  }

  async restore(run: BackupRun) {
    if (this.busy || this.selected.length === 0) return;
    this.busy = true;
    try {
      const result = await commands.restoreBackup(run.name, [...this.selected], this.lock);
      const restored = result.restored ?? [];
      const failed = result.failed ?? [];
      if (restored.length) {
        const lockedLivery = this.lock && restored.some((e) => e && (e as { livery?: unknown }).livery);
        store.toast({
          tone: 'success',
          title: i18n.format('backups.restored', { count: restored.length }),
          ...(lockedLivery ? { message: { key: 'backups.restoredLocked' } } : {}),
        });
      }
      if (failed.length) {
        store.toast({
          tone: 'danger',
          title: i18n.format('backups.notRestored', { count: failed.length }),
          message: failed.map((m) => i18n.messageText(m)).join('\n'),
        });
      }
      this.selected = [];
      await this.#fetch();
      if (restored.length && !store.process?.running) await store.startSync(false);
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('backups.restoreFailed'), message: errorValue(e) });
    } finally {
      this.busy = false;
    }
  }
}

export class CleanupBox {
  includeForeign = $state(false);
  found = $state<LiveryWithoutDds[] | null>(null);
  selected = $state<string[]>([]);
  busy = $state(false);

  // A change of the choice discards what was found.
  setIncludeForeign(on: boolean) {
    this.includeForeign = on;
    this.found = null;
    this.selected = [];
  }

  async find() {
    if (this.busy) return;
    this.busy = true;
    try {
      const found = await commands.findLiveriesWithoutDds(this.includeForeign);
      this.found = found;
      this.selected = found.map((f) => f.folder);
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('ddsCleanup.searchFailed'), message: errorValue(e) });
    } finally {
      this.busy = false;
    }
  }

  select(folder: string, on: boolean) {
    const rest = this.selected.filter((f) => f !== folder);
    this.selected = on ? [...rest, folder] : rest;
  }

  async remove() {
    if (this.busy || this.selected.length === 0) return;
    this.busy = true;
    try {
      const count = await commands.removeLiveriesWithoutDds([...this.selected], this.includeForeign);
      store.toast({
        tone: 'success',
        title: i18n.format('ddsCleanup.removed', {
          count,
          removedTo: i18n.format(removedToText(store.settings?.fileBackup)),
        }),
      });
      this.found = null;
      this.selected = [];
      if (!store.process?.running) await store.startSync(false);
    } catch (e) {
      store.toast({ tone: 'danger', title: i18n.format('ddsCleanup.removeFailed'), message: errorValue(e) });
    } finally {
      this.busy = false;
    }
  }
}
