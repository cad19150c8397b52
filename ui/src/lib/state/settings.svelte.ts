// What the back end told about itself and the user's stored settings.
import type * as T from '../types';

export class SettingsState {
  info = $state.raw<T.AppInfo | null>(null);
  settings = $state.raw<T.Settings | null>(null);
  defaults = $state.raw<T.DefaultFolders | null>(null);
}
