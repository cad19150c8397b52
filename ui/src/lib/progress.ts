// The percentage a progress bar shows: rounded, at most 100, 0 without a total.
export function progressPercent(current: number, total: number): number {
  if (!total) return 0;
  return Math.min(100, Math.round((current / total) * 100));
}
