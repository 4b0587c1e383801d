import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { installBridge } from './fakeBridge';

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
  localStorage.clear();
  vi.useRealTimers();
  vi.resetModules();
});

// A fresh page: the modules loaded anew, as after a restart (web storage survives).
async function freshPage(offer: () => unknown) {
  vi.resetModules();
  const { ToastProvider } = await import('../components/Toasts');
  const { UpdateBanner } = await import('../components/Banners');
  const b = installBridge((cmd) => (cmd === 'check_app_update_cmd' ? offer() : null));
  render(
    <ToastProvider>
      <UpdateBanner />
    </ToastProvider>,
  );
  return b;
}

const offerOf = (version: string) => ({ available: true, latest_version: version, notes: '- Bir\n- İki', download_url: 'https://example.com/p.tar.gz' });

describe('update banner', () => {
  it('stays hidden for the run once hidden, and for that version after a restart', async () => {
    let offer = offerOf('0.2.0');
    await freshPage(() => offer);
    expect(await screen.findByText('Vellano 0.2.0 hazır')).toBeTruthy();
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Bir', 'İki']);
    fireEvent.click(screen.getByRole('button', { name: 'Gizle' }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    expect(localStorage.getItem('vl_update_hide_0.2.0')).toBe('1');
    // A newer offer during the same run stays hidden.
    offer = offerOf('0.3.0');
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.queryByTestId('update-banner')).toBeNull();
    cleanup();

    await freshPage(() => offerOf('0.2.0'));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.queryByTestId('update-banner')).toBeNull();
    cleanup();

    await freshPage(() => offerOf('0.3.0'));
    expect(await screen.findByText('Vellano 0.3.0 hazır')).toBeTruthy();
  });

  it('asks once while a check is out, whatever triggers it', async () => {
    let answer!: (v: unknown) => void;
    const b = await freshPage(() => new Promise((r) => (answer = r)));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
      window.dispatchEvent(new Event('focus'));
    });
    expect(b.of('check_app_update_cmd')).toHaveLength(1);
    await act(async () => answer({ available: false }));
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
    });
    expect(b.of('check_app_update_cmd')).toHaveLength(2);
  });
});

describe('feedback dialog', () => {
  it('takes the focus and closes on Escape, but neither Escape nor the backdrop closes it while the message is on its way', async () => {
    const { ToastProvider } = await import('../components/Toasts');
    const { FeedbackDialog } = await import('../components/Feedback');
    installBridge((cmd) => {
      if (cmd === 'get_settings') return { service_url: 'http://127.0.0.1:9' };
      if (cmd === 'get_installation_id') return 'kurulum-1';
      if (cmd === 'get_app_version') return '0.1.16';
      return null;
    });
    let answer!: (r: Response) => void;
    const fetchFn = vi.fn((url: string) =>
      String(url).includes('/inbox') ? Promise.resolve({ ok: true, status: 200, text: async () => '[]' } as Response) : new Promise<Response>((r) => (answer = r)),
    );
    vi.stubGlobal('fetch', fetchFn);
    try {
      const onClose = vi.fn();
      render(
        <ToastProvider>
          <button type="button">önceki</button>
          <FeedbackDialog open onClose={onClose} />
        </ToastProvider>,
      );
      const dialog = screen.getByRole('dialog', { name: 'Geri bildirim' });
      expect(dialog.contains(document.activeElement)).toBe(true);
      fireEvent.keyDown(dialog, { key: 'Escape' });
      expect(onClose).toHaveBeenCalledTimes(1);
      onClose.mockClear();

      fireEvent.change(screen.getByLabelText('Mesaj'), { target: { value: 'Rapor ekranı çok güzel olmuş' } });
      fireEvent.click(screen.getByRole('button', { name: 'Gönder' }));
      await waitFor(() => expect(fetchFn.mock.calls.some(([u]) => String(u).endsWith('/api/feedback'))).toBe(true));
      fireEvent.keyDown(dialog, { key: 'Escape' });
      fireEvent.mouseDown(screen.getByTestId('feedback-backdrop'));
      expect(onClose).not.toHaveBeenCalled();
      await act(async () => answer({ ok: true, status: 200, text: async () => '{}' } as Response));
      await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('tunnel bar', () => {
  // The status the core sends while another program holds the port, then once the port
  // is free and the tunnel is up.
  const down = {
    running: false,
    ready: false,
    url: null,
    error: null,
    message:
      'Müşteri indirme sunucusu çalışmıyor: 19847 numaralı port başka bir program tarafından kullanılıyor. O programı kapatın; Vellano portu birkaç saniyede bir yeniden dener ve port boşalınca müşteri sunucusu kendiliğinden açılır.',
    provider: null,
    server_listening: false,
  };
  const up = { ...down, running: true, ready: true, url: 'https://a.example.com', message: 'Hazır — müşteri linkleri çalışır', provider: 'bore', server_listening: true };

  it('says the customer server is not listening, then ready once it listens', async () => {
    vi.resetModules();
    const { TunnelStatusBar } = await import('../components/Banners');
    let push: ((value: unknown) => void) | null = null;
    const b = installBridge((cmd) => {
      if (cmd === 'get_tunnel_status') return down;
      if (cmd === 'plugin:event|listen') return 7;
      return null;
    });
    b.bridge.transformCallback.mockImplementation(((cb: (value: unknown) => void) => {
      push = cb;
      return 1;
    }) as never);
    render(<TunnelStatusBar />);
    const bar = await screen.findByTestId('tunnel-bar');
    await waitFor(() => expect(bar.getAttribute('data-look')).toBe('server'));
    expect(bar.textContent).toContain('19847 numaralı port başka bir program tarafından kullanılıyor');
    expect(bar.textContent).toContain('O programı kapatın');
    expect(bar.textContent).not.toContain('Bağlantı aktif');
    expect(screen.getByRole('alert')).toBe(bar);

    // The tunnel claims ready while the server still does not listen: not ready.
    await act(async () => push?.({ event: 'tunnel-status', payload: { ...up, server_listening: false } }));
    expect(bar.getAttribute('data-look')).toBe('server');
    expect(bar.textContent).not.toContain('Bağlantı aktif');
    expect(bar.textContent).toContain('O programı kapatın');

    await act(async () => push?.({ event: 'tunnel-status', payload: up }));
    expect(bar.getAttribute('data-look')).toBe('active');
    expect(bar.textContent).toBe('Bağlantı aktif — müşteri teslimatlarına hazır');
  });
});
