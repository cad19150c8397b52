// What the back end told about itself and the user's stored settings.
import type * as T from '../types';

export class SettingsState {
  info = $state<T.AppInfo | null>(null);
  settings = $state<T.Settings | null>(null);
  defaults = $state<T.DefaultFolders | null>(null);
}
