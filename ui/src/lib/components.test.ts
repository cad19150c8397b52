import { describe, expect, it } from 'vitest';
import { progressPercent } from './progress';

describe('progressPercent', () => {
  it.each([
    [7, 3, 100],
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
  ])('%i of %i is %i %%', (current, total, percent) => {
    expect(progressPercent(current, total)).toBe(percent);
  });
});
