// The hash router: "#/liveries?status=failed" gives the path "/liveries" and
// the parameter status=failed.
export interface Route {
  path: string;
  params: URLSearchParams;
}

export const ROUTES = ['/', '/liveries', '/garage', '/collections', '/settings', '/sync'] as const;
export type RoutePath = (typeof ROUTES)[number];

export function parseHash(hash: string): Route {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash;
  const q = raw.indexOf('?');
  const path = (q >= 0 ? raw.slice(0, q) : raw) || '/';
  const params = new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '');
  return { path, params };
}

export function routeOf(path: string): RoutePath {
  return (ROUTES as readonly string[]).includes(path) ? (path as RoutePath) : '/';
}

class Router {
  current = $state<Route>(parseHash(typeof location === 'undefined' ? '' : location.hash));
  navigations = $state(0);
  path = $derived(this.current.path);
  params = $derived(this.current.params);

  constructor() {
    if (typeof window !== 'undefined') {
      window.addEventListener('hashchange', () => {
        this.navigations++;
        this.current = parseHash(location.hash);
      });
    }
  }

  // Sets the hash: a new history entry.
  go(path: string, params: Record<string, string> = {}) {
    const query = new URLSearchParams(params).toString();
    location.hash = query ? `${path}?${query}` : path;
  }

  // Like go, but in place of the current history entry: Back skips it.
  replace(path: string, params: Record<string, string> = {}) {
    const query = new URLSearchParams(params).toString();
    const hash = query ? `#${path}?${query}` : `#${path}`;
    history.replaceState(history.state, '', hash);
    this.current = parseHash(hash);
  }

  back() {
    if (this.navigations > 0) history.back();
    else this.go('/');
  }
}

export const router = new Router();
