import { describe, expect, it } from 'vitest';

import { choiceSummary, GiB, linkDays, MiB, notices, progressTitle, sendOutcomeToasts } from './delivery';

const file = (id: string, size: number, type = 'photo') => ({ id, size_bytes: size, file_type: type });
const summaryOf = (sizes: number[]) => choiceSummary(sizes.map((s, i) => file(`f${i}`, s)), new Set(sizes.map((_, i) => `f${i}`)));

describe('choice summary', () => {
  it('counts only the chosen files, by kind, with their total', () => {
    const files = [file('a', 10, 'photo'), file('b', 20, 'video'), file('c', 30, 'photo'), file('d', 40, 'other')];
    expect(choiceSummary(files, new Set(['a', 'b', 'd']))).toEqual({ count: 3, photos: 1, videos: 1, bytes: 70 });
    expect(choiceSummary(files, new Set())).toEqual({ count: 0, photos: 0, videos: 0, bytes: 0 });
  });
});

describe('link days', () => {
  it.each([
    [0, 14],
    [20 * GiB - 1, 14],
    [20 * GiB, 21],
    [25 * GiB, 21],
    [50 * GiB - 1, 21],
    [50 * GiB, 30],
  ])('%d bytes: %d days', (bytes, days) => expect(linkDays(bytes)).toBe(days));
});

describe('notices and progress titles', () => {
  it.each([
    { name: 'one file of 300 MiB', sizes: [300 * MiB], kinds: ['one-file'], title: 'Gönderiliyor (ZIP yok)…' },
    { name: 'one file of 100 MiB', sizes: [100 * MiB], kinds: [], title: 'Gönderiliyor (ZIP yok)…' },
    { name: 'one file of 6 GiB', sizes: [6 * GiB], kinds: ['one-file', 'large'], title: 'Gönderiliyor (ZIP yok)…' },
    { name: 'three files of exactly 512 MiB', sizes: [256 * MiB, 128 * MiB, 128 * MiB], kinds: [], title: 'ZIP paketleniyor (512 MB)…' },
    { name: 'two files just above 512 MiB', sizes: [256 * MiB, 256 * MiB + 1], kinds: ['several-files'], title: 'E-posta hazırlanıyor (512 MB)…' },
    { name: 'several files of 25 GiB', sizes: [10 * GiB, 15 * GiB], kinds: ['several-files', 'large'], title: 'E-posta hazırlanıyor (25 GB)…' },
  ])('$name', ({ sizes, kinds, title }) => {
    const s = summaryOf(sizes);
    expect(notices(s).map((n) => n.kind)).toEqual(kinds);
    expect(progressTitle(s)).toBe(title);
  });

  it('tells the link days and the disk space in the large-package notice', () => {
    const [, large] = notices(summaryOf([10 * GiB, 15 * GiB]));
    expect(large.text).toBe(
      'Büyük paket: ZIP oluşturma uzun sürebilir. Diskte yaklaşık 25 GB ek alan gerekir. İndirme linki 21 gün geçerlidir — müşterinin indirmeyi tamamlaması için yeterli süre tanınır.',
    );
    expect(notices(summaryOf([50 * GiB]))[1].text).toContain('İndirme linki 30 gün');
  });
});

describe('send outcome toasts', () => {
  it.each([
    {
      name: 'mail sent, with a link',
      r: { delivery: { link_url: 'https://x/d' }, email_sent: true },
      want: ['success:Dosyalar gönderildi: a@b.tr', 'info:İndirme linki Teslimat sekmesinde.'],
    },
    {
      name: 'mail failed with its reason, with a link',
      r: { delivery: { link_url: 'https://x/d' }, email_sent: false, email_error: 'SMTP ayarları yapılandırılmamış' },
      want: [
        'success:ZIP hazır — teslimat kaydı oluşturuldu.',
        'info:E-posta gitmedi (internet/SMTP): SMTP ayarları yapılandırılmamış · Teslimat sekmesinden «E-postayı Tekrar Gönder» kullanın. ZIP yeniden oluşturulmaz.',
        'info:İndirme linki Teslimat sekmesinde.',
      ],
    },
    {
      name: 'mail failed without a reason, no link',
      r: { delivery: { link_url: null }, email_sent: false, email_error: null },
      want: ['success:ZIP hazır — teslimat kaydı oluşturuldu.', 'info:E-posta gitmedi. Teslimat sekmesinden tekrar gönderebilirsiniz.'],
    },
  ])('$name', ({ r, want }) => {
    expect(sendOutcomeToasts(r, 'a@b.tr').map((t) => `${t.variant}:${t.text}`)).toEqual(want);
  });
});
