import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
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
