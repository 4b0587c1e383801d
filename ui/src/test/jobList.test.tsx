import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { PLACEHOLDER_EMAIL, PLACEHOLDER_PHONE } from '../lib/constants';
import type { Wedding } from '../lib/types';
import { JobListScreen } from '../screens/JobList';
import { installBridge, type Handler } from './fakeBridge';

const job = (id: string, over: Partial<Wedding> = {}): Wedding => ({
  id,
  date: '2024-05-12',
  venue: `Salon ${id}`,
  bride_name: `Gelin ${id}`,
  groom_name: `Damat ${id}`,
  email_primary: `${id}@ornek.com`,
  phone_primary: '05321234567',
  status: 'ready',
  ...over,
});

let jobs: Wedding[] = [];

function listBridge(extra: Handler = () => undefined) {
  return installBridge((cmd, args) => {
    const e = extra(cmd, args);
    if (e !== undefined) return e;
    if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
    if (cmd === 'list_weddings') return jobs.slice();
    if (cmd === 'list_weddings_missing_contact') return jobs.filter((j) => j.email_primary === PLACEHOLDER_EMAIL || !j.email_primary.includes('@'));
    return null;
  });
}

const flush = () => act(async () => {});

function renderList() {
  render(
    <ToastProvider>
      <WorkspaceProvider>
        <MemoryRouter>
          <JobListScreen />
        </MemoryRouter>
      </WorkspaceProvider>
    </ToastProvider>,
  );
}

beforeEach(() => {
  window.__VELLANO_UNWINDOWED__ = true;
});

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
  delete window.__VELLANO_UNWINDOWED__;
});

