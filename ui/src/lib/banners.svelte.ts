// The state of the two banners at the top of every page and of the version
// row: the build banner's dismissed flag, the update banner's dismissed key,
// phase and error. It lives as long as the page; nothing is stored.
import { commands, errorValue } from './commands';
import { store } from './store.svelte';
import type * as T from './types';

export type UpdatePhase = 'idle' | 'updating' | 'done' | 'failed';
export type BuildBannerKind = 'dev' | 'pre_release';

// What the update banner shows for a check, before the phase is applied.
export interface UpdateOffer {
  key: string; // "reinstall" from Program Files, else the remote version
  inProgramFiles: boolean;
  check: T.VersionCheck;
}

// The offer of a version check, or null when the banner stays away.
export function updateOffer(
  version: T.CheckState<T.VersionCheck>,
  dismissedKey: string | null,
): UpdateOffer | null {
  if (version.state !== 'ok') return null;
  const check = version.data;
  const inProgramFiles = !!check.in_program_files;
  const key = inProgramFiles ? 'reinstall' : (check.remote?.version ?? null);
  if (!inProgramFiles && !check.is_newer) return null;
  if (key === null || key === dismissedKey) return null;
  return { key, inProgramFiles, check };
}

// Which build banner shows: dev builds always, pre-release builds while the
// check has not reported a newer version (a pending or failed check counts as
// not newer); none once dismissed.
export function buildBannerKind(
  info: T.AppInfo | null,
  version: T.CheckState<T.VersionCheck>,
  dismissed: boolean,
): BuildBannerKind | null {
  if (dismissed || !info) return null;
  if (info.build === 'dev') return 'dev';
  const newer = version.state === 'ok' && version.data.is_newer;
  if (info.build === 'pre_release' && !newer) return 'pre_release';
  return null;
}

export class Banners {
  buildDismissed = $state(false);
  dismissedKey = $state<string | null>(null);
  phase = $state<UpdatePhase>('idle');
  error = $state<T.MessageValue | null>(null);

  offer = $derived(updateOffer(store.version, this.dismissedKey));
  buildKind = $derived(buildBannerKind(store.info, store.version, this.buildDismissed));

  async updateNow(): Promise<void> {
    if (this.phase === 'updating') return;
    this.phase = 'updating';
    try {
      await commands.updateApp();
      this.phase = 'done';
    } catch (e) {
      this.error = errorValue(e);
      this.phase = 'failed';
    }
  }

  // On success the program ends; the phase stays "updating" until it does.
  async runInstaller(): Promise<void> {
    if (this.phase === 'updating') return;
    this.phase = 'updating';
    try {
      await commands.runInstaller();
    } catch (e) {
      this.error = errorValue(e);
      this.phase = 'failed';
    }
  }

  restart(): void {
    commands.restartApp().catch((e) => {
      this.error = errorValue(e);
      this.phase = 'failed';
    });
  }

  dismissUpdate(key: string): void {
    this.dismissedKey = key;
  }

  dismissBuild(): void {
    this.buildDismissed = true;
  }
}

export const banners = new Banners();
