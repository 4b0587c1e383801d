import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { SettingsScreen } from '../screens/Settings';
import { FirstRunWizard } from '../screens/Wizard';
import { installBridge, type Handler } from './fakeBridge';

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
  vi.restoreAllMocks();
});

const STORED = {
  smtp_host: 'smtp.example.com',
  smtp_port: 587,
  smtp_user: 'studyo@example.com',
  smtp_password: 'gizli',
  smtp_from: '',
  imap_host: '',
  imap_port: 993,
  imap_user: '',
  imap_password: '',
  ai_provider: 'bundled',
  openai_model: 'gemini-2.5-flash',
  photographer_name: 'Örnek Stüdyo',
  photographer_email: 'studyo@example.com',
  dark_mode: false,
  workspace_preset: 'wedding',
  tunnel_provider: 'auto',
  service_url: 'https://api.vellano.app',
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A bridge over a stored record; `over` answers some commands itself.
function bridgeWith(over: Record<string, Handler> = {}, dialogAnswers: unknown[] = []) {
  let stored: Record<string, unknown> = { ...STORED };
  const answers = [...dialogAnswers];
  const b = installBridge((cmd, args) => {
    if (over[cmd]) return over[cmd](cmd, args);
    switch (cmd) {
      case 'get_settings':
        return { ...stored };
      case 'save_settings':
        stored = { ...(args.settings as Record<string, unknown>) };
        return { tunnel_restarted: false, workspace_reset: false };
      case 'plugin:dialog|message':
      case 'plugin:dialog|open':
      case 'plugin:dialog|save':
        return answers.shift() ?? null;
      case 'get_tunnel_status':
        return { ready: false, url: null, message: 'Başlatılıyor', provider: null, error: null };
      default:
        return null;
    }
  });
  return { ...b, stored: () => stored };
}

function renderSettings() {
  return render(
    <MemoryRouter>
      <ToastProvider>
        <WorkspaceProvider>
          <SettingsScreen />
        </WorkspaceProvider>
      </ToastProvider>
    </MemoryRouter>,
  );
}

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));

