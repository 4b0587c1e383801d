import { describe, expect, it } from 'vitest';

import { DEFAULT_FILTER, indexJobs, isFilterActive, shownJobs, type ListFilter } from './jobList';
import { foldSearchText, recordMatchesQuery, searchTokens, tokenMatches } from './search';
import type { Wedding } from './types';
import { PLACEHOLDER_EMAIL } from './constants';

describe('foldSearchText', () => {
  it.each([
    ['IŞIK', 'isik'],
    ['Işık', 'isik'],
    ['isik', 'isik'],
    ['İSTANBUL', 'istanbul'],
    ['Çağla Öztürk', 'cagla ozturk'],
    ['ŞÜKRÜ ĞÖÇ', 'sukru goc'],
    ['a\u00a0b', 'a b'],
    ['\uff21\uff39\uff33\uff25', 'ayse'], // full-width letters fold through NFKC
    ['ﬁle', 'file'],
  ])('%j', (text, folded) => {
    expect(foldSearchText(text)).toBe(folded);
  });
});

describe('searchTokens', () => {
  it('splits camel case and Turkish capitals', () => {
    expect(searchTokens('AyşeYılmaz')).toEqual(['ayse', 'yilmaz']);
    expect(searchTokens('canÇelik')).toEqual(['can', 'celik']);
  });

  it.each([' ', '\t', '\u00a0', '_', '.', ',', ';', ':', '|', '/', '\\', '+', '&', '(', ')', '[', ']', '{', '}', "'", '"', '!', '?', '@', '#', '·', '•', '–', '—', '-'])(
    'splits at %j',
    (sep) => {
      expect(searchTokens(`ali${sep}${sep}veli`)).toEqual(['ali', 'veli']);
    },
  );

  it('drops empty pieces', () => {
    expect(searchTokens('  ')).toEqual([]);
    expect(searchTokens('-- , ;')).toEqual([]);
  });
});

describe('tokenMatches', () => {
  const tokens = new Set(['ahmet', 'ay']);
  it.each([
    ['ahmetler', true],
    ['ah', true],
    ['aylar', false], // a record token under 3 characters is no prefix
    ['mehmet', false],
  ])('%s', (token, yes) => {
    expect(tokenMatches(token, tokens, 'ahmet ay')).toBe(yes);
  });
});

const job = (over: Partial<Wedding>): Wedding => ({
  id: over.id ?? 'x',
  date: '2024-05-12',
  venue: 'Grand Hotel',
  email_primary: 'ayse@gmail.com',
  phone_primary: '05321234567',
  status: 'ready',
  ...over,
});

describe('recordMatchesQuery', () => {
  const ayse = job({ bride_name: 'Ayşe', groom_name: 'Işık', venue: 'Çağla Bahçe' });
  it.each([
    ['', true],
    ['   ', true],
    [' -,; ', true],
    ['ayse', true],
    ['ISIK', true],
    ['cagla', true],
    ['ayşe yılmaz', false],
    ['ayşe ışık', true],
    ['mayis', true],
    ['hazir', true],
    ['gmail', true],
    ['0532', true],
    ['ahmetler', false],
    ['İSIK', true],
  ])('%j', (query, yes) => {
    expect(recordMatchesQuery(ayse, query, 'Hazır')).toBe(yes);
  });

  it('lets a longer word pass on a name', () => {
    const ahmet = job({ bride_name: 'Ahmet' });
    expect(recordMatchesQuery(ahmet, 'ahmetler', 'Hazır')).toBe(true);
    expect(recordMatchesQuery(ahmet, 'ah', 'Hazır')).toBe(true);
  });
});

describe('shownJobs', () => {
  const jobs = [
    job({ id: '1', bride_name: 'Deniz', date: '2024-03-01', status: 'pending' }),
    job({ id: '2', bride_name: 'Çağla', date: '2024-05-01', email_primary: PLACEHOLDER_EMAIL }),
    job({ id: '3', bride_name: 'Can', date: '2024-05-01' }),
    job({ id: '4', bride_name: 'Ceren', date: '2024-01-01', email_primary: 'yok' }),
  ];
  const ix = indexJobs(jobs);
  const ids = (f: Partial<ListFilter>) => shownJobs(ix, { ...DEFAULT_FILTER, ...f }, 'wedding').map((j) => j.id);

  it('sorts names with Turkish collation', () => {
    expect(ids({ sort: 'name-asc' })).toEqual(['3', '4', '2', '1']);
  });

  it('sorts by date and keeps the core order among equal dates', () => {
    expect(ids({})).toEqual(['2', '3', '1', '4']);
    expect(ids({ sort: 'date-asc' })).toEqual(['4', '1', '2', '3']);
  });

  it('filters by status and missing contact (only the placeholder counts)', () => {
    expect(ids({ status: 'pending' })).toEqual(['1']);
    expect(ids({ status: 'delivered' })).toEqual([]);
    expect(ids({ missingOnly: true })).toEqual(['2']);
  });

  it('searches', () => {
    expect(ids({ search: 'cagla' })).toEqual(['2']);
  });
});

describe('isFilterActive', () => {
  it.each<[Partial<ListFilter>, boolean]>([
    [{}, false],
    [{ search: '   ' }, false],
    [{ search: ' a ' }, true],
    [{ status: 'ready' }, true],
    [{ sort: 'date-asc' }, true],
    [{ missingOnly: true }, true],
  ])('%j', (f, yes) => {
    expect(isFilterActive({ ...DEFAULT_FILTER, ...f })).toBe(yes);
  });
});
