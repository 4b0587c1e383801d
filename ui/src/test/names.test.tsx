// What a screen reader or a voice command calls the controls and pictures: the dashboard's
// cards by the text they show, the gallery and ZIP codes by a Turkish name.
import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { DashboardScreen } from '../screens/Dashboard';
import { SharingCard } from '../screens/Delivery';
import { installBridge } from './fakeBridge';

const flush = () => act(async () => {});

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
});

const wrap = (ui: React.ReactNode) => (
  <ToastProvider>
    <WorkspaceProvider>
      <MemoryRouter>{ui}</MemoryRouter>
    </WorkspaceProvider>
  </ToastProvider>
);

// Spaces folded, as a name is read.
const folded = (s: string | null | undefined) => (s ?? '').replace(/\s+/g, ' ').trim();

describe('the dashboard cards', () => {
  it('are links named by the text they show, title and figure first', async () => {
    installBridge((cmd) => {
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      if (cmd === 'get_dashboard_stats')
        return {
          pending_messages: 1,
          ready_weddings: 0,
          delivered_today: 0,
          total_size_bytes: 6335076761,
          recent_sessions: [{ id: 's1', channel: 'email', sender_id: 'ayse.can@ornek.com.tr', state: 'OTP_PENDING', wedding_label: 'Ayşe & Can' }],
        };
      if (cmd === 'list_weddings') return [];
      return null;
    });
    render(wrap(<DashboardScreen />));
    await flush();
    await flush();
    for (const [id, title, figure] of [
      ['card-waiting', 'Bekleyen Mesaj', '1'],
      ['card-ready', 'Hazır Düğün', '0'],
      ['card-delivered', 'Bugün Gönderilen', '0'],
      ['card-size', 'Toplam Depolama', '5.9 GB'],
    ]) {
      const card = screen.getByTestId(id);
      const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
      const pieces: string[] = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) pieces.push(n.textContent ?? '');
      const shown = folded(pieces.join(' '));
      expect(card.hasAttribute('aria-label')).toBe(false);
      expect(shown.startsWith(`${title} ${figure} `)).toBe(true);
      // The link's name is every word on the card, in the card's order.
      expect(screen.getByRole('link', { name: shown })).toBe(card);
    }
  });
});

describe('the sharing card', () => {
  it('names both codes in Turkish', async () => {
    installBridge((cmd) => {
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      if (cmd === 'get_gallery_link') return 'https://teslim.ornek.invalid/g/abc';
      return null;
    });
    render(wrap(<SharingCard weddingId="w1" zipLink="https://teslim.ornek.invalid/d/xyz" />));
    await flush();
    await flush();
    for (const [name, testId] of [
      ['Galeri linkinin QR kodu', 'qr-gallery-code'],
      ['ZIP indirme linkinin QR kodu', 'qr-zip-code'],
    ]) {
      const code = screen.getByRole('img', { name });
      expect(code.tagName.toLowerCase()).toBe('svg');
      expect(screen.getByTestId(testId).contains(code)).toBe(true);
    }
    expect(screen.getAllByRole('img')).toHaveLength(2);
  });
});