describe('settings screen', () => {
  it('after a failed read shows the error and "Tekrar dene", saves nothing, and loads the form on retry', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const b = bridgeWith({
      get_settings: () => {
        if (fail) throw 'Veritabanı kilitli';
        return { ...STORED };
      },
    });
    renderSettings();
    expect(await screen.findByText('Ayarlar yüklenemedi: Veritabanı kilitli')).toBeTruthy();
    expect(screen.queryByText('Kaydet')).toBeNull();
    expect(b.of('save_settings')).toHaveLength(0);
    fail = false;
    fireEvent.click(screen.getByText('Tekrar dene'));
    expect(await screen.findByDisplayValue('Örnek Stüdyo')).toBeTruthy();
    expect(b.of('save_settings')).toHaveLength(0);
  });

  it('a changed preset then dark mode saves under the stored preset without asking', async () => {
    const b = bridgeWith();
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    fireEvent.change(screen.getByLabelText('İş türü'), { target: { value: 'real_estate' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Gece modu' }));
    await waitFor(() => expect(b.of('save_settings')).toHaveLength(1));
    const sent = b.of('save_settings')[0].args.settings as Record<string, unknown>;
    expect(sent.workspace_preset).toBe('wedding');
    expect(sent.dark_mode).toBe(true);
    expect(sent.smtp_from).toBe('studyo@example.com');
    expect(b.of('plugin:dialog|message')).toHaveLength(0);
  });

  it('runs saves one at a time, each with the form as it stood when it started', async () => {
    const slow = deferred<unknown>();
    let n = 0;
    const b = bridgeWith({
      save_settings: () => (++n === 1 ? slow.promise : { tunnel_restarted: false, workspace_reset: false }),
    });
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    fireEvent.click(screen.getByRole('switch', { name: 'Gece modu' }));
    await waitFor(() => expect(b.of('save_settings')).toHaveLength(1));
    fireEvent.change(screen.getByLabelText('Stüdyo / İşletme Adı'), { target: { value: 'Yeni Ad' } });
    fireEvent.click(screen.getByText('Kaydet'));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(b.of('save_settings')).toHaveLength(1);
    await act(async () => slow.resolve({ tunnel_restarted: false, workspace_reset: false }));
    await waitFor(() => expect(b.of('save_settings')).toHaveLength(2));
    const second = b.of('save_settings')[1].args.settings as Record<string, unknown>;
    expect(second.photographer_name).toBe('Yeni Ad');
    expect(second.dark_mode).toBe(true);
    expect(await screen.findByText('Kaydedildi!')).toBeTruthy();
  });

  it('asks before a preset change; "İptal" saves nothing and the next save asks again', async () => {
    const b = bridgeWith({}, ['İptal', 'Sıfırla ve devam et']);
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    fireEvent.change(screen.getByLabelText('İş türü'), { target: { value: 'photo' } });
    fireEvent.click(screen.getByText('Kaydet'));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    const ask = b.of('plugin:dialog|message')[0].args;
    expect(ask).toMatchObject({ title: 'Alanı değiştir ve sıfırla', kind: 'warning', buttons: { OkCancelCustom: ['Sıfırla ve devam et', 'İptal'] } });
    expect(String(ask.message)).toContain('«Düğün fotoğrafçılığı» → «Fotoğraf stüdyosu»');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(b.of('save_settings')).toHaveLength(0);
    fireEvent.click(screen.getByText('Kaydet'));
    await waitFor(() => expect(b.of('save_settings')).toHaveLength(1));
    expect((b.of('save_settings')[0].args.settings as Record<string, unknown>).workspace_preset).toBe('photo');
  });

  it('the SMTP test saves under the stored preset, then tests; a failure reads "Hata: …" in red', async () => {
    const b = bridgeWith({
      test_smtp: () => {
        throw 'Bağlantı reddedildi';
      },
    });
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    fireEvent.change(screen.getByLabelText('İş türü'), { target: { value: 'video' } });
    tab('E-posta');
    fireEvent.click(screen.getByText('SMTP Test Et'));
    const line = await screen.findByTestId('smtp-result');
    expect(line.textContent).toBe('Hata: Bağlantı reddedildi');
    expect(line.className).toContain('text-destructive');
    const order = b.calls.map((c) => c.cmd).filter((c) => c === 'save_settings' || c === 'test_smtp');
    expect(order).toEqual(['save_settings', 'test_smtp']);
    expect((b.of('save_settings')[0].args.settings as Record<string, unknown>).workspace_preset).toBe('wedding');
  });

  it('restore opens a chooser titled in Turkish, asks first; cancelled does nothing, confirmed reads the form again', async () => {
    const b = bridgeWith(
      {
        restore_backup_cmd: () => ({ needs_restart: true, message: 'Yedek geri yüklendi. Uygulamayı yeniden başlatın.' }),
      },
      ['/tmp/yedek.zip', 'İptal', '/tmp/yedek.zip', 'Geri Yükle'],
    );
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    fireEvent.click(screen.getByText('Geri Yükle'));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    expect(b.of('plugin:dialog|open')[0].args).toEqual({
      options: { title: 'Yedek Dosyası Seçin', multiple: false, filters: [{ name: 'ZIP', extensions: ['zip'] }] },
    });
    expect(b.of('plugin:dialog|message')[0].args).toMatchObject({
      title: 'Yedeği geri yükle',
      kind: 'warning',
      message: 'Mevcut veriler bu yedekteki verilerle değiştirilecek.\n\nDevam edilsin mi?',
      buttons: { OkCancelCustom: ['Geri Yükle', 'İptal'] },
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(b.of('restore_backup_cmd')).toHaveLength(0);
    const readsBefore = b.of('get_settings').length;
    fireEvent.click(screen.getByText('Geri Yükle'));
    expect(await screen.findByText('Yedek geri yüklendi. Uygulamayı yeniden başlatın.')).toBeTruthy();
    expect(b.of('restore_backup_cmd')[0].args).toEqual({ srcPath: '/tmp/yedek.zip' });
    await waitFor(() => expect(b.of('get_settings').length).toBeGreaterThan(readsBefore));
  });

  it('keeps the secret fields as password inputs', async () => {
    bridgeWith();
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    tab('E-posta');
    expect((screen.getByLabelText('Şifre', { selector: '#set-smtp_password' }) as HTMLInputElement).type).toBe('password');
    expect((screen.getByLabelText('Şifre', { selector: '#set-imap_password' }) as HTMLInputElement).type).toBe('password');
  });
});

function renderWizard(onComplete = vi.fn()) {
  render(
    <ToastProvider>
      <WorkspaceProvider>
        <FirstRunWizard onComplete={onComplete} />
      </WorkspaceProvider>
    </ToastProvider>,
  );
  return onComplete;
}

async function walkToEnd() {
  while (!screen.queryByText('Başla')) {
    fireEvent.click(screen.getByText('İleri'));
  }
  await screen.findByText('Başla');
}

describe('first-run wizard', () => {
  it('keeps "İleri" disabled on the studio step until the name and address are valid', async () => {
    bridgeWith({ get_settings: () => ({ ...STORED, photographer_name: '', photographer_email: '' }) });
    renderWizard();
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByText('İleri'));
    await screen.findByText('Adım 3 / 8');
    const next = screen.getByText('İleri').closest('button')!;
    expect(next.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Stüdyo / Fotoğrafçı Adı'), { target: { value: 'Ab' } });
    fireEvent.change(screen.getByLabelText('E-posta'), { target: { value: 'ab.example.com' } });
    expect(next.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('E-posta'), { target: { value: 'a@example.com' } });
    expect(next.disabled).toBe(false);
  });

  it('when the opening read failed, "Başla" reads again and saves nothing when that fails too', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const b = bridgeWith({
      get_settings: () => {
        throw 'Ayarlar okunamadı';
      },
    });
    const done = renderWizard();
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.change(screen.getByLabelText('Stüdyo / Fotoğrafçı Adı'), { target: { value: 'Örnek' } });
    fireEvent.change(screen.getByLabelText('E-posta'), { target: { value: 'a@example.com' } });
    const readsBefore = b.of('get_settings').length;
    await walkToEnd();
    fireEvent.click(screen.getByText('Başla'));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    expect(b.of('plugin:dialog|message')[0].args).toMatchObject({ message: 'Ayarlar okunamadı', kind: 'error' });
    expect(b.of('get_settings').length).toBeGreaterThan(readsBefore);
    expect(b.of('save_settings')).toHaveLength(0);
    expect(done).not.toHaveBeenCalled();
    expect(screen.getByText('Adım 8 / 8')).toBeTruthy();
  });

  it.each([
    ['Düğün fotoğrafçılığı', '2026_08_15 düğün adı', 'yeni düğünler için'],
    ['Emlak fotoğraf / video', '2026_08_15 ilan adı', 'yeni ilanlar için'],
  ])('with "%s" chosen, the folder step and the last step speak of its jobs', async (title, example, last) => {
    bridgeWith({ list_weddings: () => [], list_watched_roots: () => [] }, ['/srv/Arşiv']);
    renderWizard();
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByText(title));
    fireEvent.click(screen.getByText('İleri'));
    await screen.findByDisplayValue('Örnek Stüdyo');
    for (let i = 0; i < 8 && !screen.queryByLabelText('Arşiv klasörü'); i++) fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByRole('button', { name: 'Seç' }));
    await waitFor(() => expect((screen.getByLabelText('Arşiv klasörü') as HTMLInputElement).value).toBe('/srv/Arşiv'));
    expect(screen.getByText(example)).toBeTruthy();
    await walkToEnd();
    expect(document.body.textContent).toContain(`Klasörünüz taranacak; ${last} iletişim bilgisi istenebilir.`);
    expect(document.body.textContent).not.toMatch(/proje/i);
  });

  it('a re-run changing the preset with jobs present asks; "İptal" saves nothing and goes to step 2', async () => {
    const b = bridgeWith(
      {
        get_settings: () => ({ ...STORED, workspace_preset: 'photo' }),
        list_weddings: () => [{ id: 'w1' }],
        list_watched_roots: () => [],
      },
      ['İptal'],
    );
    renderWizard();
    await waitFor(() => expect(b.of('list_weddings')).toHaveLength(1));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByText('Emlak fotoğraf / video'));
    await walkToEnd();
    fireEvent.click(screen.getByText('Başla'));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    expect(String(b.of('plugin:dialog|message')[0].args.message)).toContain('«Fotoğraf stüdyosu» → «Emlak fotoğraf / video»');
    expect(String(b.of('plugin:dialog|message')[0].args.message)).toContain('Tüm çekimler,');
    expect(await screen.findByText('Adım 2 / 8')).toBeTruthy();
    expect(b.of('save_settings')).toHaveLength(0);
  });

  it('lays the stored record only over fields the user has not changed, and saves it whole', async () => {
    const late = deferred<unknown>();
    const b = bridgeWith({ get_settings: () => late.promise, list_weddings: () => [], list_watched_roots: () => [] });
    const done = renderWizard();
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.click(screen.getByText('İleri'));
    fireEvent.change(screen.getByLabelText('Stüdyo / Fotoğrafçı Adı'), { target: { value: 'Yazılan Ad' } });
    await act(async () => late.resolve({ ...STORED, relay_url: 'https://relay.example.com' }));
    expect((screen.getByLabelText('Stüdyo / Fotoğrafçı Adı') as HTMLInputElement).value).toBe('Yazılan Ad');
    expect((screen.getByLabelText('E-posta') as HTMLInputElement).value).toBe('studyo@example.com');
    await walkToEnd();
    fireEvent.click(screen.getByText('Başla'));
    await waitFor(() => expect(done).toHaveBeenCalled());
    const sent = b.of('save_settings')[0].args.settings as Record<string, unknown>;
    expect(sent).toMatchObject({ photographer_name: 'Yazılan Ad', relay_url: 'https://relay.example.com', ai_provider: 'bundled' });
    expect(b.of('complete_onboarding')).toHaveLength(1);
    expect(b.of('add_watched_root')).toHaveLength(0);
  });
});

