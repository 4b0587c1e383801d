// The settings screen: one copy of the whole settings record, edited locally and saved
// whole, with the tests of the mail, AI and relay connections, backup and restore. The
// screen holds the record and every action on it; each tab is drawn by its section in
// settings/, which edits the record only through the binding it is given.
import { BookOpen, Bot, Building2, Globe, Mail, Save } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ComponentType, type RefObject } from 'react';
import { useNavigate } from 'react-router';

import { notifyProfileUpdated } from '../components/Profile';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { Button, cn } from '../components/ui';
import { api } from '../lib/api';
import { confirmDialog, errorText, firstSelection, listenEvent, openDialog, saveDialog } from '../lib/bridge';
import type { TunnelStatus } from '../lib/banners';
import {
  backupFileName,
  completeSettings,
  gmailFill,
  imapTestCopy,
  PRESET_CHANGE_DIALOG,
  presetChangeText,
  SerialQueue,
  withSmtpFrom,
} from '../lib/settingsForm';
import { useFocusAfterRender } from '../lib/focus';
import { applyTheme } from '../lib/theme';
import type { AppSettings, TunnelTools, WhatsappStatus } from '../lib/types';
import { useMounted } from '../lib/useMounted';
import { projectsLowerPlural } from '../lib/workspace';
import { DeliverySection } from './settings/DeliverySection';
import { EmailSection } from './settings/EmailSection';
import { GeneralSection } from './settings/GeneralSection';
import { GuideSection } from './settings/GuideSection';
import { IntegrationsSection } from './settings/IntegrationsSection';
import { str, type TestName } from './settings/parts';

export type SettingsTab = 'general' | 'email' | 'delivery' | 'integrations' | 'guide';

// The native chooser's window title; without one it would carry the desktop's default.
const RESTORE_CHOOSER_TITLE = 'Yedek Dosyası Seçin';

const TABS: { id: SettingsTab; label: string; description: string; icon: ComponentType<{ className?: string }> }[] = [
  { id: 'general', label: 'Genel', description: 'Stüdyo bilgileri, görünüm ve yedekleme', icon: Building2 },
  { id: 'email', label: 'E-posta', description: 'Giden ve gelen posta', icon: Mail },
  { id: 'delivery', label: 'Teslimat', description: 'Müşteri indirme bağlantısı', icon: Globe },
  { id: 'integrations', label: 'Entegrasyonlar', description: 'AI ve WhatsApp', icon: Bot },
  { id: 'guide', label: 'Kullanım Kılavuzu', description: 'Adım adım kullanım rehberi', icon: BookOpen },
];

