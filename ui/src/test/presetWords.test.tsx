// The screens speak the active preset's own words: no fixed "proje" where the studio's
// jobs are weddings, and the job noun in the form each sentence needs.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';

import { ToastProvider } from '../components/Toasts';
import { WorkspaceProvider } from '../components/Workspace';
import { PLACEHOLDER_EMAIL, PLACEHOLDER_PHONE } from '../lib/constants';
import type { Wedding } from '../lib/types';
import { ContactWizard } from '../screens/ContactWizard';
import { DisksScreen } from '../screens/Disks';
import { HistoryScreen } from '../screens/History';
import { JobListScreen } from '../screens/JobList';
import { JobPage } from '../screens/JobPage';
import { SettingsScreen } from '../screens/Settings';
import { installBridge } from './fakeBridge';

const flush = () => act(async () => {});

afterEach(() => {
  cleanup();
  delete window.__VELLANO_BRIDGE__;
});

const SETTINGS = {
  smtp_host: '',
  smtp_port: 587,
  smtp_user: '',
  smtp_password: '',
  smtp_from: '',
  imap_host: '',
  imap_port: 993,
  imap_user: '',
  imap_password: '',
  ai_provider: 'bundled',
  photographer_name: 'Örnek Stüdyo',
  photographer_email: 'studyo@example.com',
  dark_mode: false,
  tunnel_provider: 'auto',
};

// A studio of `preset` with one watched root and one job folder; native confirmations are
// answered "İptal" and kept.
function bridgeFor(preset: string, roots = true) {
  return installBridge((cmd) => {
    switch (cmd) {
      case 'get_settings':
        return { ...SETTINGS, workspace_preset: preset };
      case 'list_watched_roots':
        return roots ? [{ id: 'r1', path: '/srv/Arşiv', added_at: '2026-05-01T10:00:00+00:00' }] : [];
      case 'get_disk_status':
        return roots
          ? [
              { id: 'r1', path: '/srv/Arşiv', disk_type: 'watched_root', accessible: true },
              { id: 'f1', path: '/srv/Arşiv/2026_05_01 Ayşe Can', label: '', disk_type: 'wedding_folder', accessible: true, wedding_id: 'w1' },
            ]
          : [];
      case 'get_tunnel_status':
        return { ready: false, url: null, message: 'Başlatılıyor', provider: null, error: null };
      case 'plugin:dialog|message':
        return 'İptal';
      default:
        return null;
    }
  });
}

function renderIn(node: ReactNode) {
  return render(
    <MemoryRouter>
      <ToastProvider>
        <WorkspaceProvider>{node}</WorkspaceProvider>
      </ToastProvider>
    </MemoryRouter>,
  );
}

const text = () => document.body.textContent ?? '';

// Each preset's words where a sentence needs them: the plural heading the list, the folder
// section's compound, the lower-case plural and the possessive plural.
const PRESETS = [
  ['wedding', 'Düğünler', 'Düğün Klasörleri', 'düğünler', 'Düğünleriniz', 'düğün'],
  ['photo', 'Çekimler', 'Çekim Klasörleri', 'çekimler', 'Çekimleriniz', 'çekim'],
  ['real_estate', 'İlanlar', 'İlan Klasörleri', 'ilanlar', 'İlanlarınız', 'ilan'],
  ['video', 'Projeler', 'Proje Klasörleri', 'projeler', 'Projeleriniz', 'proje'],
] as const;

