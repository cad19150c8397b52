// The page bridge that the window (or the test host) injects as
// window.__velmora before the page's script runs: call a command, listen to an
// event, and the shell's opener and dialogs.
export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  openDialog(options: Record<string, unknown>): Promise<string | null>;
  saveDialog(options: Record<string, unknown>): Promise<string | null>;
}

declare global {
  interface Window {
    __velmora?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__velmora;
  if (!b) throw new Error('The page bridge is missing');
  return b;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return bridge().listen(event, handler as (payload: unknown) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

// Only web, mail and phone addresses leave the page; anything else is refused.
export function isOpenableUrl(url: string): boolean {
  try {
    return ['http:', 'https:', 'mailto:', 'tel:'].includes(new URL(url).protocol);
  } catch {
    return false;
  }
}

export function openUrl(url: string): Promise<void> {
  if (!isOpenableUrl(url)) return Promise.reject(new Error(`Refused to open ${url}`));
  try {
    return bridge().openUrl(url);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function openDialog(options: Record<string, unknown>): Promise<string | null> {
  try {
    return bridge().openDialog(options);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function saveDialog(options: Record<string, unknown>): Promise<string | null> {
  try {
    return bridge().saveDialog(options);
  } catch (e) {
    return Promise.reject(e);
  }
}
