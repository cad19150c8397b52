// The sync log page's filter: all lines without a search text and without
// "problems only"; otherwise the lines that are problems (when asked) and whose
// rendered message holds the search text, letter case ignored.
export interface LogLine {
  level: string;
  message: unknown;
}

export function filterLog<E extends LogLine>(
  entries: E[],
  search: string,
  problemsOnly: boolean,
  render: (message: unknown) => string,
): E[] {
  const needle = search.trim().toLowerCase();
  if (!needle && !problemsOnly) return entries;
  return entries.filter(
    (e) =>
      (!problemsOnly || e.level !== 'info') &&
      (!needle || render(e.message).toLowerCase().includes(needle)),
  );
}

export function problemCount(entries: LogLine[]): number {
  let n = 0;
  for (const e of entries) if (e.level !== 'info') n++;
  return n;
}

// Whether a scrolled box is at its end (less than 24 pixels away).
export function nearEnd(box: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 24;
}
