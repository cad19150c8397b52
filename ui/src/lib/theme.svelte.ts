// The colour scheme: "system", "light" or "dark", kept in local storage under "theme".
export type ThemeSetting = 'system' | 'light' | 'dark';
const STORAGE_KEY = 'theme';

function readStored(): ThemeSetting {
  try {
    const v = localStorage.getItem(STORAGE_KEY);
    if (v === 'system' || v === 'light' || v === 'dark') return v;
  } catch {
    // Storage that cannot be read gives the default.
  }
  return 'system';
}

class Theme {
  current = $state<ThemeSetting>(readStored());
  systemDark = $state(false);
  dark = $derived(this.current === 'dark' || (this.current === 'system' && this.systemDark));

  constructor() {
    if (typeof window !== 'undefined' && window.matchMedia) {
      const query = window.matchMedia('(prefers-color-scheme: dark)');
      this.systemDark = query.matches;
      query.addEventListener?.('change', (e) => (this.systemDark = e.matches));
    }
  }

  set(value: ThemeSetting) {
    this.current = value;
    try {
      localStorage.setItem(STORAGE_KEY, value);
    } catch {
      // The choice then holds for this page's life only.
    }
  }
}

export const theme = new Theme();

// Keeps the class "dark" on the document root exactly while the theme is dark.
export function bindDocumentTheme() {
  $effect.root(() => {
    $effect(() => {
      document.documentElement.classList.toggle('dark', theme.dark);
    });
  });
}
