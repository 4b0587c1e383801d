import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { PLACEHOLDER_EMAIL, PLACEHOLDER_PHONE } from '../lib/constants';
import type { FileIndexEntry, Wedding } from '../lib/types';
import { ContactWizard } from '../screens/ContactWizard';
import { JobPage } from '../screens/JobPage';
import { installBridge, type Handler } from './fakeBridge';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.runOnlyPendingTimers();
  vi.useRealTimers();
  delete window.__VELLANO_BRIDGE__;
});

const JOB: Wedding = {
  id: 'w1',
  date: '2024-05-12',
  venue: 'Grand Hotel',
  bride_name: 'Ayşe',
  groom_name: 'Can',
  email_primary: 'ayse@ornek.com',
  phone_primary: '05321234567',
  status: 'ready',
};

const file = (name: string): FileIndexEntry => ({ id: `id-${name}`, filename: name, full_path: `/foto/${name}`, size_bytes: 2048, file_type: 'photo', extension: 'jpg' });

function pageBridge(files: FileIndexEntry[], extra: Handler = () => undefined) {
  return installBridge((cmd, args) => {
    const e = extra(cmd, args);
    if (e !== undefined) return e;
    switch (cmd) {
      case 'get_settings':
        return { workspace_preset: 'wedding' };
      case 'get_wedding':
        return JOB;
      case 'get_wedding_folders':
        return [{ id: 'f1', path: '/foto', label: 'Ana klasör', accessible: true }];
      case 'get_file_index':
        return files.slice();
      case 'list_deliveries':
        throw 'Bu komuta izin verilmiyor: list_deliveries';
      case 'delete_file_index_entry':
        return files.find((f) => f.id === args.fileId);
      case 'scan_wedding_folder':
        return {};
      default:
        return null;
    }
  });
}

function renderPage() {
  render(
    <ToastProvider>
      <WorkspaceProvider>
        <MemoryRouter initialEntries={['/weddings/w1']}>
          <Routes>
            <Route path="/weddings/:id" element={<JobPage />} />
            <Route path="/weddings" element={<p>liste</p>} />
          </Routes>
        </MemoryRouter>
      </WorkspaceProvider>
    </ToastProvider>,
  );
}

const names = () => screen.queryAllByTestId('file-tile').map((t) => within(t).getByTitle(/\./).textContent);

async function removeFile(name: string) {
  const tile = screen.getAllByTestId('file-tile').find((t) => t.textContent?.includes(name))!;
  fireEvent.click(within(tile).getByText('Kaldır'));
  fireEvent.click(within(screen.getByRole('dialog')).getByText('Kaldır'));
  await flush();
}

