// The first-run wizard: eight steps that collect the field, the studio, the archive folder,
// the mail account, the tunnel and the relay, then save everything at once, watch and scan
// the folder, mark onboarding complete and hand new jobs without a contact to the contact
// wizard.
import { CheckCircle2, ChevronRight } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useWorkspace } from '../components/Workspace';
import { BrandMark, Button, Card, cn, Input, Label } from '../components/ui';
import { api } from '../lib/api';
import { confirmDialog, errorText, firstSelection, messageDialog, openDialog, openUrl } from '../lib/bridge';
import { DEFAULT_SERVICE_URL, PRODUCT_NAME } from '../lib/constants';
import { missingContactAmong } from '../lib/contact';
import { overlayUntouched, PRESET_CHANGE_DIALOG, presetChangeText, studioValid, withGroqKey, wizardStartRecord } from '../lib/settingsForm';
import type { AppSettings, Wedding } from '../lib/types';
import { labelsForPreset, projectsLowerPlural, workspacePresets } from '../lib/workspace';
import { ContactWizard } from './ContactWizard';
import { GROQ_KEYS_URL } from './settings/IntegrationsSection';
import { str } from './settings/parts';
import { chosenTunnel, TunnelPicker } from './settings/TunnelPicker';

export const WIZARD_STEPS = [
  { title: 'Hoş Geldiniz', description: 'Vellano kurulum sihirbazı' },
  { title: 'İş Alanı', description: 'Hangi alanda çalışıyorsunuz?' },
  { title: 'Stüdyo Bilgileri', description: 'Temel bilgilerinizi girin' },
  { title: 'Klasörler', description: 'Arşiv klasörünüzü seçin' },
  { title: 'E-posta', description: 'Mail ayarlarını yapılandırın' },
  { title: 'Müşteri Bağlantısı', description: 'İndirme linki için tünel (opsiyonel)' },
  { title: 'WhatsApp', description: 'Relay ve Business API (opsiyonel)' },
  { title: 'Tamamlandı', description: 'Hazırsınız!' },
];

