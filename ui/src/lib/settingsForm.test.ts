import { describe, expect, it } from 'vitest';

import {
  backupFileName,
  completeSettings,
  gmailFill,
  imapTestCopy,
  isErrorResult,
  numberField,
  overlayUntouched,
  pickAiModel,
  presetChangeText,
  SerialQueue,
  studioValid,
  withGroqKey,
  withSmtpFrom,
  wizardStartRecord,
} from './settingsForm';
import { labelsForPreset } from './workspace';

describe('pickAiModel', () => {
  it.each([
    ['bundled', 'gemini-2.5-flash-lite', 'gemini-2.5-flash-lite'],
    ['bundled', 'gemini-2.0-flash', 'gemini-2.5-flash'],
    ['bundled', '', 'gemini-2.5-flash'],
    ['gemini', 'gemini-2.0-flash', 'gemini-2.0-flash'],
    ['gemini', 'gpt-4o', 'gemini-2.5-flash'],
    ['groq', 'llama-3.1-8b-instant', 'llama-3.1-8b-instant'],
    ['groq', 'gemini-2.5-flash', 'llama-3.3-70b-versatile'],
    ['openai', 'llama-3.1-8b-instant', 'gpt-4o-mini'],
    ['openai', 'gpt-4.1-mini', 'gpt-4.1-mini'],
    ['off', 'gpt-4o', 'gemini-2.5-flash'],
    ['off', '', 'gemini-2.5-flash'],
  ])('%s with "%s" gives %s', (provider, model, expected) => {
    expect(pickAiModel(provider, model)).toBe(expected);
  });
});

describe('completeSettings', () => {
  it.each([
    [{}, { workspace_preset: 'wedding', tunnel_provider: 'auto', ai_provider: 'bundled', openai_model: 'gemini-2.5-flash', public_download_url: '', ngrok_authtoken: '', cloudflared_token: '', cloudflared_url: '' }],
    [{ ai_provider: '', openai_model: 'gemini-2.0-flash' }, { ai_provider: 'bundled', openai_model: 'gemini-2.5-flash' }],
    [{ ai_provider: 'groq', openai_model: '' }, { ai_provider: 'groq', openai_model: 'llama-3.3-70b-versatile' }],
    [{ workspace_preset: 'photo', tunnel_provider: 'bore', cloudflared_url: 'https://x.example.com' }, { workspace_preset: 'photo', tunnel_provider: 'bore', cloudflared_url: 'https://x.example.com' }],
  ])('%j is completed', (raw, expected) => {
    expect(completeSettings(raw)).toMatchObject(expected);
  });

  it('keeps every other key as it came', () => {
    expect(completeSettings({ smtp_host: 'h', dark_mode: true, service_url: 'https://s.example.com' })).toMatchObject({ smtp_host: 'h', dark_mode: true, service_url: 'https://s.example.com' });
  });
});

describe('number fields', () => {
  it.each([
    ['587', 587],
    ['12a', 12],
    ['', 0],
    ['a12', 0],
    ['0993', 993],
  ])('"%s" sends %d', (text, n) => {
    expect(numberField(text)).toBe(n);
  });
});

describe('the field-change confirmation', () => {
  it('names both presets by title and the active vocabulary', () => {
    expect(presetChangeText('wedding', 'real_estate', labelsForPreset('wedding'))).toBe(
      'İş türünü «Düğün fotoğrafçılığı» → «Emlak fotoğraf / video» olarak değiştiriyorsunuz.\n\n' +
        'Tüm düğünler, izlenen klasörler, mesajlar, teslimatlar ve asistan geçmişi silinecek. Ayarlarınız korunur, dosyalarınız diskte kalır.\n\n' +
        'Devam edilsin mi?',
    );
  });

  it.each([
    ['photo', 'Tüm çekimler, izlenen'],
    ['real_estate', 'Tüm ilanlar, izlenen'],
    ['generic', 'Tüm projeler, izlenen'],
  ])('in the %s vocabulary says "%s"', (active, words) => {
    expect(presetChangeText(active, 'wedding', labelsForPreset(active))).toContain(words);
  });

  it('names an unknown id by itself', () => {
    expect(presetChangeText('eski', 'photo', labelsForPreset('photo'))).toContain('«eski» → «Fotoğraf stüdyosu»');
  });
});