describe.each(PRESETS)('the %s preset', (preset, plural, foldersTitle, lowerPlural, yours, lower) => {
  it('on the disks screen: the folder section and the remove-root confirmation', async () => {
    const b = bridgeFor(preset);
    renderIn(<DisksScreen />);
    await flush();
    await flush();
    expect(screen.getByRole('heading', { name: foldersTitle })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'İzlemeyi kaldır' }));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    expect(b.of('plugin:dialog|message')[0].args.message).toBe(
      `«/srv/Arşiv» izlemesi kaldırılsın mı?\n\nBu klasör altından keşfedilen ${lower} kayıtları ${plural} listesinden de silinir. Dosyalar diskten silinmez.`,
    );
  });

  it('on the general settings: the work-type warning, the wizard card and its confirmation', async () => {
    const b = bridgeFor(preset);
    renderIn(<SettingsScreen />);
    await screen.findByDisplayValue('Örnek Stüdyo');
    await flush();
    expect(text()).toContain(`İş türünü değiştirip kaydettiğinizde ${lowerPlural}, diskler, mesajlar ve teslimat geçmişi sıfırlanır.`);
    expect(text()).toContain(`${yours} ve ayarlarınız korunur;`);
    fireEvent.click(screen.getByRole('button', { name: /Sihirbazı tekrar çalıştır/ }));
    await waitFor(() => expect(b.of('plugin:dialog|message')).toHaveLength(1));
    expect(b.of('plugin:dialog|message')[0].args.message).toBe(
      `Kurulum sihirbazı yeniden açılsın mı?\n\nMevcut ayarlar ve ${lowerPlural} silinmez; sihirbazı adım adım tekrar gezebilirsiniz.`,
    );
  });
});