export function FirstRunWizard({ onComplete }: { onComplete: () => void }) {
  const { refreshWorkspace } = useWorkspace();
  const [rec, setRecState] = useState<AppSettings>(() => wizardStartRecord(DEFAULT_SERVICE_URL));
  const recRef = useRef(rec);
  const touched = useRef(new Set<string>());
  const [step, setStep] = useState(0);
  const [folder, setFolder] = useState('');
  const folderTouched = useRef(false);
  const [busy, setBusy] = useState(false);
  const [contactJobs, setContactJobs] = useState<Wedding[]>([]);
  const [contactOpen, setContactOpen] = useState(false);
  // What the opening reads found: whether the stored record arrived, its field, and
  // whether anything a field change would erase exists.
  const readOk = useRef(false);
  const storedPreset = useRef<string | null>(null);
  const hasData = useRef(false);

  const setRec = useCallback((next: AppSettings) => {
    recRef.current = next;
    setRecState(next);
  }, []);
  const edit = (patch: AppSettings) => {
    for (const k of Object.keys(patch)) touched.current.add(k);
    setRec({ ...recRef.current, ...patch });
  };

  const takeStored = useCallback(
    (stored: AppSettings) => {
      if (!stored || typeof stored !== 'object') throw 'Ayarlar okunamadı';
      readOk.current = true;
      storedPreset.current = str(stored.workspace_preset) || 'wedding';
      setRec(overlayUntouched(recRef.current, stored, touched.current));
    },
    [setRec],
  );

  useEffect(() => {
    let cancelled = false;
    api.getSettings().then(
      (s) => {
        if (!cancelled) takeStored(s);
      },
      () => undefined,
    ).catch(() => undefined);
    api.listWatchedRoots().then(
      (roots) => {
        if (cancelled || !Array.isArray(roots)) return;
        if (roots.length > 0) hasData.current = true;
        const first = roots[0];
        if (first?.path && !folderTouched.current) setFolder(first.path);
      },
      () => undefined,
    );
    api.listWeddings().then(
      (jobs) => {
        if (!cancelled && Array.isArray(jobs) && jobs.length > 0) hasData.current = true;
      },
      () => undefined,
    );
    return () => {
      cancelled = true;
    };
  }, [takeStored]);

  const labels = useMemo(() => labelsForPreset(rec.workspace_preset), [rec.workspace_preset]);

  async function fail(e: unknown) {
    console.error('Kurulum tamamlanamadı', e);
    await messageDialog(errorText(e), { title: 'Kurulum', kind: 'error' }).catch(() => undefined);
  }

  async function finishApp() {
    await refreshWorkspace();
    onComplete();
  }

  async function finish() {
    if (!studioValid(recRef.current)) {
      setStep(2);
      return;
    }
    setBusy(true);
    try {
      // Without the stored record the wizard's own values would overwrite a re-run's
      // settings: read it first, and save nothing when it cannot be read.
      if (!readOk.current) {
        try {
          takeStored(await api.getSettings());
        } catch (e) {
          await fail(e);
          return;
        }
      }
      const chosen = str(recRef.current.workspace_preset) || 'wedding';
      const stored = storedPreset.current;
      if (stored && chosen !== stored && hasData.current) {
        const ok = await confirmDialog(presetChangeText(stored, chosen, labelsForPreset(stored)), PRESET_CHANGE_DIALOG).catch(() => false);
        if (!ok) {
          setStep(1);
          return;
        }
      }
      try {
        await api.saveSettings(recRef.current);
        storedPreset.current = chosen;
        if (folder) {
          await api.addWatchedRoot(folder);
          hasData.current = true;
          const scan = await api.bulkScanWeddings();
          const jobs = await missingContactAmong(Array.isArray(scan?.discovered_ids) ? scan.discovered_ids : []);
          await api.completeOnboarding();
          if (jobs.length > 0) {
            await refreshWorkspace();
            setContactJobs(jobs);
            setContactOpen(true);
            return;
          }
        } else {
          await api.completeOnboarding();
        }
        await finishApp();
      } catch (e) {
        await fail(e);
      }
    } finally {
      setBusy(false);
    }
  }

  async function pickFolder() {
    const chosen = firstSelection(await openDialog({ directory: true, multiple: false }).catch(() => null));
    if (chosen) {
      folderTouched.current = true;
      setFolder(chosen);
    }
  }

  const canNext = !busy && (step !== 2 || studioValid(rec));
  const input = (key: string, props: Record<string, unknown> = {}) => (
    <Input id={`wiz-${key}`} value={str(rec[key])} onChange={(e) => edit({ [key]: e.target.value })} {...props} />
  );
  const field = (key: string, label: string, props: Record<string, unknown> = {}) => (
    <div className="space-y-1">
      <Label htmlFor={`wiz-${key}`}>{label}</Label>
      {input(key, props)}
    </div>
  );
  const tunnel = chosenTunnel(rec.tunnel_provider);

  return (
    <div className="flex min-h-screen items-center justify-center bg-background p-4 text-foreground">
      <Card className="w-full max-w-lg p-6" data-testid="wizard">
        <div className="flex items-center gap-3">
          <BrandMark size={48} />
          <div>
            <div className="font-bold">{PRODUCT_NAME}</div>
            <div className="text-xs text-muted-foreground">{`Adım ${step + 1} / 8`}</div>
          </div>
        </div>
        <div className="mt-4 grid grid-cols-8 gap-1">
          {WIZARD_STEPS.map((_, i) => (
            <div key={i} className={cn('h-1.5 rounded-full', i <= step ? 'bg-primary' : 'bg-secondary')} />
          ))}
        </div>
        <h1 className="mt-6 text-xl font-semibold">{WIZARD_STEPS[step].title}</h1>
        <p className="text-sm text-muted-foreground">{WIZARD_STEPS[step].description}</p>
        <div className="mt-4 space-y-4 text-sm">
          {step === 0 && (
            <>
              <p>
                <span className="font-medium">{PRODUCT_NAME}</span> stüdyolar ve üreticiler için bir dosya teslim platformudur. Fotoğraf, video ve dijital çıktılarınız bilgisayarınızda kalır; program klasörleri bulur, müşteriyle konuşur, ZIP oluşturur ve güvenli indirme linki gönderir.
              </p>
              <p className="text-muted-foreground">
                WeTransfer veya USB ile uğraşmak yerine: müşteri yazışması, kimlik doğrulama ve teslimat tek yerden yönetilir. Kurulumda seçeceğiniz iş alanı yalnızca menü isimlerini değiştirir (ör. Düğünler, Projeler, İlanlar) — çekirdek iş her zaman dosya teslimidir.
              </p>
              <p>Müşteri size yazdığında sistem otomatik olarak:</p>
              <ul className="ml-5 list-disc">
                {labels.welcomeBullets.map((b) => (
                  <li key={b}>{b}</li>
                ))}
              </ul>
            </>
          )}
          {step === 1 && (
            <div className="grid gap-2">
              {workspacePresets.map((p) => (
                <button
                  key={p.id}
                  type="button"
                  aria-pressed={rec.workspace_preset === p.id}
                  onClick={() => edit({ workspace_preset: p.id })}
                  className={cn('rounded-md border p-3 text-left', rec.workspace_preset === p.id ? 'border-primary bg-accent' : 'border-border')}
                >
                  <div className="font-medium">{p.title}</div>
                  <div className="text-xs text-muted-foreground">{p.description}</div>
                </button>
              ))}
            </div>
          )}
          {step === 2 && (
            <>
              {field('photographer_name', labels.businessNameLabel)}
              {field('photographer_email', 'E-posta', { type: 'email' })}
              <p className="text-xs text-muted-foreground">İşletme adı ve e-posta zorunludur; müşterilere giden e-postalarda görünür.</p>
            </>
          )}
          {step === 3 && (
            <>
              <p>{labels.archiveFolderHint}</p>
              <div className="flex gap-2">
                <Input readOnly value={folder} placeholder="Klasör seçin..." aria-label="Arşiv klasörü" />
                <Button variant="outline" onClick={() => void pickFolder()} disabled={busy}>
                  Seç
                </Button>
              </div>
              <p className="text-xs text-muted-foreground">
                Kurulum bitince bu klasör otomatik taranır; <code className="rounded bg-secondary px-1">2026_08_15 {labels.projectsLower} adı</code> gibi alt klasörler keşfedilir.
              </p>
            </>
          )}
          {step === 4 && (
            <>
              {field('smtp_host', 'SMTP Sunucu', { placeholder: 'smtp.gmail.com' })}
              {field('smtp_user', 'SMTP Kullanıcı')}
              {field('smtp_password', 'SMTP Şifre', { type: 'password', autoComplete: 'off' })}
              <div className="space-y-1">
                <Label htmlFor="wiz-groq_api_key">Groq API (opsiyonel)</Label>
                <p className="text-xs text-muted-foreground">
                  Ücretsiz AI için{' '}
                  <button type="button" className="font-medium text-primary underline" onClick={() => openUrl(GROQ_KEYS_URL).catch(() => undefined)}>
                    console.groq.com
                  </button>{' '}
                  üzerinden anahtar alın.
                </p>
                <Input
                  id="wiz-groq_api_key"
                  type="password"
                  autoComplete="off"
                  placeholder="Groq API anahtarı (gsk_...)"
                  value={str(rec.groq_api_key)}
                  onChange={(e) => {
                    for (const k of ['groq_api_key', 'ai_provider', 'openai_model']) touched.current.add(k);
                    setRec(withGroqKey(recRef.current, e.target.value));
                  }}
                />
              </div>
            </>
          )}
          {step === 5 && (
            <>
              <p>
                Müşteri indirme linkleri uygulama açılınca otomatik kurulur. Çoğu kullanıcı için <strong>Otomatik</strong> yeterlidir.
              </p>
              <TunnelPicker value={tunnel} onChange={(id) => edit({ tunnel_provider: id })} />
              {tunnel === 'cloudflared' && (
                <>
                  {field('cloudflared_token', 'Cloudflare tünel token', { type: 'password', autoComplete: 'off', placeholder: 'Opsiyonel' })}
                  {field('cloudflared_url', 'Cloudflare public URL', { type: 'url', placeholder: 'https://teslim.example.com' })}
                </>
              )}
              {tunnel === 'ngrok' && field('ngrok_authtoken', 'ngrok token', { type: 'password', autoComplete: 'off', placeholder: 'Opsiyonel' })}
            </>
          )}
          {step === 6 && (
            <>
              <p>WhatsApp kullanmayacaksanız bu adımı atlayabilirsiniz.</p>
              <p className="text-xs text-muted-foreground">Relay hizmetinin kurulumu Kullanım Kılavuzu'nda anlatılır; bilgileri sonra Ayarlar → Entegrasyonlar'dan da girebilirsiniz.</p>
              {field('relay_url', 'Relay URL', { placeholder: 'https://relay.example.com' })}
              {field('relay_api_key', 'Relay API Key', { type: 'password', autoComplete: 'off' })}
              {field('whatsapp_phone_id', 'WhatsApp Phone Number ID')}
              {field('whatsapp_token', 'WhatsApp Access Token', { type: 'password', autoComplete: 'off' })}
            </>
          )}
          {step === 7 && (
            <div className="flex flex-col items-center gap-2 py-4 text-center">
              <CheckCircle2 className="h-12 w-12 text-success" aria-hidden />
              <div className="text-lg font-semibold">Kurulum tamamlandı!</div>
              <p className="text-muted-foreground">{folder ? `Klasörünüz taranacak; yeni ${projectsLowerPlural(labels)} için iletişim bilgisi istenebilir.` : labels.firstProjectHint}</p>
            </div>
          )}
        </div>
        <div className="mt-6 flex items-center justify-between gap-2">
          <div>
            {step >= 1 && step <= 6 && (
              <Button variant="outline" onClick={() => setStep(step - 1)} disabled={busy}>
                Geri
              </Button>
            )}
          </div>
          <div className="flex gap-2">
            {(step === 5 || step === 6) && (
              <Button variant="ghost" onClick={() => setStep(step + 1)} disabled={busy}>
                Atla
              </Button>
            )}
            {step <= 6 && (
              <Button onClick={() => setStep(step + 1)} disabled={!canNext}>
                İleri <ChevronRight className="h-4 w-4" aria-hidden />
              </Button>
            )}
            {step === 7 && (
              <Button onClick={() => void finish()} disabled={busy}>
                {busy ? 'Hazırlanıyor…' : 'Başla'}
              </Button>
            )}
          </div>
        </div>
      </Card>
      <ContactWizard
        jobs={contactJobs}
        open={contactOpen}
        // Completing the contact wizard closes it too: one way out.
        onClose={() => {
          setContactOpen(false);
          void finishApp();
        }}
      />
    </div>
  );
}
