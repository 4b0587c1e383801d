// The settings screen: one copy of the whole settings record, edited locally and saved
// whole, with the tests of the mail, AI and relay connections, backup and restore.
import { BookOpen, Bot, Building2, Database, Download, Globe, Mail, MessageCircle, RotateCcw, Save, Upload } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { useNavigate } from 'react-router';

import { notifyProfileUpdated, ProfileAvatar } from '../components/Profile';
import { useToast } from '../components/Toasts';
import { useWorkspace } from '../components/Workspace';
import { Badge, Button, Card, cn, Input, Label } from '../components/ui';
import { GuideView } from '../guide/GuideView';
import { api } from '../lib/api';
import { confirmDialog, errorText, firstSelection, listenEvent, openDialog, openUrl, saveDialog } from '../lib/bridge';
import type { TunnelStatus } from '../lib/banners';
import {
  backupFileName,
  completeSettings,
  gmailFill,
  imapTestCopy,
  isErrorResult,
  modelOptions,
  numberField,
  pickAiModel,
  PRESET_CHANGE_DIALOG,
  presetChangeText,
  SerialQueue,
  withSmtpFrom,
} from '../lib/settingsForm';
import { applyTheme } from '../lib/theme';
import type { AppSettings } from '../lib/types';
import { backupDescription, workspacePresets } from '../lib/workspace';
import { useMounted } from '../lib/useMounted';

export type SettingsTab = 'general' | 'email' | 'delivery' | 'integrations' | 'guide';

const TABS: { id: SettingsTab; label: string; description: string; icon: ComponentType<{ className?: string }> }[] = [
  { id: 'general', label: 'Genel', description: 'Stüdyo bilgileri, görünüm ve yedekleme', icon: Building2 },
  { id: 'email', label: 'E-posta', description: 'Giden ve gelen posta', icon: Mail },
  { id: 'delivery', label: 'Teslimat', description: 'Müşteri indirme bağlantısı', icon: Globe },
  { id: 'integrations', label: 'Entegrasyonlar', description: 'AI ve WhatsApp', icon: Bot },
  { id: 'guide', label: 'Kullanım Kılavuzu', description: 'Adım adım kullanım rehberi', icon: BookOpen },
];

export const CLOUDFLARE_ONE_URL = 'https://one.dash.cloudflare.com/';
export const GROQ_KEYS_URL = 'https://console.groq.com/keys';
export const GOOGLE_AI_STUDIO_URL = 'https://aistudio.google.com/app/apikey';

const TUNNEL_CHOICES = [
  { id: 'auto', label: 'Otomatik', description: 'Önerilen · bore' },
  { id: 'bore', label: 'bore', description: 'Hızlı yedek' },
  { id: 'cloudflared', label: 'Cloudflare', description: 'Domain + token' },
  { id: 'ngrok', label: 'ngrok', description: 'Küçük testler' },
];

const AI_PROVIDERS = [
  { id: 'bundled', label: 'Dahil AI (Vellano hizmeti üzerinden)' },
  { id: 'groq', label: 'Groq (kendi API anahtarım)' },
  { id: 'gemini', label: 'Gemini (kendi API anahtarım)' },
  { id: 'openai', label: 'OpenAI (kendi API anahtarım)' },
  { id: 'off', label: 'Kapalı (kural tabanlı)' },
];

interface WhatsappStatus {
  connected?: boolean;
  message?: string;
}

interface TunnelTools {
  cloudflaredInstalled?: boolean;
  ngrokInstalled?: boolean;
  boreInstalled?: boolean;
}

type TestName = 'smtp' | 'imap' | 'ai' | 'relay';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function LinkButton({ url, children }: { url: string; children: ReactNode }) {
  const toast = useToast();
  return (
    <button type="button" className="font-medium text-primary underline" onClick={() => openUrl(url).catch((e) => toast.error(errorText(e)))}>
      {children}
    </button>
  );
}

function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="space-y-1">
      <Label htmlFor={id}>{label}</Label>
      {children}
    </div>
  );
}

