// The send step and the reply composer where the core's answer must not invite a second
// delivery or a second copy of a stored message.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import type { Wedding } from '../lib/types';
import { ConversationsScreen, MESSAGES_POLL_MS, STORED_NOT_MAILED } from '../screens/Conversations';
import { bubbleRenders } from '../screens/ConversationThread';
import { readyNames } from '../screens/Dashboard';
import { JobPage } from '../screens/JobPage';
import { installBridge } from './fakeBridge';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  window.__VELLANO_UNWINDOWED__ = true;
});

afterEach(() => {
  cleanup();
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  delete window.__VELLANO_BRIDGE__;
  delete window.__VELLANO_UNWINDOWED__;
});

const JOB: Wedding = {
  id: 'w1',
  date: '2026-05-01',
  venue: 'Çırağan',
  bride_name: 'Ayşe',
  groom_name: 'Can',
  email_primary: 'ayse@ornek.com',
  phone_primary: '05321234567',
  status: 'ready',
};

const wrap = (ui: React.ReactNode, at: string) => (
  <ToastProvider>
    <WorkspaceProvider>
      <MemoryRouter initialEntries={[at]}>{ui}</MemoryRouter>
    </WorkspaceProvider>
  </ToastProvider>
);

describe('names under the ready figure', () => {
  it('names the ready jobs in list order by the preset, at most three', () => {
    const jobs = ['a', 'b', 'c', 'd'].map((id, i) => ({ ...JOB, id, bride_name: `Gelin ${i}`, status: i === 1 ? 'pending' : 'ready' }));
    expect(readyNames(jobs, 'wedding')).toEqual(['Gelin 0 & Can', 'Gelin 2 & Can', 'Gelin 3 & Can']);
    expect(readyNames(jobs, 'real_estate', 2)).toEqual(['Gelin 0 — Çırağan', 'Gelin 2 — Çırağan']);
  });
});

describe('the send step', () => {
  it('closes the dialog and tells the outcome once the delivery exists, though the reload fails', async () => {
    let sent = false;
    installBridge((cmd) => {
      switch (cmd) {
        case 'get_settings':
          return { workspace_preset: 'wedding' };
        case 'get_wedding':
          if (sent) throw 'Veritabanı meşgul';
          return JOB;
        case 'get_delivery_preview':
          return { couple_label: 'Ayşe & Can', venue: 'Çırağan', email_primary: JOB.email_primary, phone_primary: JOB.phone_primary, files: [{ id: 'f1', filename: 'a.jpg', size_bytes: 10, file_type: 'photo', full_path: '/a.jpg' }] };
        case 'send_test_delivery':
          sent = true;
          return { delivery: { link_url: 'https://x/d' }, email_sent: false, email_error: 'SMTP ayarları yapılandırılmamış' };
        case 'get_gallery_link':
          return 'https://x/g';
        default:
          return [];
      }
    });
    render(wrap(<Routes><Route path="/weddings/:id" element={<JobPage />} /></Routes>, '/weddings/w1'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Müşteriye Gönder' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Onayla ve Gönder' }));
    await flush();
    await flush();
    expect(screen.queryByRole('dialog', { name: 'Gönderim Onayı' })).toBeNull();
    expect(screen.getByText('ZIP hazır — teslimat kaydı oluşturuldu.')).toBeTruthy();
    expect(screen.getByText(/SMTP ayarları yapılandırılmamış/)).toBeTruthy();
    expect(screen.getByText('İndirme linki Teslimat sekmesinde.')).toBeTruthy();
    expect(screen.getByText('Veritabanı meşgul')).toBeTruthy();
  });

  it('stops at the placeholder domain before the core is asked', async () => {
    const b = installBridge((cmd) => {
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      if (cmd === 'get_wedding') return { ...JOB, email_primary: 'ayse@vellano.invalid' };
      return [];
    });
    render(wrap(<Routes><Route path="/weddings/:id" element={<JobPage />} /></Routes>, '/weddings/w1'));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Müşteriye Gönder' }));
    await flush();
    expect(screen.getByText('Önce geçerli bir müşteri e-postası ekleyin.')).toBeTruthy();
    expect(b.of('get_delivery_preview')).toEqual([]);
  });
});

