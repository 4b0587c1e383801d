import { describe, expect, it } from 'vitest';

import { parseReply, threadTimeLabel } from './assistant';

describe('file markers', () => {
  it.each([
    {
      name: 'a sentence, a PDF and an Excel marker',
      text: 'Rapor hazır. [[PDF:/home/u/İndirilenler/a.pdf]] [[EXCEL:/home/u/b.xlsx]]',
      shown: 'Rapor hazır.',
      pdfs: ['/home/u/İndirilenler/a.pdf'],
      excels: ['/home/u/b.xlsx'],
    },
    {
      name: 'Excel first in the text, PDF buttons still first',
      text: '[[EXCEL:/x/1.xlsx]] ve [[PDF:/x/2.pdf]]',
      shown: 've',
      pdfs: ['/x/2.pdf'],
      excels: ['/x/1.xlsx'],
    },
    { name: 'two PDFs in order', text: 'A [[PDF:/a.pdf]] B [[PDF:/b.pdf]]', shown: 'A  B', pdfs: ['/a.pdf', '/b.pdf'], excels: [] },
    { name: 'a blank path gives no file but is removed', text: 'Metin [[PDF:   ]] son', shown: 'Metin  son', pdfs: [], excels: [] },
    { name: 'the path is trimmed', text: '[[PDF:  /a b.pdf  ]]', shown: '', pdfs: ['/a b.pdf'], excels: [] },
    { name: 'no closing "]]" leaves the text alone', text: 'Yarım [[PDF:/a.pdf', shown: 'Yarım [[PDF:/a.pdf', pdfs: [], excels: [] },
    { name: 'the path ends at the first "]"', text: '[[PDF:/a]b.pdf]]', shown: 'b.pdf]]', pdfs: ['/a'], excels: [] },
    { name: 'no markers', text: '  Merhaba\n', shown: 'Merhaba', pdfs: [], excels: [] },
  ])('$name', ({ text, shown, pdfs, excels }) => {
    expect(parseReply(text)).toEqual({ text: shown, pdfs, excels });
  });
});

describe('thread time label', () => {
  const now = new Date(2026, 5, 5, 18, 0);
  it('hours and minutes today, day and short month before, nothing when unreadable', () => {
    expect(threadTimeLabel(new Date(2026, 5, 5, 9, 7).toISOString(), now)).toBe('09:07');
    expect(threadTimeLabel(new Date(2026, 5, 4, 23, 59).toISOString(), now)).toBe('4 Haz');
    expect(threadTimeLabel('', now)).toBe('');
    expect(threadTimeLabel('bozuk', now)).toBe('');
  });
});