// The badge by the customer link reads the status as the bar above the screen does: while
// the customer server cannot listen it says so, whatever the tunnel says of itself.
describe("the Teslimat tab's connection badge", () => {
  const DOWN_TEXT = 'Müşteri indirme sunucusu çalışmıyor: 19847 numaralı port başka bir program tarafından kullanılıyor.';
  it.each([
    ['the server cannot listen, the tunnel not up', { ready: false, url: null, message: DOWN_TEXT, server_listening: false }, 'Sunucu çalışmıyor', 'destructive', DOWN_TEXT],
    ['the server cannot listen, the tunnel up', { ready: true, url: 'https://a.bore.pub', message: 'Hazır — müşteri linkleri çalışır', server_listening: false }, 'Sunucu çalışmıyor', 'destructive', 'Müşteri indirme sunucusu çalışmıyor'],
    ['the server listens, the tunnel starting', { ready: false, url: null, message: 'Başlatılıyor', server_listening: true }, 'Hazırlanıyor', 'warning', 'Başlatılıyor'],
    ['the server listens, the tunnel up', { ready: true, url: 'https://a.bore.pub', message: 'Hazır — müşteri linkleri çalışır', server_listening: true }, 'Aktif', 'success', 'Hazır — müşteri linkleri çalışır'],
    ['an older core that does not say', { ready: true, url: 'https://a.bore.pub', message: 'Hazır', server_listening: null }, 'Aktif', 'success', 'Hazır'],
  ])('%s', async (_what, status, badge, variant, state) => {
    bridgeWith({ get_tunnel_status: () => ({ provider: 'bore', error: null, ...status }) });
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    tab('Teslimat');
    const shown = await screen.findByTestId('tunnel-badge');
    expect(shown.textContent).toBe(badge);
    expect(shown.getAttribute('data-variant')).toBe(variant);
    expect(screen.getByTestId('tunnel-state').textContent).toContain(state);
    if (badge === 'Sunucu çalışmıyor') expect(screen.getByTestId('tunnel-state').textContent).not.toContain('Hazır');
  });

  it('follows the events: the port taken, then freed', async () => {
    const listeners = new Map<number, (value: unknown) => void>();
    let next = 1;
    const byEvent = new Map<string, (value: unknown) => void>();
    const b = bridgeWith({
      get_tunnel_status: () => ({ ready: true, url: 'https://a.bore.pub', message: 'Hazır', provider: 'bore', error: null, server_listening: true }),
      'plugin:event|listen': (_cmd, args) => {
        byEvent.set(String(args.event), listeners.get(Number(args.handler))!);
        return 7;
      },
    });
    b.bridge.transformCallback.mockImplementation(((cb: (value: unknown) => void) => {
      listeners.set(next, cb);
      return next++;
    }) as never);
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    tab('Teslimat');
    expect((await screen.findByTestId('tunnel-badge')).textContent).toBe('Aktif');
    const push = (payload: unknown) => act(async () => byEvent.get('tunnel-status')?.({ event: 'tunnel-status', payload }));
    await push({ ready: true, url: 'https://a.bore.pub', message: 'Hazır', provider: 'bore', error: null, server_listening: false });
    expect(screen.getByTestId('tunnel-badge').textContent).toBe('Sunucu çalışmıyor');
    await push({ ready: true, url: 'https://a.bore.pub', message: 'Hazır', provider: 'bore', error: null, server_listening: true });
    expect(screen.getByTestId('tunnel-badge').textContent).toBe('Aktif');
  });
});

