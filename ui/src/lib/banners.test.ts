import { afterEach, describe, expect, it, vi } from 'vitest';

import {
  feedbackBases,
  feedbackLongEnough,
  feedbackSentHere,
  fetchInbox,
  inboxQuery,
  installBannerText,
  installSourceText,
  installTitle,
  itemReplies,
  markRead,
  profileView,
  sendFeedback,
  shouldRefreshLinks,
  SingleFlight,
  splitNotes,
  tunnelLook,
  tunnelText,
  SERVER_DOWN_TEXT,
  TunnelStatusTracker,
  unreadItems,
} from './banners';

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe('tunnel rules', () => {
  it.each([
    [{ ready: true, url: 'https://abc.trycloudflare.com' }, true],
    [{ ready: true, url: 'https://abc.NGROK-free.app' }, false],
    [{ ready: true, url: null }, false],
    [{ ready: false, url: 'https://abc.example.com' }, false],
  ])('%j refreshes links: %s', (s, refresh) => {
    expect(shouldRefreshLinks(s)).toBe(refresh);
  });

  it.each([
    [null, 'Bağlantı kontrol ediliyor'],
    [{ ready: true, url: 'https://a.example.com', message: 'x' }, 'Bağlantı aktif — müşteri teslimatlarına hazır'],
    [{ ready: true, url: null, message: 'Adres bekleniyor' }, 'Adres bekleniyor'],
    [{ ready: false, message: '' }, 'Bağlantı hazırlanıyor'],
    [{ ready: true, url: 'https://a.example.com', message: 'x', server_listening: true }, 'Bağlantı aktif — müşteri teslimatlarına hazır'],
    [{ ready: true, url: 'https://a.example.com', message: 'x', server_listening: null }, 'Bağlantı aktif — müşteri teslimatlarına hazır'],
    [{ ready: false, url: null, message: 'Port 19847 başka bir programda. O programı kapatın.', server_listening: false }, 'Port 19847 başka bir programda. O programı kapatın.'],
  ])('%j reads "%s"', (s, text) => {
    expect(tunnelText(s)).toBe(text);
  });

  // A customer server that does not listen is never shown as ready, whatever the tunnel
  // says, and the bar still says what to do when the core sent no text.
  it.each([
    [{ ready: true, url: 'https://a.example.com', message: 'Hazır', server_listening: false }],
    [{ ready: false, url: null, message: '', server_listening: false }],
    [{ ready: false, url: null, message: 'Durduruldu', server_listening: false }],
  ])('%j is the server look', (s) => {
    expect(tunnelLook(s)).toBe('server');
    expect(tunnelText(s)).not.toBe('Bağlantı aktif — müşteri teslimatlarına hazır');
  });
  it('falls back to the server text', () => {
    expect(tunnelText({ ready: true, url: 'https://a.example.com', message: '', server_listening: false })).toBe(SERVER_DOWN_TEXT);
    expect(SERVER_DOWN_TEXT).toContain('O programı kapatın');
  });

  it('ignores an event equal in JSON to the last status and a read answered after an event', () => {
    const t = new TunnelStatusTracker();
    const start = { ready: false, url: null, message: 'Başlatılıyor', provider: 'bore', error: null };
    expect(t.fromRead(start)).toEqual(start);
    expect(t.fromEvent({ ...start })).toBeNull();
    const ready = { ...start, ready: true, url: 'https://b.example.com' };
    expect(t.fromEvent(ready)).toEqual(ready);
    expect(t.fromRead(start)).toBeNull();
    expect(t.fromEvent(ready)).toBeNull();
  });
});

describe('update notes', () => {
  it.each([
    ['- Hızlı tarama\n; Yeni rapor • Düzeltmeler\nİkinci satır', ['Hızlı tarama', 'Yeni rapor', 'Düzeltmeler', 'İkinci satır']],
    ['– Tek not  ', ['Tek not']],
    ['', []],
    [' ;\n• ', []],
  ])('"%s" gives %j', (notes, pieces) => {
    expect(splitNotes(notes)).toEqual(pieces);
  });
});

describe('SingleFlight', () => {
  it('drops triggers until the call answers, however long it takes', async () => {
    vi.useFakeTimers();
    const f = new SingleFlight();
    let answer!: (v: string) => void;
    const call = vi.fn(() => new Promise<string>((r) => (answer = r)));
    const first = f.start(call);
    expect(first).not.toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(f.start(call)).toBeNull();
    expect(call).toHaveBeenCalledTimes(1);
    answer('ok');
    await first;
    await Promise.resolve();
    expect(f.start(call)).not.toBeNull();
    expect(call).toHaveBeenCalledTimes(2);
  });

  it('is free again after a failure', async () => {
    const f = new SingleFlight();
    await expect(f.start(() => Promise.reject('hata'))).rejects.toBe('hata');
    await Promise.resolve();
    expect(f.running).toBe(false);
  });
});

