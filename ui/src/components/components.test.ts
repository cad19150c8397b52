import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ConfirmButton from './ConfirmButton.svelte';
import LockIndicator from './LockIndicator.svelte';
import ProgressBar from './ProgressBar.svelte';

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const instance = mount(component as never, { target, props } as never);
  flushSync();
  return { target, destroy: () => unmount(instance) };
}

describe('ConfirmButton', () => {
  it('disarms itself after 3 seconds and runs once on a second click in time', () => {
    vi.useFakeTimers();
    const onconfirm = vi.fn();
    const { target } = render(ConfirmButton, { onconfirm, class: 'btn ghost small' });
    const button = target.querySelector('button')!;
    button.click();
    flushSync();
    expect(button.dataset.armed).toBe('true');
    expect(button.className).toBe('btn danger small');
    vi.advanceTimersByTime(3000);
    flushSync();
    expect(button.dataset.armed).toBe('false');
    expect(button.className).toBe('btn ghost small');
    button.click();
    button.click();
    flushSync();
    expect(onconfirm).toHaveBeenCalledTimes(1);
  });
});

describe('LockIndicator', () => {
  it.each([
    [{ foreign: true, locked: false }, true, 'unlock'],
    [{ foreign: false, locked: true }, false, 'lock'],
  ])('%j', (state, badge, icon) => {
    const { target } = render(LockIndicator, {
      item: { lock_source: state.locked ? 'settings' : null, ...state },
    });
    expect(!!target.querySelector('.badge')).toBe(badge);
    expect(target.querySelector(icon === 'lock' ? '.closed' : '.open')).not.toBeNull();
  });

  it('shows nothing for an unlocked livery of the client', () => {
    const { target } = render(LockIndicator, { item: { foreign: false, locked: false } });
    expect(target.textContent?.trim()).toBe('');
  });
});

describe('ProgressBar', () => {
  it('caps at 100 and is empty without a total', () => {
    const { target } = render(ProgressBar, { current: 7, total: 3 });
    expect(target.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')).toBe('100');
    const empty = render(ProgressBar, { current: 0, total: 0, running: false });
    expect(empty.target.querySelector('.fill')?.getAttribute('style')).toContain('width: 0%');
  });
});