describe('job page', () => {
  it('shows a failed section in its place and the rest of the page works', async () => {
    pageBridge([file('a.jpg')]);
    renderPage();
    await flush();
    expect(screen.getByTestId('job-title').textContent).toBe('Ayşe & Can');
    expect(screen.getByText('Teslimat')).toBeTruthy();
    fireEvent.click(screen.getByText('Teslimat'));
    expect(screen.getByRole('alert').textContent).toBe('Bu komuta izin verilmiyor: list_deliveries');
    fireEvent.click(screen.getByText('Dosyalar (1)'));
    expect(names()).toEqual(['a.jpg']);
  });

  it('shows a failed first read with the way back', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    pageBridge([], (cmd) => {
      if (cmd === 'get_wedding') throw 'Kayıt bulunamadı';
      return undefined;
    });
    renderPage();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Kayıt bulunamadı');
    expect(screen.queryByText('Yükleniyor...')).toBeNull();
    expect(screen.getByText('Düğünler')).toBeTruthy();
    spy.mockRestore();
  });

  it('undo within the window puts the file back at its place and tells the core nothing', async () => {
    const b = pageBridge([file('a.jpg'), file('b.jpg'), file('c.jpg')]);
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Dosyalar (3)'));
    await removeFile('b.jpg');
    expect(names()).toEqual(['a.jpg', 'c.jpg']);
    expect(screen.getByText('"b.jpg" listeden kaldırıldı.')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(5999));
    fireEvent.click(screen.getByText('Geri al'));
    await flush();
    expect(names()).toEqual(['a.jpg', 'b.jpg', 'c.jpg']);
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(b.of('delete_file_index_entry')).toEqual([]);
  });

  it('a removal goes through after the delay and its toast goes with it', async () => {
    const b = pageBridge([file('a.jpg'), file('b.jpg')]);
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Dosyalar (2)'));
    await removeFile('a.jpg');
    const reads = b.of('get_wedding').length;
    await act(() => vi.advanceTimersByTimeAsync(5999));
    expect(b.of('delete_file_index_entry')).toEqual([]);
    expect(screen.getByText('Geri al')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(b.of('delete_file_index_entry')).toEqual([{ cmd: 'delete_file_index_entry', args: { fileId: 'id-a.jpg' } }]);
    expect(screen.queryByText('Geri al')).toBeNull();
    await flush();
    expect(b.of('get_wedding').length).toBe(reads + 1);
    expect(names()).toEqual(['b.jpg']);
  });

  it('a failed removal puts back that one file in the current list', async () => {
    pageBridge([file('a.jpg'), file('b.jpg'), file('c.jpg')], (cmd, args) => {
      if (cmd === 'delete_file_index_entry' && args.fileId === 'id-a.jpg') throw 'Dosya kaydı bulunamadı';
      return undefined;
    });
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Dosyalar (3)'));
    await removeFile('a.jpg');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await removeFile('c.jpg');
    expect(names()).toEqual(['b.jpg']);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText('Dosya kaydı bulunamadı')).toBeTruthy();
    expect(names()).toEqual(['a.jpg', 'b.jpg']);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(names()).toEqual(['a.jpg', 'b.jpg']);
  });

  it('a reload inside the undo window leaves the pending file out', async () => {
    const b = pageBridge([file('a.jpg'), file('b.jpg')]);
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Şimdi Tara'));
    await flush();
    fireEvent.click(screen.getByText('Dosyalar (2)'));
    await removeFile('a.jpg');
    fireEvent.click(screen.getByText('Şimdi Tara'));
    await flush();
    expect(b.of('scan_wedding_folder')).toHaveLength(2);
    expect(screen.getByText('Dosyalar (1)')).toBeTruthy();
    expect(names()).toEqual(['b.jpg']);
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(b.of('delete_file_index_entry')).toHaveLength(1);
  });

  it('pages back when the only file of the last page goes', async () => {
    const many = Array.from({ length: 49 }, (_, i) => file(`IMG_${String(i).padStart(3, '0')}.jpg`));
    pageBridge(many);
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Dosyalar (49)'));
    expect(screen.getByText('Sayfa 1 / 2')).toBeTruthy();
    fireEvent.click(screen.getByText('Sonraki'));
    expect(names()).toEqual(['IMG_048.jpg']);
    await removeFile('IMG_048.jpg');
    expect(screen.queryByText(/Sayfa/)).toBeNull();
    expect(names()).toHaveLength(48);
  });

  it('does not save an edit whose required field was emptied', async () => {
    const b = pageBridge([]);
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Düzenle'));
    fireEvent.change(screen.getByLabelText('Mekan *'), { target: { value: '' } });
    fireEvent.click(screen.getByText('Kaydet'));
    await flush();
    expect(b.of('update_wedding')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Mekan *'), { target: { value: 'Yeni Salon' } });
    fireEvent.change(screen.getByLabelText('Damat Adı'), { target: { value: '' } });
    fireEvent.click(screen.getByText('Kaydet'));
    await flush();
    const sent = b.of('update_wedding')[0].args.wedding as Record<string, unknown>;
    expect(sent.venue).toBe('Yeni Salon');
    expect('groom_name' in sent).toBe(false);
  });

  it('shows a failed folder link in a toast', async () => {
    pageBridge([], (cmd) => {
      if (cmd === 'plugin:dialog|open') return '/yeni';
      if (cmd === 'add_wedding_folder') throw 'Klasör bulunamadı';
      return undefined;
    });
    renderPage();
    await flush();
    fireEvent.click(screen.getByText('Klasör Ekle'));
    await flush();
    expect(screen.getByText('Klasör bulunamadı')).toBeTruthy();
  });
});

const P1: Wedding = { ...JOB, id: 'p1', email_primary: PLACEHOLDER_EMAIL, phone_primary: PLACEHOLDER_PHONE };
const P2: Wedding = { ...JOB, id: 'p2', bride_name: 'Deniz', groom_name: '', email_primary: 'yok', phone_primary: '0555 111 22 33' };