describe('feedback', () => {
  it.each([
    ['', ['https://api.vellano.app']],
    ['https://api.vellano.app', ['https://api.vellano.app']],
    ['https://api.vellano.app/', ['https://api.vellano.app']],
    ['  https://destek.example.com/ ', ['https://destek.example.com', 'https://api.vellano.app']],
    ['https://destek.example.com//', ['https://destek.example.com/', 'https://api.vellano.app']],
  ])('bases for "%s"', (own, bases) => {
    expect(feedbackBases(own)).toEqual(bases);
  });

  it('asks the inbox only once this installation has sent, with its identifier', () => {
    expect(feedbackSentHere(localStorage)).toBe(false);
    expect(inboxQuery('id-1', 'studyo@example.com', false)).toBeNull();
    expect(inboxQuery('', 'studyo@example.com', true)).toBeNull();
    expect(inboxQuery('id-1', 'a@b', true)).toBe('machine_id=id-1');
    expect(inboxQuery('id-1', ' studyo@example.com ', true)).toBe('machine_id=id-1&email=studyo%40example.com');
    localStorage.setItem('vl_feedback_sent', '1');
    expect(feedbackSentHere(localStorage)).toBe(true);
    localStorage.clear();
    localStorage.setItem('vl_feedback_seen_42', '1');
    expect(feedbackSentHere(localStorage)).toBe(true);
  });

  it.each([
    ['1234567', false],
    ['  1234567  ', false],
    ['12345678', true],
  ])('"%s" long enough: %s', (m, ok) => {
    expect(feedbackLongEnough(m)).toBe(ok);
  });

  it('counts and marks read items', () => {
    const items = [{ id: 1 }, { id: 'b' }];
    localStorage.setItem('vl_feedback_seen_1', '1');
    expect(unreadItems(items, localStorage)).toEqual([{ id: 'b' }]);
    markRead(items, localStorage);
    expect(unreadItems(items, localStorage)).toEqual([]);
  });

  it.each([
    [{ id: 1, replies: [{ body: 'a' }], reply: 'eski' }, [{ body: 'a' }]],
    [{ id: 1, replies: [], reply: 'eski', replied_at: 't' }, [{ body: 'eski', created_at: 't' }]],
    [{ id: 1 }, []],
  ])('replies of %j', (item, replies) => {
    expect(itemReplies(item)).toEqual(replies);
  });

  function fakeFetch(answers: Record<string, { status: number; body: string }>) {
    const seen: string[] = [];
    const fn = vi.fn(async (url: string | URL | Request) => {
      const u = String(url);
      seen.push(u);
      const base = Object.keys(answers).find((b) => u.startsWith(b));
      if (!base) throw new TypeError('Failed to fetch');
      const a = answers[base];
      return new Response(a.body, { status: a.status, statusText: a.status === 200 ? 'OK' : 'Bad' });
    });
    return { fn: fn as unknown as typeof fetch, seen };
  }

  it('tries the bases in order and keeps the first answer', async () => {
    const f = fakeFetch({ 'https://api.vellano.app': { status: 200, body: '[{"id":1}]' } });
    expect(await fetchInbox(['https://destek.example.com', 'https://api.vellano.app'], 'machine_id=m', f.fn)).toEqual([{ id: 1 }]);
    expect(f.seen).toEqual(['https://destek.example.com/api/feedback/inbox?machine_id=m', 'https://api.vellano.app/api/feedback/inbox?machine_id=m']);
  });

  it('reads nothing without a query, and an object as an empty inbox', async () => {
    const f = fakeFetch({ 'https://api.vellano.app': { status: 200, body: '{"items":[]}' } });
    expect(await fetchInbox(['https://api.vellano.app'], null, f.fn)).toEqual([]);
    expect(f.seen).toEqual([]);
    expect(await fetchInbox(['https://api.vellano.app'], 'machine_id=m', f.fn)).toEqual([]);
  });

  it('raises the last failure with the body or the error text', async () => {
    const f = fakeFetch({ 'https://b.example.com': { status: 500, body: '{"error":"Sunucu meşgul"}' } });
    await expect(
      sendFeedback(['https://a.example.com', 'https://b.example.com'], { category: 'idea', message: '12345678', studio_name: '', email: '', app_version: '0.1.16', machine_id: '' }, f.fn),
    ).rejects.toThrow('Sunucu meşgul');
    await expect(fetchInbox(['https://b.example.com'], 'machine_id=m', f.fn)).rejects.toThrow('{"error":"Sunucu meşgul"}');
  });
});

describe('install texts', () => {
  it.each([
    ['dmg', 'Kurulum diskinden çalışıyorsunuz', 'Vellano kurulum diskinden açıldı. Bu diski silince uygulama da gider. Uygulamalar klasörüne kopyalayın.'],
    ['downloads', 'Uygulama henüz kurulmadı', 'Vellano İndirilenler klasöründen açıldı. Kalıcı olması için Uygulamalar’a kopyalayın.'],
    ['desktop', 'Uygulama henüz kurulmadı', 'Vellano henüz Uygulamalar klasöründe değil. Diski silmeden önce kopyalayın.'],
    ['other', 'Uygulama henüz kurulmadı', 'Vellano henüz Uygulamalar klasöründe değil. Diski silmeden önce kopyalayın.'],
  ])('%s', (source, title, text) => {
    expect(installTitle(source)).toBe(title);
    expect(installSourceText(source)).toBe(text);
    expect(installBannerText(source)).toBe(`${text} Masaüstündeki Vellano diskini ancak kopyaladıktan sonra çıkarın.`);
  });
});

describe('profile box', () => {
  it.each([
    [{}, { name: 'Vellano Kullanıcı', email: 'hesap@vellano.invalid', image: '' }],
    [{ photographer_name: '  ', smtp_user: ' u@example.com ' }, { name: 'Vellano Kullanıcı', email: 'u@example.com', image: '' }],
    [
      { photographer_name: ' Örnek Stüdyo ', photographer_email: '', smtp_from: 'f@example.com', smtp_user: 'u@example.com', profile_image_path: ' /p.png ' },
      { name: 'Örnek Stüdyo', email: 'f@example.com', image: '/p.png' },
    ],
    [{ photographer_email: 'p@example.com', smtp_from: 'f@example.com' }, { name: 'Vellano Kullanıcı', email: 'p@example.com', image: '' }],
  ])('%j', (s, view) => {
    expect(profileView(s)).toEqual(view);
  });
});
