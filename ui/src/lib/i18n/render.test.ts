import { describe, expect, it } from 'vitest';
import en from '../../../../src/i18n/en.json';
import { flatten, uiCatalogue, type MessageTree } from './catalogue';
import {
  ddsFileList,
  effectiveDdsLevels,
  format,
  gameLabel,
  htmlToText,
  logLinesText,
  messageText,
  parseDdsVariants,
  relativeTime,
  richSegments,
  absoluteTime,
} from './render';

describe('catalogue', () => {
  const flat = Object.fromEntries(
    Object.entries(uiCatalogue).map(([id, l]) => [id, flatten(l.messages as MessageTree)]),
  );
  const marks = (leaf: unknown) => {
    const text = typeof leaf === 'string' ? leaf : Object.values(leaf as object).join('|');
    return [...text.matchAll(/\{(\w+)\}|<\/?(\w+)>/g)].map((m) => m[0]).sort();
  };

  it('has the same keys in the same order, placeholders, tags and plural shape in every language', () => {
    const enKeys = [...flat.en.keys()];
    for (const id of ['de', 'it']) {
      expect([...flat[id].keys()]).toEqual(enKeys);
      for (const key of enKeys) {
        const a = flat.en.get(key)!;
        const b = flat[id].get(key)!;
        expect([key, typeof b]).toEqual([key, typeof a]);
        expect([key, ...marks(b)]).toEqual([key, ...marks(a)]);
      }
    }
  });

  it('takes its English texts from the back end’s en.json', () => {
    expect(uiCatalogue.en.messages).toBe(en);
    expect(Object.keys(en)[0]).toBe('backend');
  });
});

describe('format', () => {
  it.each([
    [1, '1 new news post'],
    [0, '0 new news posts'],
    [2, '2 new news posts'],
    ['1', '1 new news post'],
    [{ key: 'backend.raw', params: { text: 'x' } }, 'x new news posts'],
  ])('chooses the plural form for count %j', (count, text) => {
    expect(format('rail.unreadNews', { count }, 'en')).toBe(text);
  });

  it('leaves a placeholder without a value visible', () => {
    expect(format('rail.unreadNews', {}, 'en')).toBe('{count} new news posts');
  });

  it('groups numbers by the locale', () => {
    expect(format('log.lines', { count: 5000 }, 'en')).toBe('5,000 lines');
    expect(format('log.lines', { count: 5000 }, 'de')).toBe('5.000 Zeilen');
  });

  it('shows a missing key with its parameters, nested messages rendered', () => {
    const nested = { key: 'backend.raw', params: { text: 'inner' } };
    expect(format('backend.nothing', { path: '/x', error: nested }, 'en')).toBe(
      'backend.nothing (path=/x, error=inner)',
    );
    expect(format('dash.nothing', undefined, 'de')).toBe('dash.nothing');
  });

  it('renders a nested back-end message in the same language', () => {
    const error = { key: 'backend.raw', params: { text: 'timeout' } };
    expect(format('dash.connectFailedDetail', { error }, 'de')).toBe(
      'timeout. Bitte prüfe deinen API-Schlüssel und deine Internetverbindung.',
    );
  });

  it('renders message values', () => {
    expect(messageText(null, 'en')).toBe('');
    expect(messageText('plain', 'en')).toBe('plain');
    expect(messageText({ key: 'nav.garage' }, 'it')).toBe('Garage');
  });
});

describe('times', () => {
  const now = 1_700_000_000_000;
  const ago = (s: number) => now / 1000 - s;
  it.each([
    [0, 'never'],
    [ago(59), 'just now'],
    [ago(60), '1 minute ago'],
    [ago(90), '1 minute ago'],
    [ago(150), '2 minutes ago'],
    [now / 1000 + 90, 'in 2 minutes'],
    [ago(36 * 3600), 'yesterday'],
    [ago(7 * 86400), 'last week'],
  ])('relativeTime(%s)', (t, text) => {
    expect(relativeTime(t, 'en', now)).toBe(text);
  });

  it('gives no absolute time for 0', () => {
    expect(absoluteTime(0, 'en')).toBe('');
  });
});

describe('htmlToText', () => {
  it.each([
    ['<p>One</p><p>Two</p>', 'One\nTwo'],
    ['One<BR/>Two', 'One\nTwo'],
    ['<p>One</p><br><br><br><br><p>Two</p>', 'One\n\nTwo'],
    ['Fish &amp; Chips', 'Fish & Chips'],
    ['<img src=x onerror="window.__pwned=1">Hi', 'Hi'],
  ])('%s', (html, text) => {
    expect(htmlToText(html)).toBe(text);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

describe('rich text', () => {
  it('cuts tagged pieces, leaving lone tags as written', () => {
    expect(richSegments('a <code>b</code> c <link>d')).toEqual([
      { tag: null, text: 'a ' },
      { tag: 'code', text: 'b' },
      { tag: null, text: ' c <link>d' },
    ]);
  });
});

describe('DDS levels', () => {
  it.each([
    ['auto', null],
    ['AUTO ', null],
    ['', null],
    ['7,x', null],
    ['_2, 1,1', [1, 2]],
  ])('parseDdsVariants(%j)', (text, levels) => {
    expect(parseDdsVariants(text)).toEqual(levels);
  });

  it('resolves automatic levels and lists files', () => {
    expect(effectiveDdsLevels('auto', 3)).toEqual([1]);
    expect(effectiveDdsLevels('auto', 0)).toEqual([0]);
    expect(ddsFileList([0, 2])).toBe('_0.dds, _2.dds');
  });
});

it('labels games', () => {
  expect(gameLabel('ac_evo', 'de')).toBe('AC EVO');
  expect(gameLabel('other', 'en')).toBe('Other game');
});

it('writes log lines as text', () => {
  const text = logLinesText(
    [
      { time: 0, level: 'info', message: { key: 'backend.raw', params: { text: 'a' } } },
      { time: 1, level: 'error', message: 'b' },
    ],
    'en',
  );
  expect(text).toBe('1970-01-01T00:00:00.000Z INFO  a\n1970-01-01T00:00:00.001Z ERROR b');
});