// A test's result sits under its button; a new result is scrolled into view, so a long
// tab never leaves it below the window's edge.
function ResultLine({ text, muted = false, testId }: { text: string; muted?: boolean; testId: string }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (text) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [text]);
  if (!text) return null;
  return (
    <p
      ref={ref}
      data-testid={testId}
      data-error={isErrorResult(text) ? 'true' : 'false'}
      className={cn('mt-3 whitespace-pre-wrap text-sm', muted ? 'text-muted-foreground' : isErrorResult(text) ? 'text-destructive' : 'text-green-700 dark:text-success')}
    >
      {text}
    </p>
  );
}

function CardTitle({ icon: Icon, children }: { icon?: ComponentType<{ className?: string }>; children: ReactNode }) {
  return (
    <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold">
      {Icon && <Icon className="h-5 w-5" />}
      {children}
    </h2>
  );
}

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
    if (w.status === 'fulfilled') setWhatsapp(w.value as WhatsappStatus);
    if (t.status === 'fulfilled') {
      const status = t.value as TunnelStatus;
      setTunnel(status);
      if (status?.url) update({ public_download_url: status.url });
    }
    if (tl.status === 'fulfilled') setTools(tl.value as TunnelTools);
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
        if (alive.current) setWhatsapp(status as WhatsappStatus);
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
      if (alive.current) setWhatsapp(status as WhatsappStatus);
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
      const r = (await api.exportBackup(path)) as { size_bytes?: number };
      toast.success(`Yedek oluşturuldu (${Math.round((r?.size_bytes ?? 0) / 1024)} KB)`);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (alive.current) setBackupBusy(false);
    }
  }

  // Restore replaces the database: asked first, and the form read again (and the
  // vocabulary settled) before any later save can send the old form over it.
  async function restore() {
    const path = firstSelection(await openDialog({ multiple: false, filters: [{ name: 'ZIP', extensions: ['zip'] }] }).catch(() => null));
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
        const r = (await api.restoreBackup(path)) as { message?: string };
        toast.success(str(r?.message) || 'Yedek geri yüklendi');
        await readForm();
        await refreshWorkspace();
      });
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      if (alive.current) setBackupBusy(false);
    }
  }

  async function rerunWizard() {
    const ok = await confirmDialog('Kurulum sihirbazı yeniden açılsın mı?\n\nMevcut ayarlar ve projeler silinmez; sihirbazı adım adım tekrar gezebilirsiniz.', {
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
  const input = (key: string, props: Record<string, unknown> = {}) => (
    <Input id={`set-${key}`} value={str(form[key])} onChange={(e) => update({ [key]: e.target.value })} {...props} />
  );
  const secret = (key: string, placeholder?: string) => input(key, { type: 'password', autoComplete: 'off', placeholder });
  const portInput = (key: string) => (
    <Input id={`set-${key}`} inputMode="numeric" value={String(form[key] ?? '')} onChange={(e) => update({ [key]: numberField(e.target.value) })} />
  );
  const provider = str(form.ai_provider) || 'bundled';
  const tunnelProvider = str(form.tunnel_provider) || 'auto';
  const activeAddress = tunnel?.url || str(form.public_download_url);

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
            <div className="grid gap-6 xl:grid-cols-2">
              <Card className="p-6 xl:col-span-2">
                <CardTitle>Stüdyo Bilgileri</CardTitle>
                <div className="space-y-4">
                  <Field id="set-workspace_preset" label="İş türü">
                    <select
                      id="set-workspace_preset"
                      value={str(form.workspace_preset) || 'wedding'}
                      onChange={(e) => update({ workspace_preset: e.target.value })}
                      className="h-10 w-full rounded-md border border-input bg-card px-3 text-sm"
                    >
                      {workspacePresets.map((p) => (
                        <option key={p.id} value={p.id}>
                          {p.title}
                        </option>
                      ))}
                    </select>
                    <p className="text-xs text-muted-foreground">Menü ve formlardaki etiketler seçtiğiniz alana göre değişir.</p>
                    <p className="text-xs text-amber-800 dark:text-warning">İş türünü değiştirip kaydettiğinizde projeler, diskler, mesajlar ve teslimat geçmişi sıfırlanır.</p>
                  </Field>
                  <div className="flex items-center gap-4">
                    <ProfileAvatar path={str(form.profile_image_path)} size={64} editable onChange={(p) => update({ profile_image_path: p })} />
                    <div>
                      <div className="font-medium">Profil fotoğrafı</div>
                      <div className="text-xs text-muted-foreground">Kenar çubuğunda görünür. PNG, JPG veya WEBP seçebilirsiniz.</div>
                      {str(form.profile_image_path) && (
                        <Button size="sm" variant="outline" className="mt-2" onClick={() => void clearPicture()}>
                          Varsayılana dön
                        </Button>
                      )}
                    </div>
                  </div>
                  <Field id="set-photographer_name" label="Stüdyo / İşletme Adı">
                    {input('photographer_name')}
                  </Field>
                  <Field id="set-photographer_email" label="İletişim E-postası">
                    {input('photographer_email', { type: 'email' })}
                  </Field>
                  <div className="flex items-center justify-between rounded-md border border-border p-3">
                    <div>
                      <div className="font-medium">Gece modu</div>
                      <div className="text-xs text-muted-foreground">{form.dark_mode === true ? 'Koyu tema açık — bu bilgisayarda hatırlanır.' : 'Koyu tema kapalı.'}</div>
                    </div>
                    <button
                      type="button"
                      role="switch"
                      aria-checked={form.dark_mode === true}
                      aria-label="Gece modu"
                      onClick={() => void toggleDark()}
                      className={cn('relative h-6 w-11 rounded-full transition', form.dark_mode === true ? 'bg-primary' : 'bg-secondary')}
                    >
                      <span className={cn('absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition', form.dark_mode === true ? 'left-5' : 'left-0.5')} />
                    </button>
                  </div>
                  {saveButton}
                </div>
              </Card>
              <Card className="p-6 xl:col-span-2">
                <CardTitle icon={Database}>Yedekleme</CardTitle>
                <p className="text-sm text-muted-foreground">{backupDescription(labels)}</p>
                <div className="mt-4 flex gap-2">
                  <Button variant="outline" onClick={() => void backup()} disabled={backupBusy}>
                    <Download className="h-4 w-4" aria-hidden /> Yedek Al
                  </Button>
                  <Button variant="outline" onClick={() => void restore()} disabled={backupBusy}>
                    <Upload className="h-4 w-4" aria-hidden /> Geri Yükle
                  </Button>
                </div>
              </Card>
              <Card className="p-6 xl:col-span-2">
                <CardTitle icon={RotateCcw}>Kurulum sihirbazı</CardTitle>
                <p className="text-sm text-muted-foreground">
                  İlk kurulum adımlarını (iş alanı, klasör, e-posta, tünel, WhatsApp) yeniden açar. Projeleriniz ve ayarlarınız korunur; sihirbazda bilgileri güncelleyebilirsiniz.
                </p>
                <div className="mt-4 flex gap-2">
                  <Button variant="outline" onClick={() => void rerunWizard()}>
                    <RotateCcw className="h-4 w-4" aria-hidden /> Sihirbazı tekrar çalıştır
                  </Button>
                  <Button variant="outline" onClick={() => setTab('guide')}>
                    <BookOpen className="h-4 w-4" aria-hidden /> Kullanım kılavuzu
                  </Button>
                </div>
              </Card>
            </div>
          )}

          {tab === 'email' && (
            <Card className="p-6">
              <CardTitle icon={Mail}>E-posta Ayarları</CardTitle>
              <h3 className="font-semibold">Giden posta (SMTP)</h3>
              <p className="text-sm text-muted-foreground">Müşteriye teslimat ve doğrulama e-postaları bu hesaptan gider.</p>
              <p className="text-xs text-muted-foreground">Gmail için: sunucu smtp.gmail.com, port 587 ve Google hesabınızda oluşturduğunuz uygulama şifresi.</p>
              <div className="mt-4 grid gap-4 md:grid-cols-2">
                <Field id="set-smtp_host" label="SMTP Sunucu">{input('smtp_host')}</Field>
                <Field id="set-smtp_port" label="Port">{portInput('smtp_port')}</Field>
                <Field id="set-smtp_user" label="Kullanıcı">{input('smtp_user')}</Field>
                <Field id="set-smtp_password" label="Şifre">{secret('smtp_password')}</Field>
                <div className="md:col-span-2">
                  <Field id="set-smtp_from" label="Gönderen Adres">{input('smtp_from', { type: 'email', placeholder: 'studyo@example.com' })}</Field>
                </div>
              </div>
              <div className="mt-4 flex flex-wrap gap-2">
                {saveButton}
                <Button variant="outline" onClick={() => void testSmtp()} disabled={testing.smtp}>
                  {testing.smtp ? 'Test ediliyor...' : 'SMTP Test Et'}
                </Button>
              </div>
              <ResultLine text={results.smtp} testId="smtp-result" />
              <hr className="my-6 border-border" />
              <h3 className="font-semibold">Gelen posta (IMAP)</h3>
              <p className="text-sm text-muted-foreground">Müşteri e-postaları buradan okunur. IMAP çalışmazsa otomatik cevap verilemez.</p>
              <div className="mt-4 grid gap-4 md:grid-cols-2">
                <Field id="set-imap_host" label="IMAP Sunucu">{input('imap_host')}</Field>
                <Field id="set-imap_port" label="Port">{portInput('imap_port')}</Field>
                <Field id="set-imap_user" label="Kullanıcı">{input('imap_user')}</Field>
                <Field id="set-imap_password" label="Şifre">{secret('imap_password')}</Field>
              </div>
              <div className="mt-4 flex flex-wrap gap-2">
                {saveButton}
                <Button variant="outline" onClick={() => setForm(gmailFill(formRef.current))}>
                  Gmail ile doldur
                </Button>
                <Button variant="outline" onClick={() => void testImap()} disabled={testing.imap}>
                  {testing.imap ? 'Test ediliyor...' : 'IMAP Test Et'}
                </Button>
              </div>
              <ResultLine text={results.imap} testId="imap-result" />
            </Card>
          )}

          {tab === 'delivery' && (
            <Card className="p-6">
              <div className="flex items-center gap-2">
                <CardTitle icon={Globe}>Müşteri İndirme Bağlantısı</CardTitle>
                {tunnel && <Badge variant={tunnel.ready ? 'success' : 'warning'} className="mb-4">{tunnel.ready ? 'Aktif' : 'Hazırlanıyor'}</Badge>}
              </div>
              <div className="space-y-4 text-sm">
                <p>
                  Müşteri linkleri uygulama açılınca otomatik kurulur. Büyük dosyalar (5 GB+) için <strong>Cloudflare</strong> önerilir — ücretsiz ve veri kotası ngrok gibi dolmaz.
                </p>
                {/* Only when no tunnel program at all can carry the link: with bore found
                    (the usual case) the customer link works without cloudflared. */}
                {tools && !tools.cloudflaredInstalled && !tools.boreInstalled && !tools.ngrokInstalled && !tunnel?.ready && (
                  <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950" data-testid="cloudflared-missing">
                    Müşteri bağlantısı için cloudflared kurun (Cloudflare'in .deb paketi ya da ~/.local/bin/cloudflared). Sonra uygulamayı yeniden başlatın.
                  </div>
                )}
                {(tunnelProvider === 'ngrok' || (tunnel?.url ?? '').toLowerCase().includes('ngrok')) && (
                  <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950" data-testid="ngrok-warning">
                    ngrok veri kotası büyük ZIP'lerde hızla dolar. Cloudflare seçip kaydedin; müşteriye yeni link gönderin.
                  </div>
                )}
                <div>
                  <div className="font-medium">Tünel Sağlayıcısı</div>
                  <p className="text-xs text-muted-foreground">
                    Şimdilik <strong>otomatik (bore)</strong> yeterli. Domain hazır olunca Cloudflare token + adres ekleyin.
                  </p>
                  <div className="mt-2 grid grid-cols-2 gap-2 md:grid-cols-4">
                    {TUNNEL_CHOICES.map((c) => (
                      <button
                        key={c.id}
                        type="button"
                        aria-pressed={tunnelProvider === c.id}
                        onClick={() => update({ tunnel_provider: c.id })}
                        className={cn('rounded-md border p-3 text-left', tunnelProvider === c.id ? 'border-primary bg-accent' : 'border-border')}
                      >
                        <div className="font-medium">{c.label}</div>
                        <div className="text-xs text-muted-foreground">{c.description}</div>
                      </button>
                    ))}
                  </div>
                </div>
                <div className="rounded-md border border-border p-3" data-testid="tunnel-state">
                  <div className="font-medium">Durum</div>
                  <div>{tunnel ? str(tunnel.message) : 'Kontrol ediliyor...'}</div>
                  {tunnel?.provider && <div className="text-xs text-muted-foreground">{`Sağlayıcı: ${tunnel.provider}`}</div>}
                  {tunnel?.error && <div className="mt-1 text-xs text-destructive">{tunnel.error}</div>}
                </div>
                {activeAddress && (
                  <Field id="set-active-address" label="Aktif adres">
                    <Input id="set-active-address" readOnly value={activeAddress} />
                  </Field>
                )}
                <div className="space-y-2">
                  <div className="font-medium">Gelişmiş — Cloudflare (ileride, sabit adres için)</div>
                  {secret('cloudflared_token', 'Şimdilik boş bırakın — domain hazır olunca token yapıştırın')}
                  <p className="text-xs text-muted-foreground">
                    <strong>Şimdilik gerekmez.</strong> Teslimatlarınızı bore ile yapın; stüdyonuzun alan adı Cloudflare'e bağlandığında token'ı ve genel adresi buraya girin. Tüneller{' '}
                    <LinkButton url={CLOUDFLARE_ONE_URL}>Cloudflare One</LinkButton> panelinde tanımlanır.
                  </p>
                  {str(form.cloudflared_token) && (
                    <Field id="set-cloudflared_url" label="Cloudflare public URL (Cloudflare panelindeki gerçek adres)">
                      {input('cloudflared_url', { type: 'url', placeholder: 'https://teslim.example.com' })}
                      <p className="text-xs text-muted-foreground">Örnek metin değil, Cloudflare'de tanımladığınız gerçek hostname olmalı. Emin değilseniz token ve URL'yi boş bırakıp kaydedin.</p>
                    </Field>
                  )}
                </div>
                <div className="space-y-2">
                  <div className="font-medium">Gelişmiş — ngrok token (küçük testler, büyük dosya için önerilmez)</div>
                  {secret('ngrok_authtoken', 'Opsiyonel')}
                </div>
                {tunnel?.error && <p className="text-xs text-muted-foreground">Sistem otomatik yeniden deniyor. İnternet bağlantınızı kontrol edin.</p>}
                {saveButton}
              </div>
            </Card>
          )}

          {tab === 'integrations' && (
            <>
              <Card className="p-6">
                <CardTitle icon={Bot}>Yapay Zeka</CardTitle>
                <p className="text-sm text-muted-foreground">
                  Müşteri mesajlarını anlamak ve otomatik cevap vermek için. Varsayılan olarak Gemini 2.5 Flash, Vellano hizmeti üzerinden kullanılır.
                </p>
                <div className="mt-4 space-y-4">
                  <Field id="set-ai_provider" label="AI Sağlayıcı">
                    <select
                      id="set-ai_provider"
                      value={provider}
                      onChange={(e) => update({ ai_provider: e.target.value, openai_model: pickAiModel(e.target.value, str(formRef.current.openai_model)) })}
                      className="h-10 w-full rounded-md border border-input bg-card px-3 text-sm"
                    >
                      {AI_PROVIDERS.map((p) => (
                        <option key={p.id} value={p.id}>
                          {p.label}
                        </option>
                      ))}
                    </select>
                  </Field>
                  {provider !== 'off' && (
                    <Field id="set-openai_model" label="Model">
                      <select
                        id="set-openai_model"
                        value={pickAiModel(provider, str(form.openai_model))}
                        onChange={(e) => update({ openai_model: e.target.value })}
                        className="h-10 w-full rounded-md border border-input bg-card px-3 text-sm"
                      >
                        {modelOptions(provider).map((m) => (
                          <option key={m.value} value={m.value}>
                            {m.label}
                          </option>
                        ))}
                      </select>
                    </Field>
                  )}
                  {provider === 'groq' && (
                    <Field id="set-groq_api_key" label="Groq API Anahtarı">
                      {secret('groq_api_key')}
                      <p className="text-xs text-muted-foreground">
                        <LinkButton url={GROQ_KEYS_URL}>console.groq.com</LinkButton> üzerinden ücretsiz API anahtarı alın. Ücretsiz planda dakikada ~12.000 token limiti vardır; sık asistan kullanımı için «Llama 3.1 8B» modelini seçin.
                      </p>
                    </Field>
                  )}
                  {provider === 'gemini' && (
                    <Field id="set-gemini_api_key" label="Gemini API Anahtarı">
                      {secret('gemini_api_key')}
                      <p className="text-xs text-muted-foreground">
                        <LinkButton url={GOOGLE_AI_STUDIO_URL}>Google AI Studio</LinkButton> üzerinden ücretsiz API anahtarı alın.
                      </p>
                    </Field>
                  )}
                  {provider === 'openai' && <Field id="set-openai_api_key" label="OpenAI API Anahtarı">{secret('openai_api_key')}</Field>}
                  {provider === 'bundled' && <p className="text-xs text-muted-foreground">Gemini 2.5 Flash, anahtar gerekmeden Vellano hizmeti üzerinden kullanılır.</p>}
                  <div className="flex flex-wrap gap-2">
                    {saveButton}
                    <Button variant="outline" onClick={() => void testAi()} disabled={testing.ai || provider === 'off'}>
                      {testing.ai ? 'Test ediliyor...' : 'AI Test Et'}
                    </Button>
                  </div>
                  <ResultLine text={results.ai} testId="ai-result" />
                </div>
              </Card>
              <Card className="p-6">
                <div className="flex items-center gap-2">
                  <CardTitle icon={MessageCircle}>WhatsApp</CardTitle>
                  {whatsapp && <Badge variant={whatsapp.connected ? 'success' : 'warning'} className="mb-4">{whatsapp.connected ? 'Bağlı' : 'Kapalı'}</Badge>}
                </div>
                {whatsapp?.message && <p className="text-sm text-muted-foreground">{whatsapp.message}</p>}
                <div className="mt-4 grid gap-4 md:grid-cols-2">
                  <Field id="set-whatsapp_phone_id" label="Phone Number ID">{input('whatsapp_phone_id')}</Field>
                  <Field id="set-whatsapp_token" label="Access Token">{secret('whatsapp_token')}</Field>
                  <Field id="set-relay_url" label="Relay Sunucu URL">{input('relay_url', { placeholder: 'http://127.0.0.1:3200' })}</Field>
                  <Field id="set-relay_api_key" label="Relay API Key">{secret('relay_api_key')}</Field>
                </div>
                <p className="mt-2 text-xs text-muted-foreground">Relay hizmetini bu bilgisayarda ya da sunucunuzda başlatın ve adresini buraya yazın (https, ya da bu bilgisayar için http).</p>
                <div className="mt-4 flex flex-wrap gap-2">
                  <Button onClick={() => void saveWhatsapp()}>
                    <Save className="h-4 w-4" aria-hidden /> Kaydet
                  </Button>
                  <Button variant="outline" onClick={() => void testRelay()} disabled={testing.relay}>
                    {testing.relay ? 'Test…' : 'Relay Test'}
                  </Button>
                </div>
                <ResultLine text={results.relay} muted testId="relay-result" />
              </Card>
            </>
          )}

          {tab === 'guide' && (
            <Card className="p-6">
              <CardTitle icon={BookOpen}>Kullanım Kılavuzu</CardTitle>
              <GuideView embedded />
            </Card>
          )}
        </div>
      </div>
    </div>
  );
}