// Where the jobs are weddings, no screen that names them says "proje" instead.
describe('the wedding preset never says "proje"', () => {
  const noProje = () => expect(text()).not.toMatch(/proje/i);

  it('on the disks screen, with folders and without', async () => {
    bridgeFor('wedding');
    renderIn(<DisksScreen />);
    await flush();
    await flush();
    expect(screen.getByRole('heading', { name: 'Düğün Klasörleri' })).toBeTruthy();
    noProje();
    cleanup();
    bridgeFor('wedding', false);
    renderIn(<DisksScreen />);
    await flush();
    await flush();
    expect(text()).toContain('Düğün arşivinizin kök klasörünü ekleyin.');
    noProje();
  });

  it('in the hint after a scan that skipped every folder', async () => {
    installBridge((cmd) => {
      if (cmd === 'get_settings') return { ...SETTINGS, workspace_preset: 'wedding' };
      if (cmd === 'discover_weddings_from_folders') return { discovered: 0, updated: 0, skipped: 3, folders_scanned: 3, discovered_ids: [] };
      if (cmd === 'list_watched_roots' || cmd === 'get_disk_status' || cmd === 'list_weddings') return [];
      return null;
    });
    renderIn(<DisksScreen />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Klasörleri Tara' }));
    await flush();
    await flush();
    expect(text()).toContain('3 klasör atlandı. Klasör adı örneği: «2026_05_01 Düğün Adı»');
    noProje();
  });

  it('on the general settings', async () => {
    bridgeFor('wedding');
    renderIn(<SettingsScreen />);
    await screen.findByDisplayValue('Örnek Stüdyo');
    await flush();
    noProje();
  });

  it('in the contact wizard', async () => {
    bridgeFor('wedding');
    const job: Wedding = {
      id: 'w1',
      date: '2026-05-01',
      venue: 'Çırağan Sarayı',
      bride_name: 'Ayşe',
      groom_name: 'Can',
      email_primary: PLACEHOLDER_EMAIL,
      phone_primary: PLACEHOLDER_PHONE,
      status: 'pending',
    };
    renderIn(<ContactWizard jobs={[job]} open onClose={() => undefined} />);
    await flush();
    expect(text()).toContain('Yeni keşfedilen düğün için e-posta ve telefon girin.');
    noProje();
  });
});

// The register's search names the preset's own place word, and the job page's contact-file
// card, its toast and the history's entry of the write are titled by the name the core
// writes: "contact.json" for weddings, ".vellano.json" for every other preset (the reader
// takes both).
describe.each([
  ['wedding', 'mekan', 'contact.json'],
  ['video', 'lokasyon', '.vellano.json'],
  ['photo', 'lokasyon', '.vellano.json'],
  ['architecture', 'lokasyon', '.vellano.json'],
  ['real_estate', 'adres', '.vellano.json'],
  ['generic', 'lokasyon', '.vellano.json'],
] as const)('the %s preset names its place and its contact file', (preset, place, fileName) => {
  const JOB: Wedding = {
    id: 'w1',
    date: '2026-05-01',
    venue: 'Çırağan Sarayı',
    bride_name: 'Ayşe',
    groom_name: 'Can',
    email_primary: 'ayse@ornek.com.tr',
    phone_primary: '05321234567',
    status: 'ready',
  };
  const bridge = () =>
    installBridge((cmd) => {
      switch (cmd) {
        case 'get_settings':
          return { ...SETTINGS, workspace_preset: preset };
        case 'list_weddings':
          return [JOB];
        case 'list_weddings_missing_contact':
          return [];
        case 'get_wedding':
          return JOB;
        case 'get_wedding_folders':
          return [{ id: 'f1', path: '/srv/Arşiv/2026_05_01 Ayşe Can', label: 'Ana klasör', accessible: true }];
        case 'get_file_index':
        case 'list_deliveries':
          return [];
        case 'write_contact_json':
          return { path: `/srv/Arşiv/2026_05_01 Ayşe Can/${fileName}`, folder_label: 'Ana klasör' };
        case 'list_activity':
          return [
            {
              id: 'a1',
              event_type: 'contact_json_saved',
              message: `${fileName} kaydedildi: Ana klasör`,
              created_at: '2026-05-02T10:00:00+00:00',
              wedding_id: 'w1',
              wedding_label: 'Ayşe & Can',
            },
          ];
        case 'list_audit':
          return [];
        default:
          return null;
      }
    });

  it('in the search field of the register', async () => {
    window.__VELLANO_UNWINDOWED__ = true;
    try {
      bridge();
      renderIn(<JobListScreen />);
      await flush();
      await flush();
      const search = screen.getByPlaceholderText(/ara…$/);
      const hint = search.getAttribute('placeholder') ?? '';
      expect(hint.split(/[ ,]+/)).toContain(place);
      for (const other of ['mekan', 'lokasyon', 'adres'].filter((w) => w !== place)) expect(hint).not.toContain(other);
    } finally {
      delete window.__VELLANO_UNWINDOWED__;
    }
  });

  it("on the job page's contact-file card and in its toast", async () => {
    const b = bridge();
    render(
      <ToastProvider>
        <WorkspaceProvider>
          <MemoryRouter initialEntries={['/weddings/w1']}>
            <Routes>
              <Route path="/weddings/:id" element={<JobPage />} />
            </Routes>
          </MemoryRouter>
        </WorkspaceProvider>
      </ToastProvider>,
    );
    await screen.findByTestId('contact-json');
    await flush();
    const card = screen.getByTestId('contact-json').parentElement!;
    expect(card.querySelector('h2')?.textContent).toBe(fileName);
    expect(card.querySelector('code')?.textContent).toBe(fileName);
    expect(card.textContent).not.toContain(fileName === 'contact.json' ? '.vellano.json' : 'contact.json');
    fireEvent.click(screen.getByRole('button', { name: 'Klasöre Kaydet' }));
    await waitFor(() => expect(b.of('write_contact_json')).toHaveLength(1));
    expect(await screen.findByText(`${fileName} kaydedildi: Ana klasör`)).toBeTruthy();
  });

  it("in the history's activity log", async () => {
    bridge();
    renderIn(<HistoryScreen />);
    const entry = await screen.findByTestId('history-activity');
    await waitFor(() => expect(entry.querySelector('.font-medium')?.firstChild?.textContent).toBe(`${fileName} kaydedildi`));
    expect(entry.textContent).not.toContain(fileName === 'contact.json' ? '.vellano.json' : 'contact.json');
  });
});