describe('job list', () => {
  it('counts only placeholder addresses as missing, and shows the shown/total line', async () => {
    jobs = [job('a', { email_primary: PLACEHOLDER_EMAIL }), job('b', { email_primary: 'yok' }), job('c', { status: 'pending' })];
    listBridge();
    renderList();
    await flush();
    expect(screen.getByTestId('job-count').textContent).toBe('3 düğün · 1 iletişim eksik');
    expect(screen.getAllByTestId('job-card')).toHaveLength(3);
    fireEvent.change(screen.getByLabelText('Durum filtresi'), { target: { value: 'pending' } });
    await flush();
    expect(screen.getByTestId('shown-count').textContent).toBe('1 düğün / 3 düğün gösteriliyor');
    fireEvent.change(screen.getByLabelText('Durum filtresi'), { target: { value: 'delivered' } });
    await flush();
    expect(screen.getByText('Eşleşen düğün yok')).toBeTruthy();
    fireEvent.click(screen.getByText('Filtreleri sıfırla'));
    await flush();
    expect(screen.getAllByTestId('job-card')).toHaveLength(3);
    expect(screen.queryByTestId('shown-count')).toBeNull();
  });

  it('creates with the empty optional fields left out', async () => {
    jobs = [];
    const b = listBridge();
    renderList();
    await flush();
    expect(screen.getByText('Diskteki klasörlerden otomatik keşfedilir')).toBeTruthy();
    fireEvent.click(screen.getByText('Ekle'));
    fireEvent.change(screen.getByLabelText('Tarih *'), { target: { value: '2025-06-05' } });
    fireEvent.change(screen.getByLabelText('Mekan *'), { target: { value: 'Köşk' } });
    fireEvent.change(screen.getByLabelText('E-posta *'), { target: { value: 'a@b.com' } });
    fireEvent.change(screen.getByLabelText('Telefon *'), { target: { value: '0555 123 45 67' } });
    fireEvent.click(screen.getByText('Düğün Oluştur'));
    await flush();
    expect(b.of('create_wedding')).toEqual([
      { cmd: 'create_wedding', args: { input: { date: '2025-06-05', venue: 'Köşk', email_primary: 'a@b.com', phone_primary: '0555 123 45 67' } } },
    ]);
    expect(screen.getByText('Düğün oluşturuldu.')).toBeTruthy();
    expect(b.of('list_weddings')).toHaveLength(2);
  });

  it.each([
    ['wedding', 'Manuel Düğün Ekle'],
    ['photo', 'Manuel Çekim Ekle'],
  ])('in the %s preset the form "%s" takes the focus, and Escape, its close button or a finished create close it and give the focus back to «Ekle»', async (preset, title) => {
    jobs = [job('a')];
    listBridge((cmd) => (cmd === 'get_settings' ? { workspace_preset: preset } : undefined));
    renderList();
    await flush();
    const add = screen.getByRole('button', { name: 'Ekle' });
    const open = async () => {
      add.focus();
      fireEvent.click(add);
      await flush();
      expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    };

    // Escape from the field that took the focus, and from one further down the form.
    for (const field of [null, 'E-posta *']) {
      await open();
      expect(document.activeElement).toBe(screen.getByLabelText('Tarih *'));
      if (field) screen.getByLabelText(field).focus();
      fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
      await flush();
      expect(screen.queryByRole('heading', { name: title })).toBeNull();
      expect(document.activeElement).toBe(add);
    }

    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Kapat' }));
    await flush();
    expect(screen.queryByRole('heading', { name: title })).toBeNull();
    expect(document.activeElement).toBe(add);

    // A key other than Escape leaves it open.
    await open();
    fireEvent.keyDown(screen.getByLabelText('Tarih *'), { key: 'Enter' });
    await flush();
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Tarih *'), { target: { value: '2025-06-05' } });
    fireEvent.submit(screen.getByLabelText('Tarih *').closest('form')!);
    await flush();
    expect(screen.queryByRole('heading', { name: title })).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it('keeps the form and shows the failure of a create', async () => {
    jobs = [];
    listBridge((cmd) => {
      if (cmd === 'create_wedding') throw 'Tarih geçersiz';
      return undefined;
    });
    renderList();
    await flush();
    fireEvent.click(screen.getByText('Ekle'));
    fireEvent.change(screen.getByLabelText('Mekan *'), { target: { value: 'Köşk' } });
    fireEvent.submit(screen.getByLabelText('Mekan *').closest('form')!);
    await flush();
    expect(screen.getByText('Düğün oluşturulamadı: Tarih geçersiz')).toBeTruthy();
    expect((screen.getByLabelText('Mekan *') as HTMLInputElement).value).toBe('Köşk');
  });

  it('reports a bulk scan and opens the wizard on the discovered jobs with missing contact', async () => {
    jobs = [job('a'), job('n1', { email_primary: PLACEHOLDER_EMAIL, phone_primary: PLACEHOLDER_PHONE }), job('n2', { email_primary: PLACEHOLDER_EMAIL })];
    const b = listBridge((cmd) =>
      cmd === 'bulk_scan_weddings' ? { discovered: 1, scanned: 12, total_files: 830, discovered_ids: ['n2', 'a'] } : undefined,
    );
    renderList();
    await flush();
    fireEvent.click(screen.getByText('Tara'));
    fireEvent.click(screen.getByText('Dosyaları güncelle'));
    await flush();
    expect(screen.getByText('12 düğün tarandı, 830 dosya indekslendi.')).toBeTruthy();
    expect(screen.getByText('İletişim bilgisi · 1 / 1')).toBeTruthy();
    expect(screen.getByTestId('wizard-label').textContent).toBe('Gelin n2 & Damat n2');
    const loads = b.of('list_weddings').length;
    fireEvent.click(screen.getByText('Sonra'));
    await flush();
    // Nothing was saved: the list is not read again.
    expect(b.of('list_weddings')).toHaveLength(loads);
  });

  it('shows the refusal of a command the core lacks', async () => {
    jobs = [job('a')];
    listBridge((cmd) => {
      if (cmd === 'list_watched_roots') return [{ id: 'r', path: '/arsiv', added_at: '2026-01-01T00:00:00+00:00' }];
      if (cmd === 'discover_weddings_from_folders') throw 'Bu komuta izin verilmiyor: discover_weddings_from_folders';
      return undefined;
    });
    renderList();
    await flush();
    fireEvent.click(screen.getByText('Tara'));
    fireEvent.click(screen.getByText('Yeni klasörleri bul'));
    await flush();
    expect(screen.getByText('Klasör taraması başarısız: Bu komuta izin verilmiyor: discover_weddings_from_folders')).toBeTruthy();
    expect(screen.getByText('Tara')).toBeTruthy();
  });

  it('says that no archive folder exists instead of running a pass that finds nothing', async () => {
    jobs = [];
    const b = listBridge((cmd) => (cmd === 'list_watched_roots' ? [] : undefined));
    renderList();
    await flush();
    fireEvent.click(screen.getByText('Yeni klasörleri bul'));
    await flush();
    expect(screen.getByText(/Henüz arşiv klasörü eklenmedi/)).toBeTruthy();
    expect(screen.queryByText('Yeni klasörler tarandı.')).toBeNull();
    expect(b.of('discover_weddings_from_folders')).toEqual([]);
  });

  it('shows a loading state, not the empty register, until the list has answered', async () => {
    jobs = [];
    let answer: (v: Wedding[]) => void = () => undefined;
    installBridge((cmd) => {
      if (cmd === 'list_weddings') return new Promise<Wedding[]>((r) => (answer = r));
      if (cmd === 'get_settings') return { workspace_preset: 'wedding' };
      return null;
    });
    renderList();
    await flush();
    expect(screen.getByTestId('jobs-loading')).toBeTruthy();
    expect(screen.queryByText('Henüz düğün yok')).toBeNull();
    await act(async () => answer([]));
    expect(screen.getByText('Henüz düğün yok')).toBeTruthy();
  });

  it('reloads after a contact saved in the wizard', async () => {
    jobs = [job('a', { email_primary: PLACEHOLDER_EMAIL }), job('b', { email_primary: PLACEHOLDER_EMAIL })];
    const b = listBridge((cmd, args) => {
      if (cmd === 'update_wedding') {
        const w = args.wedding as Wedding;
        jobs = jobs.map((j) => (j.id === w.id ? w : j));
        return w;
      }
      return undefined;
    });
    renderList();
    await flush();
    fireEvent.click(screen.getByText('İletişimleri tamamla'));
    await flush();
    expect(screen.getByText('İletişim bilgisi · 1 / 2')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Müşteri e-postası *'), { target: { value: 'g@ornek.com' } });
    fireEvent.change(screen.getByLabelText('Telefon *'), { target: { value: '0532 123 45 67' } });
    fireEvent.click(screen.getByText('Kaydet ve devam'));
    await flush();
    const loads = b.of('list_weddings').length;
    fireEvent.click(screen.getByText('Sonra'));
    await flush();
    expect(b.of('list_weddings')).toHaveLength(loads + 1);
    expect(screen.getByTestId('job-count').textContent).toBe('2 düğün · 1 iletişim eksik');
  });
});
