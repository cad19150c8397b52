// The page bridge that the window (or the test host) injects as
// window.__velmora: call a command, listen to an event.
export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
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
  return bridge().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, handler as (payload: unknown) => void);
}