describe('derived copies of the form', () => {
  it.each([
    [{ smtp_user: 'u@example.com', smtp_from: '' }, 'u@example.com'],
    [{ smtp_user: 'u@example.com', smtp_from: 'studyo@example.com' }, 'studyo@example.com'],
    [{ smtp_user: '', smtp_from: '' }, ''],
  ])('smtp_from of %j is %s', (form, from) => {
    expect(withSmtpFrom(form).smtp_from).toBe(from);
  });

  it('the IMAP test copy fills the account from SMTP and leaves the form alone', () => {
    const form = { smtp_user: 'u@example.com', smtp_password: 'p', imap_user: '', imap_password: '', imap_host: '', imap_port: 0, smtp_from: '' };
    expect(imapTestCopy(form)).toMatchObject({ imap_user: 'u@example.com', imap_password: 'p', imap_host: 'imap.gmail.com', imap_port: 993, smtp_from: 'u@example.com' });
    expect(form.imap_port).toBe(0);
    expect(imapTestCopy({ ...form, imap_user: 'i', imap_password: 'q', imap_host: 'imap.example.com', imap_port: 143 })).toMatchObject({
      imap_user: 'i',
      imap_password: 'q',
      imap_host: 'imap.example.com',
      imap_port: 143,
    });
  });

  it.each([
    [{ smtp_user: 'u', smtp_password: 'p', imap_user: 'old', imap_password: 'kept' }, { imap_user: 'u', imap_password: 'kept' }],
    [{ smtp_user: '', smtp_password: 'p', imap_user: 'old', imap_password: '' }, { imap_user: 'old', imap_password: 'p' }],
  ])('"Gmail ile doldur" on %j', (form, expected) => {
    expect(gmailFill(form)).toEqual({ ...form, imap_host: 'imap.gmail.com', imap_port: 993, ...expected });
  });
});

describe('result colours', () => {
  it.each([
    ['Hata: bağlantı reddedildi', true],
    ['Hata', true],
    ['SMTP bağlantısı başarılı', false],
    ['Bağlantı hatası', false],
  ])('"%s" is an error: %s', (text, error) => {
    expect(isErrorResult(text)).toBe(error);
  });
});

describe('backup name', () => {
  it('uses the UTC date, so just after midnight east of UTC it is the day before', () => {
    // 00:30 on 1 March in Istanbul (UTC+3) is 21:30 on 28 February in UTC.
    expect(backupFileName(new Date('2026-03-01T00:30:00+03:00'))).toBe('vellano-yedek-2026-02-28.zip');
    expect(backupFileName(new Date('2026-03-01T12:00:00Z'))).toBe('vellano-yedek-2026-03-01.zip');
  });
});

describe('wizard rules', () => {
  it.each([
    [{ photographer_name: 'Ab', photographer_email: 'a@b' }, true],
    [{ photographer_name: ' A ', photographer_email: 'a@b' }, false],
    [{ photographer_name: 'Örnek Stüdyo', photographer_email: 'studyo.example.com' }, false],
    [{ photographer_name: '', photographer_email: '' }, false],
  ])('studio %j valid: %s', (s, ok) => {
    expect(studioValid(s)).toBe(ok);
  });

  it('typing a Groq key and deleting it leaves the bundled provider', () => {
    const start = wizardStartRecord('https://api.vellano.app');
    expect(start).toMatchObject({ ai_provider: 'bundled', openai_model: 'gemini-2.5-flash' });
    const typed = withGroqKey(start, 'gsk_1');
    expect(typed).toMatchObject({ ai_provider: 'groq', openai_model: 'llama-3.3-70b-versatile', groq_api_key: 'gsk_1' });
    expect(withGroqKey(typed, '')).toMatchObject({ ai_provider: 'bundled', openai_model: 'gemini-2.5-flash', groq_api_key: '' });
  });

  it('has all 29 keys in its starting record', () => {
    expect(Object.keys(wizardStartRecord('x'))).toHaveLength(29);
  });

  it('lays the stored record only over untouched fields', () => {
    const current = { ...wizardStartRecord('x'), photographer_name: 'Yazılan', workspace_preset: 'photo' };
    const stored = { photographer_name: 'Kayıtlı', smtp_host: 'smtp.example.com', workspace_preset: 'video' };
    expect(overlayUntouched(current, stored, new Set(['photographer_name', 'workspace_preset']))).toMatchObject({
      photographer_name: 'Yazılan',
      smtp_host: 'smtp.example.com',
      workspace_preset: 'photo',
    });
    expect(overlayUntouched(current, stored, new Set())).toMatchObject({ photographer_name: 'Kayıtlı', workspace_preset: 'video' });
    expect(overlayUntouched(current, { workspace_preset: '' }, new Set()).workspace_preset).toBe('photo');
  });
});

describe('SerialQueue', () => {
  it('starts each job only after the one before has settled, even a failed one', async () => {
    const q = new SerialQueue();
    const log: string[] = [];
    let releaseFirst!: () => void;
    const first = q.run(
      () =>
        new Promise<void>((resolve) => {
          log.push('1 start');
          releaseFirst = () => {
            log.push('1 end');
            resolve();
          };
        }),
    );
    const second = q.run(async () => {
      log.push('2 start');
      throw 'hata';
    });
    const third = q.run(async () => {
      log.push('3 start');
      return 3;
    });
    await Promise.resolve();
    expect(log).toEqual(['1 start']);
    releaseFirst();
    await first;
    await expect(second).rejects.toBe('hata');
    await expect(third).resolves.toBe(3);
    expect(log).toEqual(['1 start', '1 end', '2 start', '3 start']);
  });
});
