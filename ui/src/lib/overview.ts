// The status rows of the overview, built from the store's checks, settings and
// collections. Titles and details are message values (a catalogue key with its
// parameters, or a plain text such as a folder), so they render in the current
// language when shown.
import { hasMessageKey } from './i18n/render';
import { ddsFileList, ddsSizeMessage, effectiveDdsLevels } from './domain';
import type * as T from './types';

export type RowState = 'ok' | 'warning' | 'error' | 'loading';
export type RowAction = 'settings' | 'collections';
export interface StatusRow {
  id: string;
  icon: string;
  state: RowState;
  title: T.MessageValue;
  detail?: T.MessageValue;
  action?: RowAction;
}

export interface OverviewInput {
  settings: T.Settings | null;
  user: T.CheckState<T.CurrentUser>;
  acc: T.CheckState<T.AccCheck>;
  acEvo: T.CheckState<T.AcEvoCheck>;
  collections: T.Collection[];
  activeGames: string[];
  version?: T.CheckState<T.VersionCheck>;
}

const msg = (key: string, params?: Record<string, unknown>): T.MessageObject =>
  params ? { key, params } : { key };

export function userName(user: T.CurrentUser): string {
  return user.displayName || user.name;
}

function accountRows(i: OverviewInput): StatusRow[] {
  const row = (state: RowState, title: T.MessageValue, detail?: T.MessageValue, action?: RowAction) => ({
    id: 'account',
    icon: 'account',
    state,
    title,
    ...(detail !== undefined ? { detail } : {}),
    ...(action ? { action } : {}),
  });
  if (!i.settings?.apiKey) return [row('error', msg('dash.noKey'), msg('dash.noKeyDetail'), 'settings')];
  const u = i.user;
  if (u.state === 'loading') return [row('loading', msg('dash.connecting'))];
  if (u.state === 'error') {
    if (hasMessageKey(u.error, 'backend.error.invalidApiKey')) {
      return [row('error', msg('dash.invalidKey'), msg('dash.invalidKeyDetail'), 'settings')];
    }
    return [
      row('error', msg('dash.connectFailed'), msg('dash.connectFailedDetail', { error: u.error }), 'settings'),
    ];
  }
  if (u.data.id > 0) return [row('ok', msg('dash.connected', { name: userName(u.data) }))];
  return [row('error', msg('dash.notLoggedIn'), msg('dash.notLoggedInDetail'), 'settings')];
}

// The texture row: which DDS size ACC loads (texCap) against what the client generates.
export function textureRow(check: T.AccCheck, settings: T.Settings | null): StatusRow {
  const base = { id: 'texture', icon: 'texture' } as const;
  const texCap = check.menu_settings?.texCap;
  const generating = !!settings?.generateDds;
  const levels = generating ? effectiveDdsLevels(settings?.ddsVariants, texCap) : [];
  const files = ddsFileList(levels);
  if (check.menu_settings_error || texCap === null || texCap === undefined) {
    return {
      ...base,
      state: 'warning',
      title: msg('dash.menuSettingsFailed'),
      detail: levels.length ? msg('dash.texCapUnknownGenerated', { files }) : msg('dash.texCapUnknown'),
    };
  }
  if (levels.includes(texCap)) {
    return { ...base, state: 'ok', title: msg('dash.texCap', { level: texCap }), detail: msg('dash.texCapGenerated') };
  }
  if (texCap === 1) return { ...base, state: 'ok', title: msg('dash.texCap', { level: 1 }) };
  return {
    ...base,
    state: 'warning',
    title: msg('dash.texCapSize', { level: texCap, size: ddsSizeMessage(texCap) }),
    detail: generating
      ? msg('dash.texCapOther', { files, level: texCap })
      : msg('dash.texCapNoGeneration'),
    action: 'settings',
  };
}

