// Times shown in a zone east of UTC: the zone is set before the formatters are made.
import { beforeAll, describe, expect, it } from 'vitest';

process.env.TZ = 'Europe/Istanbul';

let formatDateTime: (t: string) => string;
let threadTimeLabel: (t: string, now?: Date) => string;

beforeAll(async () => {
  ({ formatDateTime } = await import('./format'));
  ({ threadTimeLabel } = await import('./assistant'));
});

describe('times east of UTC', () => {
  it.each([
    ['2026-06-05T11:30:00Z', '05.06.2026 14:30:00'],
    ['2026-12-31T21:30:00Z', '01.01.2027 00:30:00'],
    ['2026-06-05 11:30:00', '05.06.2026 14:30:00'],
    ['2026-06-05T11:30:00.250+00:00', '05.06.2026 14:30:00'],
    ['dün akşam', 'dün akşam'],
    ['', ''],
  ])('%s shows as %s', (stored, shown) => expect(formatDateTime(stored)).toBe(shown));

  it('a thread updated before local midnight is yesterday even when UTC says today', () => {
    // 23:30 local on 4 June is 20:30 UTC; now is 00:30 local on 5 June (21:30 UTC on the 4th).
    const now = new Date('2026-06-04T21:30:00Z');
    expect(threadTimeLabel('2026-06-04T20:30:00Z', now)).toBe('4 Haz');
    expect(threadTimeLabel('2026-06-04T21:10:00Z', now)).toBe('00:10');
  });
});
