import { describe, expect, it } from 'vitest';

import { formatBytes, formatDateLong, statusBadge } from './format';

describe('statusBadge', () => {
  it.each([
    ['pending', 'Bekliyor', 'warning'],
    ['indexed', 'İndekslendi', 'secondary'],
    ['ready', 'Hazır', 'success'],
    ['delivered', 'Teslim Edildi', 'default'],
    ['IDLE', 'Boşta', 'outline'],
    ['WEDDING_SEARCH', 'Aranıyor', 'warning'],
    ['OTP_PENDING', 'Doğrulama', 'warning'],
    ['VERIFIED', 'Doğrulandı', 'success'],
    ['DELIVERED', 'Gönderildi', 'success'],
    ['BLOCKED', 'Engellendi', 'destructive'],
    ['STUDIO_REVIEW', 'Stüdyo bakacak', 'warning'],
    ['archived', 'archived', 'outline'],
    ['toString', 'toString', 'outline'],
    ['Ready', 'Ready', 'outline'],
  ])('%s', (status, label, variant) => {
    expect(statusBadge(status)).toEqual({ label, variant });
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [1073741824, '1 GB'],
    [1.5 * 1024 ** 4, '1.5 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatDateLong', () => {
  it('shows the calendar day of the text west of UTC', () => {
    process.env.TZ = 'America/Los_Angeles';
    // The zone is in force: UTC midnight is the evening before here.
    expect(new Date('2025-06-05T00:00:00Z').getDate()).toBe(4);
    expect(formatDateLong('2025-06-05')).toBe('5 Haziran 2025');
    expect(formatDateLong('2024-05-12')).toBe('12 Mayıs 2024');
    expect(formatDateLong('2024-01-01')).toBe('1 Ocak 2024');
    process.env.TZ = 'UTC';
  });

  it.each(['', 'yarın', '2024-02-30', '2024-13-01'])('gives back %j when it cannot be read', (text) => {
    expect(formatDateLong(text)).toBe(text);
  });
});
