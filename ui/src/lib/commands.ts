// One wrapper per back-end command. Every argument key is always sent (JSON
// drops undefined), flags as real booleans.
import { invoke } from './bridge';
import type * as T from './types';

export const commands = {
  appInfo: () => invoke<T.AppInfo>('app_info'),
  appReady: () => invoke<null>('app_ready'),
  getSettings: () => invoke<T.Settings>('get_settings'),
  saveSettings: (settings: T.Settings) => invoke<T.Settings>('save_settings', { settings }),
  defaultFolders: () => invoke<T.DefaultFolders>('default_folders'),
  currentUser: () => invoke<T.CurrentUser>('get_current_user'),
  news: () => invoke<T.NewsPost[]>('get_news'),
  markNewsSeen: (publishedAt: string) => invoke<T.Settings>('mark_news_seen', { publishedAt }),
  checkVersion: () => invoke<T.VersionCheck>('check_version'),
  updateApp: () => invoke<unknown>('update_app'),
  runInstaller: () => invoke<unknown>('run_installer'),
  restartApp: () => invoke<null>('restart_app'),
  checkAcc: () => invoke<T.AccCheck>('check_acc'),
  checkAcEvo: () => invoke<T.AcEvoCheck>('check_ac_evo'),
  syncState: () => invoke<T.SyncStateReply>('get_sync_state'),
  startSync: (download: boolean) => invoke<null>('start_sync', { download: !!download }),
  cancelSync: () => invoke<null>('cancel_sync'),
  installCarFile: (liveryId: number, name: string, force = false) =>
    invoke<unknown>('install_car_file', { liveryId, name, force: !!force }),
  removeCarFile: (name: string, game: string, force = false) =>
    invoke<unknown>('remove_car_file', { name, game, force: !!force }),
  generateDds: (liveryId: number, force: boolean) =>
    invoke<unknown>('generate_dds', { liveryId, force: !!force }),
  setLiveryLock: (liveryId: number, locked: boolean) =>
    invoke<T.LiveryState>('set_livery_lock', { liveryId, locked: !!locked }),
  linkAcEvoLivery: (liveryId: number, savedCar: string) =>
    invoke<unknown>('link_ac_evo_livery', { liveryId, savedCar }),
  createAcEvoLiveryCopy: (liveryId: number, guid: string, shareTextures: boolean) =>
    invoke<unknown>('create_ac_evo_livery_copy', { liveryId, guid, shareTextures: !!shareTextures }),
  removeAcEvoLiveryCopy: (liveryId: number, folder: string) =>
    invoke<unknown>('remove_ac_evo_livery_copy', { liveryId, folder }),
  findLiveriesWithoutDds: (includeForeign: boolean) =>
    invoke<T.LiveryWithoutDds[]>('find_liveries_without_dds', { includeForeign: !!includeForeign }),
  removeLiveriesWithoutDds: (folders: string[], includeForeign: boolean) =>
    invoke<number>('remove_liveries_without_dds', { folders, includeForeign: !!includeForeign }),
  backups: () => invoke<T.BackupRun[]>('get_backups'),
  restoreBackup: (run: string, entries: number[], lock: boolean) =>
    invoke<T.RestoreResult>('restore_backup', { run, entries, lock: !!lock }),
  garage: () => invoke<T.GarageCar[]>('get_garage'),
  savedCars: () => invoke<T.SavedCar[]>('get_saved_cars'),
  liveryThumbnail: (folder: string) => invoke<string>('livery_thumbnail', { folder }),
  savedCarPreview: (name: string) => invoke<string>('saved_car_preview', { name }),
  acEvoLogSessions: () => invoke<T.LogSession[]>('ac_evo_log_sessions'),
  exportAcEvoDiagnostics: (path: string) => invoke<null>('export_ac_evo_diagnostics', { path }),
  openFolder: (kind: T.FolderKind) => invoke<null>('open_folder', { kind }),
  openLiveryFolder: (liveryId: number) => invoke<null>('open_livery_folder', { liveryId }),
};

// Whatever a rejected call gives, as a value the texts can show: a text or a
// message object stays; an Error gives its message; anything else its JSON.
export function errorValue(e: unknown): T.MessageValue {
  if (typeof e === 'string') return e;
  if (typeof e === 'object' && e !== null && typeof (e as { key?: unknown }).key === 'string') {
    return e as T.MessageObject;
  }
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
