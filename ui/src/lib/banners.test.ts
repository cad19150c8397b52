import { describe, expect, it } from 'vitest';
import { buildBannerKind, updateOffer } from './banners.svelte';
import type { AppInfo, CheckState, VersionCheck } from './types';

function check(over: Partial<VersionCheck> = {}): CheckState<VersionCheck> {
  return {
    state: 'ok',
    data: {
      current: { version: '1.1.0', commit: 'a' },
      remote: { version: '1.2.0', commit: 'b', description: '' },
      is_newer: true,
      pre_release: false,
      update_supported: true,
      in_program_files: false,
      download_page: 'https://h',
      error: null,
      ...over,
    },
  };
}

const info = (build: AppInfo['build']): AppInfo => ({
  version: '1.1.0',
  commit: 'a',
  build,
  platform: 'linux',
  settings_file: '',
  log_dir: null,
});

describe('update offer', () => {
  it('keys a newer release by its version and the reinstall notice by "reinstall"', () => {
    expect(updateOffer(check(), null)?.key).toBe('1.2.0');
    expect(updateOffer(check(), '1.2.0')).toBeNull();
    expect(updateOffer(check({ remote: { version: '1.3.0', commit: '', description: '' } }), '1.2.0')?.key).toBe(
      '1.3.0',
    );
    expect(updateOffer(check({ is_newer: false }), null)).toBeNull();
    expect(updateOffer(check({ is_newer: false, in_program_files: true }), null)?.key).toBe('reinstall');
    expect(updateOffer(check({ in_program_files: true }), 'reinstall')).toBeNull();
    expect(updateOffer({ state: 'loading' }, null)).toBeNull();
    expect(updateOffer({ state: 'error', error: 'x' }, null)).toBeNull();
  });
});

describe('build banner', () => {
  it('shows for dev builds, and for pre-releases without a newer version', () => {
    expect(buildBannerKind(null, check(), false)).toBeNull();
    expect(buildBannerKind(info('dev'), check(), false)).toBe('dev');
    expect(buildBannerKind(info('dev'), check(), true)).toBeNull();
    expect(buildBannerKind(info('pre_release'), check(), false)).toBeNull();
    expect(buildBannerKind(info('pre_release'), check({ is_newer: false }), false)).toBe('pre_release');
    expect(buildBannerKind(info('pre_release'), { state: 'loading' }, false)).toBe('pre_release');
    expect(buildBannerKind(info('pre_release'), { state: 'error', error: 'x' }, false)).toBe('pre_release');
    expect(buildBannerKind(info('release'), check({ is_newer: false }), false)).toBeNull();
  });
});