function accRows(i: OverviewInput): StatusRow[] {
  if (i.acc.state === 'loading') return [];
  if (i.acc.state === 'error') {
    return [{ id: 'acc', icon: 'game', state: 'error', title: msg('dash.accNotFound'), detail: i.acc.error, action: 'settings' }];
  }
  const c = i.acc.data;
  if (!c.enabled) return [{ id: 'acc', icon: 'game', state: 'ok', title: msg('dash.accDisabled'), action: 'settings' }];
  const folder: StatusRow = c.documents_folder_exists
    ? { id: 'acc', icon: 'game', state: 'ok', title: msg('dash.accFound'), detail: c.livery_folder }
    : { id: 'acc', icon: 'game', state: 'error', title: msg('dash.accNotFound'), detail: c.documents_folder, action: 'settings' };
  return [folder, textureRow(c, i.settings)];
}

function acEvoRows(i: OverviewInput): StatusRow[] {
  if (i.acEvo.state === 'loading') return [];
  const base = { id: 'ac_evo', icon: 'game' } as const;
  if (i.acEvo.state === 'error') {
    return [{ ...base, state: 'error', title: msg('dash.acEvoNotFound'), detail: i.acEvo.error, action: 'settings' }];
  }
  const c = i.acEvo.data;
  if (!c.enabled) return [{ ...base, state: 'ok', title: msg('dash.acEvoDisabled'), action: 'settings' }];
  if (c.folder_exists) {
    const rows: StatusRow[] = [
      { ...base, state: 'ok', title: msg('dash.acEvoFound'), detail: msg('dash.acEvoFoundDetail', { folder: c.livery_folder }) },
    ];
    if (!c.profile) {
      rows.push({ id: 'ac_evo_profile', icon: 'account', state: 'warning', title: msg('dash.noProfile'), detail: msg('dash.noProfileDetail') });
    }
    return rows;
  }
  if (i.settings?.acEvoFolder) {
    return [
      { ...base, state: 'warning', title: msg('dash.acEvoNotFound'), detail: msg('dash.acEvoFolderMissing', { folder: c.folder }), action: 'settings' },
    ];
  }
  return [{ ...base, state: 'ok', title: msg('dash.acEvoNotFound'), detail: msg('dash.acEvoNotInstalled') }];
}

// The distinct games of the followed collections that are not synced, in order of first appearance.
export function unsyncedGames(collections: T.Collection[], activeGames: string[]): { count: number; games: string[] } {
  const off = collections.filter((c) => !activeGames.includes(c.game));
  return { count: off.length, games: [...new Set(off.map((c) => c.game))] };
}

function notSyncedRows(i: OverviewInput, gameLabel: (g: string) => string): StatusRow[] {
  const { count, games } = unsyncedGames(i.collections, i.activeGames);
  if (count === 0) return [];
  return [
    {
      id: 'not_synced',
      icon: 'collections',
      state: 'warning',
      title: msg('dash.notSynced', { count }),
      detail: msg('dash.notSyncedDetail', { count, games: games.map(gameLabel).join(', ') }),
      action: 'collections',
    },
  ];
}

// The version rows, once the version check has answered.
function versionRows(i: OverviewInput): StatusRow[] {
  const v = i.version;
  if (!v || v.state === 'loading') return [];
  const base = { id: 'version', icon: 'version' } as const;
  if (v.state === 'error') return [{ ...base, state: 'warning', title: msg('dash.versionCheckFailed'), detail: v.error }];
  const check = v.data;
  const rows: StatusRow[] = [];
  if (check.in_program_files) {
    rows.push({ ...base, state: 'warning', title: msg('dash.programFiles'), detail: msg('dash.programFilesDetail') });
  }
  if (check.is_newer && check.remote) {
    rows.push({
      ...base,
      state: 'warning',
      title: msg('dash.newVersion', { version: check.remote.version }),
      detail: msg('update.current', { version: check.current.version }),
    });
  } else if (check.error) {
    rows.push({ ...base, state: 'warning', title: msg('dash.versionCheckFailed'), detail: check.error });
  } else {
    rows.push({ ...base, state: 'ok', title: msg('dash.upToDate', { version: check.current.version }) });
  }
  return rows;
}

// The rows in their order.
export function statusRows(i: OverviewInput, gameLabel: (g: string) => string): StatusRow[] {
  return [
    ...accountRows(i),
    ...accRows(i),
    ...acEvoRows(i),
    ...notSyncedRows(i, gameLabel),
    ...versionRows(i),
  ];
}
