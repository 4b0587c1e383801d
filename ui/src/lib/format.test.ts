import { describe, expect, it } from 'vitest';

import { actorLabel, channelLabel, formatBytes, formatDateLong, statusBadge } from './format';

describe('statusBadge', () => {
  it.each([
    ['pending', 'Bekliyor', 'warning'],
    ['indexed', 'İndekslendi', 'secondary'],
    ['ready', 'Hazır', 'success'],
    ['delivered', 'Teslim Edildi', 'default'],
    ['IDLE', 'Boşta', 'outline'],
    ['WEDDING_SEARCH', 'Aranıyor', 'warning'],
    ['WEDDING_CONFIRMED', 'Düğün bulundu', 'secondary'],
    ['CONTACT_VERIFY', 'İletişim doğrulanıyor', 'warning'],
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

  it('names the job by the preset where the state found it', () => {
    expect(statusBadge('WEDDING_CONFIRMED', 'Çekim')).toEqual({ label: 'Çekim bulundu', variant: 'secondary' });
    expect(statusBadge('CONTACT_VERIFY', 'Çekim').label).toBe('İletişim doğrulanıyor');
  });

  // Every state the conversation engine stores has a Turkish label of its own.
  it.each(['IDLE', 'WEDDING_SEARCH', 'WEDDING_CONFIRMED', 'CONTACT_VERIFY', 'OTP_PENDING', 'VERIFIED', 'DELIVERED', 'BLOCKED'])(
    'conversation state %s is labelled',
    (state) => {
      expect(statusBadge(state).label).not.toBe(state);
      expect(statusBadge(state).label).not.toMatch(/[A-Z]{2,}|_/);
    },
  );
});

describe('channelLabel', () => {
  it.each([
    ['email', 'E-posta'],
    ['whatsapp', 'WhatsApp'],
    ['telegram', 'telegram'],
    ['toString', 'toString'],
  ])('%s', (channel, label) => {
    expect(channelLabel(channel)).toBe(label);
  });
});

describe('actorLabel', () => {
  it.each([
    ['photographer', 'Fotoğrafçı'],
    ['customer', 'Müşteri'],
    ['system', 'Sistem'],
    ['robot', 'robot'],
    ['constructor', 'constructor'],
  ])('%s', (actor, label) => {
    expect(actorLabel(actor)).toBe(label);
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
