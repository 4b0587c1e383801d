// The settings form: the record's completion, the AI model rule, the form's derived
// copies for the saves and tests, and the one-at-a-time save queue.
import type { AppSettings } from './types';
import { projectsLowerPlural, workspacePresets, type WorkspaceLabels } from './workspace';

export const GMAIL_SMTP_HOST = 'smtp.gmail.com';
export const GMAIL_SMTP_PORT = 587;
export const GMAIL_IMAP_HOST = 'imap.gmail.com';
export const GMAIL_IMAP_PORT = 993;

export type AiProvider = 'bundled' | 'gemini' | 'groq' | 'openai' | 'off';

export const AI_MODELS: Record<string, { value: string; label: string }[]> = {
  bundled: [
    { value: 'gemini-2.5-flash', label: 'Gemini 2.5 Flash (önerilen)' },
    { value: 'gemini-2.5-flash-lite', label: 'Gemini 2.5 Flash Lite' },
  ],
  gemini: [
    { value: 'gemini-2.5-flash', label: 'Gemini 2.5 Flash (önerilen)' },
    { value: 'gemini-2.5-flash-lite', label: 'Gemini 2.5 Flash Lite' },
    { value: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash' },
  ],
  groq: [
    { value: 'llama-3.1-8b-instant', label: 'Llama 3.1 8B (hızlı, düşük kota)' },
    { value: 'llama-3.3-70b-versatile', label: 'Llama 3.3 70B (kaliteli, yüksek kota)' },
    { value: 'llama-3.1-70b-versatile', label: 'Llama 3.1 70B' },
  ],
  openai: [
    { value: 'gpt-4o-mini', label: 'GPT-4o Mini (önerilen)' },
    { value: 'gpt-4o', label: 'GPT-4o' },
    { value: 'gpt-4.1-mini', label: 'GPT-4.1 Mini' },
  ],
};

const AI_DEFAULTS: Record<string, string> = {
  bundled: 'gemini-2.5-flash',
  gemini: 'gemini-2.5-flash',
  groq: 'llama-3.3-70b-versatile',
  openai: 'gpt-4o-mini',
};

// The model itself when the provider offers it, else the provider's default; a provider
// without options gets "gemini-2.5-flash".
export function pickAiModel(provider: string, model: string | null | undefined): string {
  const options = AI_MODELS[provider];
  if (!options) return 'gemini-2.5-flash';
  if (model && options.some((o) => o.value === model)) return model;
  return AI_DEFAULTS[provider];
}

// The model options shown for a provider: the bundled ones for a provider without a list.
export function modelOptions(provider: string) {
  return AI_MODELS[provider] ?? AI_MODELS.bundled;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

// The record as the screen shows it: missing keys filled, the provider and model settled.
export function completeSettings(raw: AppSettings): AppSettings {
  const s: AppSettings = { ...raw };
  if (!text(s.workspace_preset)) s.workspace_preset = 'wedding';
  for (const k of ['public_download_url', 'ngrok_authtoken', 'cloudflared_token', 'cloudflared_url']) {
    if (typeof s[k] !== 'string') s[k] = '';
  }
  if (!text(s.tunnel_provider)) s.tunnel_provider = 'auto';
  if (!text(s.ai_provider)) s.ai_provider = 'bundled';
  s.openai_model = pickAiModel(text(s.ai_provider), text(s.openai_model));
  return s;
}

// A number field sends the whole number its text begins with, or 0.
export function numberField(value: string): number {
  const m = /^\d+/.exec(value);
  return m ? Number(m[0]) : 0;
}

export function presetTitle(id: string): string {
  return workspacePresets.find((p) => p.id === id)?.title ?? id;
}

// The confirmation of a field change, in the vocabulary still active.
export function presetChangeText(oldPreset: string, newPreset: string, active: WorkspaceLabels): string {
  return [
    `İş türünü «${presetTitle(oldPreset)}» → «${presetTitle(newPreset)}» olarak değiştiriyorsunuz.`,
    `Tüm ${projectsLowerPlural(active)}, izlenen klasörler, mesajlar, teslimatlar ve asistan geçmişi silinecek. Ayarlarınız korunur, dosyalarınız diskte kalır.`,
    'Devam edilsin mi?',
  ].join('\n\n');
}

export const PRESET_CHANGE_DIALOG = {
  title: 'Alanı değiştir ve sıfırla',
  kind: 'warning' as const,
  okLabel: 'Sıfırla ve devam et',
  cancelLabel: 'İptal',
};

// The sender address is the SMTP user when none is given.
export function withSmtpFrom(form: AppSettings): AppSettings {
  return text(form.smtp_from) ? { ...form } : { ...form, smtp_from: text(form.smtp_user) };
}

// The copy the IMAP test saves: the account filled from the SMTP one where empty.
export function imapTestCopy(form: AppSettings): AppSettings {
  const s = withSmtpFrom(form);
  if (!text(s.imap_user)) s.imap_user = text(s.smtp_user);
  if (!text(s.imap_password)) s.imap_password = text(s.smtp_password);
  if (!text(s.imap_host)) s.imap_host = GMAIL_IMAP_HOST;
  if (!s.imap_port) s.imap_port = GMAIL_IMAP_PORT;
  return s;
}

export function gmailFill(form: AppSettings): AppSettings {
  return {
    ...form,
    imap_host: GMAIL_IMAP_HOST,
    imap_port: GMAIL_IMAP_PORT,
    imap_user: text(form.smtp_user) || text(form.imap_user),
    imap_password: text(form.imap_password) || text(form.smtp_password),
  };
}

export function isErrorResult(result: string): boolean {
  return result.startsWith('Hata');
}

// "vellano-yedek-YYYY-MM-DD.zip" with the date in UTC.
export function backupFileName(now: Date): string {
  return `vellano-yedek-${now.toISOString().slice(0, 10)}.zip`;
}

// The wizard's studio step: a name of two characters or more and an address with "@".
export function studioValid(s: AppSettings): boolean {
  return text(s.photographer_name).trim().length > 1 && text(s.photographer_email).includes('@');
}

// Typing in the wizard's Groq field picks the provider with it.
export function withGroqKey(s: AppSettings, key: string): AppSettings {
  return key
    ? { ...s, groq_api_key: key, ai_provider: 'groq', openai_model: 'llama-3.3-70b-versatile' }
    : { ...s, groq_api_key: key, ai_provider: 'bundled', openai_model: 'gemini-2.5-flash' };
}

// The stored record laid over the wizard's, except on the fields the user has changed;
// an empty stored preset leaves the wizard's.
export function overlayUntouched(current: AppSettings, stored: AppSettings, touched: ReadonlySet<string>): AppSettings {
  const out: AppSettings = { ...current };
  for (const [k, v] of Object.entries(stored)) {
    if (touched.has(k)) continue;
    if (k === 'workspace_preset' && !text(v)) continue;
    out[k] = v;
  }
  return out;
}

// Runs the jobs one after the other; each starts only when the one before it has settled.
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(job: () => Promise<T>): Promise<T> {
    const next = this.tail.then(job, job);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

export const SECRET_FIELDS = [
  'smtp_password',
  'imap_password',
  'gemini_api_key',
  'groq_api_key',
  'openai_api_key',
  'relay_api_key',
  'whatsapp_token',
  'ngrok_authtoken',
  'cloudflared_token',
];

// The wizard's own starting record (all 29 keys). The provider is the bundled one: a
// provider that needs a key is chosen only by typing that key.
export function wizardStartRecord(serviceUrl: string): AppSettings {
  const s: AppSettings = {};
  for (const k of [
    'smtp_host', 'smtp_user', 'smtp_password', 'smtp_from', 'imap_host', 'imap_user', 'imap_password',
    'gemini_api_key', 'groq_api_key', 'openai_api_key', 'photographer_name', 'photographer_email',
    'profile_image_path', 'relay_url', 'relay_api_key', 'whatsapp_phone_id', 'whatsapp_token',
    'public_download_url', 'ngrok_authtoken', 'cloudflared_token', 'cloudflared_url',
  ]) {
    s[k] = '';
  }
  s.smtp_port = 587;
  s.imap_port = 993;
  s.ai_provider = 'bundled';
  s.openai_model = 'gemini-2.5-flash';
  s.dark_mode = false;
  s.workspace_preset = 'wedding';
  s.tunnel_provider = 'auto';
  s.service_url = serviceUrl;
  return s;
}
