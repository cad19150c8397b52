// The shapes of the back end's replies and events, as the page reads them.
export type MessageParams = Record<string, unknown>;
export interface MessageObject {
  key: string;
  params?: MessageParams;
}
export type MessageValue = string | MessageObject;

export type Game = 'acc' | 'ac_evo' | 'other';
export type FolderKind =
  | 'liveries'
  | 'cars'
  | 'ac_evo_liveries'
  | 'ac_evo_cars'
  | 'logs'
  | 'settings'
  | 'backups';

export interface AppInfo {
  version: string;
  commit: string;
  build: 'release' | 'pre_release' | 'dev';
  platform: string;
  settings_file: string;
  log_dir: string | null;
}

export interface Settings {
  apiKey: string;
  ddsOnly: boolean;
  syncOnStart: boolean;
  preRelease: boolean;
  logLevel: string;
  generateDds: boolean;
  ddsVariants: string;
  log: string;
  liveryFolder: string;
  accDocumentsFolder: string;
  accCarsFolder: string;
  newsSeenAt: string;
  accEnabled: boolean;
  acEvoEnabled: boolean;
  acEvoFolder: string;
  acEvoProfile: string;
  acEvoLiveryFolder: string;
  acEvoSavedCarsFolder: string;
  protectForeign: boolean;
  fileBackup: string;
  backupFolder: string;
  closeAfterSync: boolean;
  acEvoLiveryMode: string;
}

export interface DefaultFolders {
  documents: string;
  liveries: string;
  ac_evo: string;
  backups: string;
}

export interface CurrentUser {
  id: number;
  name: string;
  displayName: string;
  autoFollowCollections: string;
}

export interface NewsPost {
  id: number;
  title: string;
  teaser: string;
  url: string;
  image: unknown;
  published_at: string;
}

export interface VersionCheck {
  current: { version: string; commit: string };
  remote: { version: string; commit: string; description: string } | null;
  is_newer: boolean;
  pre_release: boolean;
  update_supported: boolean;
  in_program_files: boolean;
  download_page: string;
  error: MessageValue | null;
}

export interface AccCheck {
  enabled: boolean;
  documents_folder: string;
  documents_folder_exists: boolean;
  livery_folder: string;
  livery_folder_exists: boolean;
  cars_folder: string;
  menu_settings: { texCap: number | null; texDDS: number | null } | null;
  menu_settings_error: MessageValue | null;
}

export interface AcEvoCheck {
  enabled: boolean;
  active: boolean;
  folder: string;
  folder_exists: boolean;
  source: string;
  livery_folder: string;
  profiles: string[];
  profile: string | null;
  saved_cars_folder: string | null;
}

export interface SyncProcess {
  name: 'sync' | 'check';
  message: MessageValue | null;
  running: boolean;
  current: number;
  total: number;
  succeeded: boolean;
  canceled: boolean;
  error: MessageValue | null;
  download: boolean;
  finished_at: number | null;
}

export interface LogEntry {
  time: number;
  level: 'info' | 'warn' | 'error';
  message: MessageValue;
}

export interface Collection {
  id: number;
  uuid: string;
  title: string;
  url: string;
  created: number;
  changed: number;
  author: unknown;
  preview: unknown;
  description: string;
  community: unknown;
  game: Game;
}

export interface FileState {
  name: string;
  file: { name: string; [member: string]: unknown };
  status: string;
  status_message: MessageValue | null;
  local_path: string | null;
  update_available: boolean;
}

export interface DdsFile {
  name: string;
  source: string;
  variant: number;
  status: string;
  status_message: MessageValue | null;
  local_path: string | null;
}

export interface LiveryState {
  id: number;
  livery: {
    title: string;
    car: unknown;
    folder_name: string;
    game: Game;
    url: string;
    description: string;
    changed: number;
    preview: { medium?: string; wide?: string; large?: string } | null;
    author: { name: string; url: string } | null;
    artist: { title: string; uri: string; type: string } | null;
    car_files?: unknown[];
    [member: string]: unknown;
  };
  status: string;
  status_message: MessageValue | null;
  livery_files: FileState[];
  car_files: FileState[];
  dds_files: DdsFile[];
  collections: number[];
  folder: string | null;
  locked: boolean;
  lock_source: 'lock_file' | 'settings' | 'foreign' | null;
  foreign: boolean;
  ac_evo_link: AcEvoLink | null;
}

export interface AcEvoCopy {
  folder: string;
  exists: boolean;
  car_guid: string;
  shared_textures: boolean;
}

export interface AcEvoLink {
  car_guid: string;
  linker_matches: boolean | null;
  copies: AcEvoCopy[];
}

export interface SyncStateReply {
  process: SyncProcess;
  log: LogEntry[];
  items: LiveryState[];
  collections: Collection[];
}

export interface GarageCar {
  name: string;
  content: Record<string, unknown> | null;
  error: MessageValue | null;
  livery_id: number | null;
  car: unknown;
  modified: number;
}

export interface SavedCar {
  name: string;
  car_id: string;
  guid: string;
  [member: string]: unknown;
}

export interface LiveryWithoutDds {
  folder: string;
  path: string;
  missing: string[];
  velmora: boolean;
}

export interface BackupRun {
  name: string;
  started: number;
  entries: Record<string, unknown>[];
}

export interface RestoreResult {
  restored: Record<string, unknown>[];
  failed: MessageValue[];
}

export interface LogSession {
  file: string;
  [member: string]: unknown;
}

export type CheckState<T> =
  | { state: 'loading' }
  | { state: 'ok'; data: T }
  | { state: 'error'; error: MessageValue };

export type Tone = 'info' | 'success' | 'warning' | 'danger';
export interface Toast {
  id: number;
  tone: Tone;
  title: string;
  message?: MessageValue;
  action?: { label: string; run: () => void };
  sticky?: boolean;
}
