// The four checks of the back end (account, version, ACC and AC EVO folders),
// each a check state: loading, ok with the reply, or error with an error value.
import { commands, errorValue } from '../commands';
import type * as T from '../types';

export class Checks {
  user = $state.raw<T.CheckState<T.CurrentUser>>({ state: 'loading' });
  version = $state.raw<T.CheckState<T.VersionCheck>>({ state: 'loading' });
  acc = $state.raw<T.CheckState<T.AccCheck>>({ state: 'loading' });
  acEvo = $state.raw<T.CheckState<T.AcEvoCheck>>({ state: 'loading' });
  // "acc" when ACC is enabled in the settings, then "ac_evo" when its check says active.
  activeGames = $derived.by<string[]>(() => {
    const games: string[] = [];
    if (this.#settings()?.accEnabled) games.push('acc');
    if (this.acEvo.state === 'ok' && this.acEvo.data.active) games.push('ac_evo');
    return games;
  });

  readonly #settings: () => T.Settings | null;

  constructor(settings: () => T.Settings | null) {
    this.#settings = settings;
  }

  async checkUser(): Promise<void> {
    const settings = this.#settings();
    if (!settings || !settings.apiKey) {
      this.user = { state: 'error', error: { key: 'backend.error.noApiKey' } };
      return;
    }
    this.user = { state: 'loading' };
    try {
      this.user = { state: 'ok', data: await commands.currentUser() };
    } catch (e) {
      this.user = { state: 'error', error: errorValue(e) };
    }
  }

  async checkVersion(): Promise<void> {
    try {
      this.version = { state: 'ok', data: await commands.checkVersion() };
    } catch (e) {
      this.version = { state: 'error', error: errorValue(e) };
    }
  }

  async checkAcc(): Promise<void> {
    try {
      this.acc = { state: 'ok', data: await commands.checkAcc() };
    } catch (e) {
      this.acc = { state: 'error', error: errorValue(e) };
    }
  }

  async checkAcEvo(): Promise<void> {
    try {
      this.acEvo = { state: 'ok', data: await commands.checkAcEvo() };
    } catch (e) {
      this.acEvo = { state: 'error', error: errorValue(e) };
    }
  }

  checkGames(): Promise<void> {
    return Promise.all([this.checkAcc(), this.checkAcEvo()]).then(() => undefined);
  }
}