export function SettingsScreen() {
  const toast = useToast();
  const navigate = useNavigate();
  const { labels, refreshWorkspace } = useWorkspace();
  const [phase, setPhaseState] = useState<'loading' | 'error' | 'ready'>('loading');
  // Read by the queued saves, which may run before the next render.
  const phaseRef = useRef(phase);
  const setPhase = useCallback((p: 'loading' | 'error' | 'ready') => {
    phaseRef.current = p;
    setPhaseState(p);
  }, []);
  const [loadError, setLoadError] = useState('');
  const [form, setFormState] = useState<AppSettings>({});
  const formRef = useRef<AppSettings>({});
  const storedPreset = useRef('wedding');
  const queue = useRef(new SerialQueue());
  const alive = useMounted();
  const [tab, setTab] = useState<SettingsTab>('general');
  const [whatsapp, setWhatsapp] = useState<WhatsappStatus | null>(null);
  const [tunnel, setTunnel] = useState<TunnelStatus | null>(null);
  const [tools, setTools] = useState<TunnelTools | null>(null);
  const [backupBusy, setBackupBusy] = useState(false);
  const backupRef = useRef<HTMLButtonElement>(null);
  const restoreRef = useRef<HTMLButtonElement>(null);
  const focusLater = useFocusAfterRender();
  // Once a backup or a restore is over its button is switched on again; the keyboard,
  // which the switched-off button lost, goes back to it.
  const endBackupWork = (button: RefObject<HTMLButtonElement | null>) => {
    setBackupBusy(false);
    focusLater(() => button.current, { onlyIfLost: true });
  };
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [results, setResults] = useState<Record<TestName, string>>({ smtp: '', imap: '', ai: '', relay: '' });
  const [testing, setTesting] = useState<Record<TestName, boolean>>({ smtp: false, imap: false, ai: false, relay: false });

  const setForm = useCallback((next: AppSettings) => {
    formRef.current = next;
    setFormState(next);
  }, []);
  const update = useCallback((patch: Partial<AppSettings>) => setForm({ ...formRef.current, ...patch }), [setForm]);

  // Reads the record; until it has arrived nothing can be saved.
  const readForm = useCallback(async (): Promise<boolean> => {
    try {
      const s = completeSettings(await api.getSettings());
      if (!alive.current) return false;
      setForm(s);
      storedPreset.current = str(s.workspace_preset) || 'wedding';
      applyTheme(s.dark_mode === true);
      setPhase('ready');
      return true;
    } catch (e) {
      console.error('Ayarlar yüklenemedi:', e);
      if (!alive.current) return false;
      setLoadError(errorText(e));
      setPhase('error');
      return false;
    }
  }, [setForm, setPhase]);

  const open = useCallback(async () => {
    setPhase('loading');
    if (!(await readForm())) return;
    const [w, t, tl] = await Promise.allSettled([api.getWhatsappStatus(), api.getTunnelStatus(), api.getTunnelTools()]);
    if (!alive.current) return;
    if (w.status === 'fulfilled') setWhatsapp(w.value);
    if (t.status === 'fulfilled') {
      const status = t.value;
      setTunnel(status);
      if (status?.url) update({ public_download_url: status.url });
    }
    if (tl.status === 'fulfilled') setTools(tl.value);
  }, [readForm, update, setPhase]);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    listenEvent<TunnelStatus>('tunnel-status', (e) => {
      if (!alive.current) return;
      setTunnel(e.payload);
      if (e.payload?.url && phaseRef.current === 'ready') update({ public_download_url: e.payload.url });
    }).then(
      (u) => {
        if (!alive.current) void u().catch(() => undefined);
        else unlisten = u;
      },
      () => undefined,
    );
    void queue.current.run(open);
    return () => {
      if (unlisten) void unlisten().catch(() => undefined);
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
  }, [open, update]);

  // A save by any action other than "Kaydet": the stored preset in place of the form's,
  // so that only the confirmed save can change the field. Queued behind the saves before.
  const sideSave = (shape: (f: AppSettings) => AppSettings = withSmtpFrom) =>
    queue.current.run(async () => {
      if (phaseRef.current !== 'ready') throw 'Ayarlar henüz yüklenmedi';
      await api.saveSettings({ ...shape(formRef.current), workspace_preset: storedPreset.current });
    });

  const save = () =>
    queue.current.run(async () => {
      if (phaseRef.current !== 'ready') return;
      const f = formRef.current;
      const stored = storedPreset.current;
      const chosen = str(f.workspace_preset) || 'wedding';
      if (chosen !== stored) {
        let ok = false;
        try {
          ok = await confirmDialog(presetChangeText(stored, chosen, labels), PRESET_CHANGE_DIALOG);
        } catch (e) {
          toast.error(errorText(e));
          return;
        }
        if (!ok) return;
      }
      const sent = withSmtpFrom(f);
      let result: { tunnel_restarted?: boolean; workspace_reset?: boolean } = {};
      try {
        result = ((await api.saveSettings(sent)) ?? {}) as typeof result;
      } catch (e) {
        toast.error(`Kaydetme hatası: ${errorText(e)}`);
        return;
      }
      storedPreset.current = chosen;
      if (formRef.current === f) setForm(sent);
      await refreshWorkspace();
      applyTheme(sent.dark_mode === true);
      if (!alive.current) return;
      setSaved(true);
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), 2000);
      if (result.tunnel_restarted) {
        update({ public_download_url: '' });
        setTunnel((t) => (t ? { ...t, url: null } : t));
        toast.success('Tünel yeniden başlatılıyor…');
      }
      if (result.workspace_reset) {
        toast.success('İş türü güncellendi. Tüm veriler sıfırlandı — Diskler sayfasından yeni arşiv klasörünüzü ekleyin.');
        navigate('/disks');
      }
    });

  async function runTest(name: TestName, body: () => Promise<string>) {
    setTesting((t) => ({ ...t, [name]: true }));
    setResults((r) => ({ ...r, [name]: '' }));
    const text = await body();
    if (!alive.current) return;
    setResults((r) => ({ ...r, [name]: text }));
    setTesting((t) => ({ ...t, [name]: false }));
  }

  const answerText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

  const prefixed = (shape: (f: AppSettings) => AppSettings, test: () => Promise<unknown>) => async () => {
    try {
      await sideSave(shape);
      return answerText(await test());
    } catch (e) {
      return `Hata: ${errorText(e)}`;
    }
  };

  const testSmtp = () => runTest('smtp', prefixed(withSmtpFrom, api.testSmtp));
  const testImap = () => runTest('imap', prefixed(imapTestCopy, api.testImap));
  const testAi = () => runTest('ai', prefixed(withSmtpFrom, api.testAi));
  const testRelay = () =>
    runTest('relay', async () => {
      try {
        await sideSave((f) => ({ ...f }));
        const answer = answerText(await api.testWhatsappRelay());
        const status = await api.getWhatsappStatus();
        if (alive.current) setWhatsapp(status);
        return answer;
      } catch (e) {
        return errorText(e);
      }
    });

  async function saveWhatsapp() {
    try {
      await sideSave();
      const f = formRef.current;
      const status = await api.configureWhatsapp(str(f.whatsapp_phone_id), str(f.whatsapp_token), str(f.relay_url), str(f.relay_api_key));
      if (alive.current) setWhatsapp(status);
      toast.success('WhatsApp ayarları kaydedildi.');
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  async function toggleDark() {
    const dark = !(formRef.current.dark_mode === true);
    update({ dark_mode: dark });
    applyTheme(dark);
    try {
      await sideSave();
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  async function clearPicture() {
    try {
      await api.clearProfileImage();
      update({ profile_image_path: '' });
      notifyProfileUpdated();
      toast.success('Profil fotoğrafı kaldırıldı');
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  async function backup() {
    const path = await saveDialog({ defaultPath: backupFileName(new Date()), filters: [{ name: 'ZIP', extensions: ['zip'] }] }).catch((e) => {
      toast.error(errorText(e));
      return null;
    });
    if (!path) return;
    setBackupBusy(true);
    try {
      const r = await api.exportBackup(path);
      toast.success(`Yedek oluşturuldu (${Math.round((r?.size_bytes ?? 0) / 1024)} KB)`);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (alive.current) endBackupWork(backupRef);
    }
  }

  // Restore replaces the database: asked first, and the form read again (and the
  // vocabulary settled) before any later save can send the old form over it.
  async function restore() {
    const path = firstSelection(await openDialog({ title: RESTORE_CHOOSER_TITLE, multiple: false, filters: [{ name: 'ZIP', extensions: ['zip'] }] }).catch(() => null));
    if (!path) return;
    const ok = await confirmDialog('Mevcut veriler bu yedekteki verilerle değiştirilecek.\n\nDevam edilsin mi?', {
      title: 'Yedeği geri yükle',
      kind: 'warning',
      okLabel: 'Geri Yükle',
      cancelLabel: 'İptal',
    }).catch(() => false);
    if (!ok) return;
    setBackupBusy(true);
    try {
      await queue.current.run(async () => {
        const r = await api.restoreBackup(path);
        toast.success(str(r?.message) || 'Yedek geri yüklendi');
        await readForm();
        await refreshWorkspace();
      });
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (alive.current) endBackupWork(restoreRef);
    }
  }

  async function rerunWizard() {
    const ok = await confirmDialog(`Kurulum sihirbazı yeniden açılsın mı?\n\nMevcut ayarlar ve ${projectsLowerPlural(labels)} silinmez; sihirbazı adım adım tekrar gezebilirsiniz.`, {
      title: 'Kurulum sihirbazı',
      kind: 'info',
      okLabel: 'Sihirbazı aç',
      cancelLabel: 'İptal',
    }).catch(() => false);
    if (!ok) return;
    try {
      await api.resetOnboarding();
      window.location.reload();
    } catch (e) {
      toast.error(errorText(e));
    }
  }

  const active = TABS.find((t) => t.id === tab)!;

  if (phase === 'loading') return <div className="p-8">Yükleniyor...</div>;
  if (phase === 'error') {
    return (
      <div className="p-8" data-testid="settings-load-error">
        <p className="text-destructive">{`Ayarlar yüklenemedi: ${loadError}`}</p>
        <Button className="mt-4" onClick={() => void queue.current.run(open)}>
          Tekrar dene
        </Button>
      </div>
    );
  }

  const saveButton = (
    <Button onClick={() => void save()} data-testid="settings-save">
      <Save className="h-4 w-4" aria-hidden />
      {saved ? 'Kaydedildi!' : 'Kaydet'}
    </Button>
  );
  const bind = { form, update };
  const tests = { results, testing, run: { smtp: () => void testSmtp(), imap: () => void testImap(), ai: () => void testAi(), relay: () => void testRelay() } };

  return (
    // The tab list goes beside the tab or above it by the room the screen has (a container
    // query: the side bar already takes part of the window), so a tab keeps a readable width.
    <div className="@container p-6 lg:p-8">
      <h1 className="text-2xl font-bold">Ayarlar</h1>
      <p className="text-sm text-muted-foreground">{active.description}</p>
      <div className="mt-6 flex flex-col gap-6 @4xl:flex-row">
        <nav className="flex flex-wrap gap-1 @4xl:w-56 @4xl:shrink-0 @4xl:flex-col @4xl:flex-nowrap" aria-label="Ayar sekmeleri" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={t.id === tab}
              onClick={() => setTab(t.id)}
              className={cn('flex items-center gap-2 whitespace-nowrap rounded-md px-3 py-2 text-sm font-medium', t.id === tab ? 'bg-primary text-primary-foreground' : 'hover:bg-accent')}
            >
              <t.icon className="h-4 w-4" />
              {t.label}
            </button>
          ))}
        </nav>
        <div className="min-w-0 flex-1 space-y-6">
          {tab === 'general' && (
            <GeneralSection
              bind={bind}
              labels={labels}
              saveButton={saveButton}
              backupBusy={backupBusy}
              backupRef={backupRef}
              restoreRef={restoreRef}
              onClearPicture={() => void clearPicture()}
              onToggleDark={() => void toggleDark()}
              onBackup={() => void backup()}
              onRestore={() => void restore()}
              onRerunWizard={() => void rerunWizard()}
              onOpenGuide={() => setTab('guide')}
            />
          )}
          {tab === 'email' && <EmailSection bind={bind} saveButton={saveButton} tests={tests} onGmailFill={() => setForm(gmailFill(formRef.current))} />}
          {tab === 'delivery' && <DeliverySection bind={bind} saveButton={saveButton} tunnel={tunnel} tools={tools} />}
          {tab === 'integrations' && <IntegrationsSection bind={bind} saveButton={saveButton} tests={tests} whatsapp={whatsapp} onSaveWhatsapp={() => void saveWhatsapp()} />}
          {tab === 'guide' && <GuideSection />}
        </div>
      </div>
    </div>
  );
}