function renderWizard(jobs: Wedding[], onClose = vi.fn(), onComplete = vi.fn()) {
  render(
    <ToastProvider>
      <WorkspaceProvider>
        <ContactWizard jobs={jobs} open onClose={onClose} onComplete={onComplete} />
      </WorkspaceProvider>
    </ToastProvider>,
  );
  return { onClose, onComplete };
}

describe('contact wizard', () => {
  it('validates, saves the contact and writes the contact file', async () => {
    const b = installBridge((cmd) => (cmd === 'write_contact_json' ? Promise.reject('Erişilebilir düğün klasörü bulunamadı') : cmd === 'get_settings' ? {} : null));
    const { onClose, onComplete } = renderWizard([P1, P2]);
    await flush();
    expect(screen.getByTestId('wizard-step').textContent).toBe('İletişim bilgisi · 1 / 2');
    const email = screen.getByLabelText('Müşteri e-postası *') as HTMLInputElement;
    const phone = screen.getByLabelText('Telefon *') as HTMLInputElement;
    expect(email.value).toBe('');
    expect(phone.value).toBe('');
    for (const bad of ['  musteri  ', PLACEHOLDER_EMAIL, 'a@vellano.invalid']) {
      fireEvent.change(email, { target: { value: bad } });
      fireEvent.click(screen.getByText('Kaydet ve devam'));
      await flush();
      expect(screen.getAllByText('Geçerli bir müşteri e-postası girin.').length).toBeGreaterThan(0);
    }
    fireEvent.change(email, { target: { value: ' ayse@gmail.com ' } });
    fireEvent.change(phone, { target: { value: '532 12 34' } });
    fireEvent.click(screen.getByText('Kaydet ve devam'));
    await flush();
    expect(screen.getByText('Geçerli bir telefon numarası girin (en az 10 rakam).')).toBeTruthy();
    expect(b.of('update_wedding')).toEqual([]);
    fireEvent.change(phone, { target: { value: '(0532) 123-45-67' } });
    fireEvent.click(screen.getByText('Kaydet ve devam'));
    await flush();
    expect(b.of('update_wedding')[0].args).toEqual({ wedding: { ...P1, email_primary: 'ayse@gmail.com', phone_primary: '(0532) 123-45-67' } });
    expect(b.of('write_contact_json')[0].args).toEqual({ weddingId: 'p1' });
    expect(screen.getByText('İletişim kaydedildi: Ayşe & Can')).toBeTruthy();
    expect(screen.getByTestId('wizard-step').textContent).toBe('İletişim bilgisi · 2 / 2');
    expect((screen.getByLabelText('Telefon *') as HTMLInputElement).value).toBe('0555 111 22 33');
    expect((screen.getByLabelText('Müşteri e-postası *') as HTMLInputElement).value).toBe('yok');
    fireEvent.click(screen.getByText('Atla'));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('keeps the step when the save fails, and "Sonra" closes without completing', async () => {
    installBridge((cmd) => {
      if (cmd === 'update_wedding') throw 'Veritabanı kilitli';
      return cmd === 'get_settings' ? {} : null;
    });
    const { onClose, onComplete } = renderWizard([P1, P2]);
    await flush();
    fireEvent.change(screen.getByLabelText('Müşteri e-postası *'), { target: { value: 'a@b.com' } });
    fireEvent.change(screen.getByLabelText('Telefon *'), { target: { value: '05321234567' } });
    fireEvent.click(screen.getByText('Kaydet ve devam'));
    await flush();
    expect(screen.getByText('Veritabanı kilitli')).toBeTruthy();
    expect(screen.getByTestId('wizard-step').textContent).toBe('İletişim bilgisi · 1 / 2');
    fireEvent.click(screen.getByText('Sonra'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onComplete).not.toHaveBeenCalled();
  });

  it('shows a name holding markup as text', async () => {
    installBridge(() => ({}));
    renderWizard([{ ...P1, bride_name: '<img src=x onerror=alert(1)>', groom_name: '' }]);
    await flush();
    expect(screen.getByTestId('wizard-label').textContent).toBe('<img src=x onerror=alert(1)>');
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