describe('the tunnel program picker, in Settings and in the wizard', () => {
  // The picker's buttons are the ones that can be pressed; a link may share a label's start.
  const choice = (label: string) => {
    const found = screen.getAllByRole('button').filter((e) => e.hasAttribute('aria-pressed') && e.textContent?.startsWith(label));
    expect(found).toHaveLength(1);
    return found[0];
  };
  const pressed = () =>
    ['Otomatik', 'bore', 'Cloudflare', 'ngrok'].filter((label) => choice(label).getAttribute('aria-pressed') === 'true');

  it('in Settings shows the stored choice, warns only for ngrok and saves the one picked', async () => {
    const b = bridgeWith({ get_settings: () => ({ ...STORED, tunnel_provider: '' }) });
    renderSettings();
    await screen.findByDisplayValue('Örnek Stüdyo');
    tab('Teslimat');
    expect(pressed()).toEqual(['Otomatik']);
    fireEvent.click(choice('ngrok'));
    expect(pressed()).toEqual(['ngrok']);
    expect(screen.getByTestId('ngrok-warning')).toBeTruthy();
    fireEvent.click(choice('Cloudflare'));
    expect(pressed()).toEqual(['Cloudflare']);
    expect(screen.queryByTestId('ngrok-warning')).toBeNull();
    fireEvent.click(screen.getByTestId('settings-save'));
    await waitFor(() => expect(b.of('save_settings')).toHaveLength(1));
    expect((b.of('save_settings')[0].args.settings as Record<string, unknown>).tunnel_provider).toBe('cloudflared');
  });

  it('in the wizard offers the same choices, asks for the picked program\'s token and saves the choice', async () => {
    const b = bridgeWith({ list_weddings: () => [], list_watched_roots: () => [] });
    const done = renderWizard();
    await waitFor(() => expect(b.of('get_settings').length).toBeGreaterThan(0));
    while (!screen.queryByText('Adım 6 / 8')) fireEvent.click(screen.getByText('İleri'));
    expect(pressed()).toEqual(['Otomatik']);
    fireEvent.click(choice('ngrok'));
    expect(pressed()).toEqual(['ngrok']);
    expect(screen.getByLabelText('ngrok token')).toBeTruthy();
    fireEvent.click(choice('Cloudflare'));
    expect(screen.queryByLabelText('ngrok token')).toBeNull();
    expect(screen.getByLabelText('Cloudflare tünel token')).toBeTruthy();
    await walkToEnd();
    fireEvent.click(screen.getByText('Başla'));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect((b.of('save_settings')[0].args.settings as Record<string, unknown>).tunnel_provider).toBe('cloudflared');
  });
});