describe('the reply composer', () => {
  it('empties the draft and reloads when the core stored the reply but could not mail it', async () => {
    const b = installBridge((cmd) => {
      switch (cmd) {
        case 'list_sessions':
          return [{ id: 's1', channel: 'email', sender_id: 'musteri@ornek.com', state: 'IDLE' }];
        case 'get_session_messages':
          return [{ id: 'm1', direction: 'inbound', content: 'Merhaba' }];
        case 'send_session_message':
          throw `${STORED_NOT_MAILED}SMTP ayarları yapılandırılmamış`;
        default:
          return null;
      }
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    fireEvent.click(screen.getByText('musteri@ornek.com'));
    await flush();
    const box = screen.getByRole('textbox', { name: 'Yanıt' }) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'Yarın hazır' } });
    const loads = b.of('get_session_messages').length;
    fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    await flush();
    expect(b.of('send_session_message')).toHaveLength(1);
    expect(box.value).toBe('');
    expect(b.of('get_session_messages').length).toBeGreaterThan(loads);
    expect(screen.getByText(/Mesaj kaydedildi ancak e-posta gönderilemedi/)).toBeTruthy();
  });

  it('keeps the draft after any other failure, and Shift+Enter does not send', async () => {
    const b = installBridge((cmd) => {
      if (cmd === 'list_sessions') return [{ id: 's1', channel: 'whatsapp', sender_id: '+905551112233', state: 'IDLE' }];
      if (cmd === 'get_session_messages') return [];
      if (cmd === 'send_session_message') throw 'Konuşma bulunamadı';
      return null;
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    fireEvent.click(screen.getByText('+905551112233'));
    await flush();
    const box = screen.getByPlaceholderText('Mesaj yazın… (panele kaydedilir)') as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'Selam' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    await flush();
    expect(b.of('send_session_message')).toHaveLength(0);
    fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    expect(b.of('send_session_message')).toHaveLength(1);
    expect(box.value).toBe('Selam');
  });

  it('drops an answer for a conversation no longer open', async () => {
    let answerA: (v: unknown) => void = () => undefined;
    installBridge((cmd, args) => {
      if (cmd === 'list_sessions')
        return [
          { id: 'a', channel: 'email', sender_id: 'a@ornek.com', state: 'IDLE' },
          { id: 'b', channel: 'email', sender_id: 'b@ornek.com', state: 'IDLE' },
        ];
      if (cmd === 'get_session_messages') {
        if (args.sessionId === 'a') return new Promise((r) => (answerA = r));
        return [{ id: 'mb', direction: 'inbound', content: 'B yazdı' }];
      }
      return null;
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    fireEvent.click(screen.getByText('a@ornek.com'));
    await flush();
    fireEvent.click(screen.getByText('b@ornek.com'));
    await flush();
    await act(async () => answerA([{ id: 'ma', direction: 'inbound', content: 'A yazdı' }]));
    await flush();
    expect(screen.getByText('B yazdı')).toBeTruthy();
    expect(screen.queryByText('A yazdı')).toBeNull();
  });
});

describe('polled messages', () => {
  it('keep their objects: a poll that brings nothing draws no bubble again, a changed message only itself', async () => {
    let content = 'ikinci';
    installBridge((cmd) => {
      if (cmd === 'list_sessions') return [{ id: 's1', channel: 'email', sender_id: 'musteri@ornek.com', state: 'IDLE' }];
      if (cmd === 'get_session_messages')
        return [
          { id: 'm1', direction: 'inbound', content: 'birinci' },
          { id: 'm2', direction: 'outbound', content },
          { id: 'm3', direction: 'inbound', content: 'üçüncü' },
        ];
      return null;
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    fireEvent.click(screen.getByText('musteri@ornek.com'));
    await flush();
    expect(screen.getAllByTestId('bubble')).toHaveLength(3);
    const before = bubbleRenders.count;
    await act(() => vi.advanceTimersByTimeAsync(MESSAGES_POLL_MS));
    await flush();
    expect(bubbleRenders.count).toBe(before);
    content = 'ikinci (düzeltildi)';
    await act(() => vi.advanceTimersByTimeAsync(MESSAGES_POLL_MS));
    await flush();
    expect(screen.getByText('ikinci (düzeltildi)')).toBeTruthy();
    expect(bubbleRenders.count).toBe(before + 1);
  });
});

describe('a sender not proved for the job', () => {
  it('is marked in the list and in the open conversation, with the job it matched', async () => {
    installBridge((cmd) => {
      if (cmd === 'list_sessions')
        return [
          { id: 'u', channel: 'email', sender_id: 'talip@ornek.com', state: 'IDLE', wedding_id: 'w1', wedding_label: 'Ayşe & Can', unproved_sender: true },
          { id: 'p', channel: 'email', sender_id: 'ayse@ornek.com', state: 'OTP_PENDING', wedding_id: 'w1', wedding_label: 'Ayşe & Can', unproved_sender: false },
        ];
      if (cmd === 'get_session_messages') return [];
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      return null;
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    expect(screen.getAllByTestId('unproved-sender')).toHaveLength(1);
    fireEvent.click(screen.getByText('ayse@ornek.com'));
    await flush();
    expect(screen.queryByTestId('unproved-sender-note')).toBeNull();
    fireEvent.click(screen.getByText('talip@ornek.com'));
    await flush();
    const note = screen.getByTestId('unproved-sender-note').textContent ?? '';
    expect(note).toContain('Ayşe & Can işiyle eşleşti.');
    expect(note).toContain('sistem ona kod veya bağlantı göndermez');
  });
});

describe('an owed link that cannot go yet', () => {
  it('shows why on the conversation in the list and when open, and whether the system tries again', async () => {
    installBridge((cmd) => {
      if (cmd === 'list_sessions')
        return [
          { id: 'f', channel: 'email', sender_id: 'ayse@ornek.com', state: 'VERIFIED', wedding_id: 'w1', link_wait: { cause: 'folder_not_connected', text: 'Müşterinin klasörü bağlı değil', since: '2026-06-15T10:00:00Z', stopped: false } },
          { id: 'b', channel: 'email', sender_id: 'elif@ornek.com', state: 'VERIFIED', wedding_id: 'w2', link_wait: { cause: 'too_large', text: 'Toplam paket 120.0 GB — çok dosyalı teslimatta üst sınır 100 GB.', since: '2026-06-15T10:00:00Z', stopped: true } },
          { id: 'n', channel: 'email', sender_id: 'can@ornek.com', state: 'OTP_PENDING', wedding_id: 'w3', link_wait: null },
        ];
      if (cmd === 'get_session_messages') return [];
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      return null;
    });
    render(wrap(<ConversationsScreen />, '/messages'));
    await flush();
    const rows = screen.getAllByTestId('link-wait').map((e) => e.textContent);
    expect(rows).toEqual(['Bağlantı bekliyor: Müşterinin klasörü bağlı değil', 'Bağlantı gönderilemiyor: Toplam paket 120.0 GB — çok dosyalı teslimatta üst sınır 100 GB.']);
    fireEvent.click(screen.getByText('ayse@ornek.com'));
    await flush();
    expect(screen.getByTestId('link-wait-note').textContent).toContain('kendiliğinden gönderilecek');
    fireEvent.click(screen.getByText('elif@ornek.com'));
    await flush();
    expect(screen.getByTestId('link-wait-note').textContent).toContain('Sistem yeniden denemiyor');
    fireEvent.click(screen.getByText('can@ornek.com'));
    await flush();
    expect(screen.queryByTestId('link-wait-note')).toBeNull();
  });
});
