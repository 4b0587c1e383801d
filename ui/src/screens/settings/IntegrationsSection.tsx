// The "Entegrasyonlar" tab: the AI provider with its model and key, and the WhatsApp
// account with its relay.
import { Bot, MessageCircle, Save } from 'lucide-react';
import type { ReactNode } from 'react';

import { Badge, Button, Card, Select } from '../../components/ui';
import { modelOptions, pickAiModel } from '../../lib/settingsForm';
import type { WhatsappStatus } from '../../lib/types';
import { CardTitle, Field, LinkButton, ResultLine, SecretInput, SettingInput, str, type ConnectionTests, type SettingsBinding } from './parts';

export const GROQ_KEYS_URL = 'https://console.groq.com/keys';
export const GOOGLE_AI_STUDIO_URL = 'https://aistudio.google.com/app/apikey';

const AI_PROVIDERS = [
  { value: 'bundled', label: 'Dahil AI (Vellano hizmeti üzerinden)' },
  { value: 'groq', label: 'Groq (kendi API anahtarım)' },
  { value: 'gemini', label: 'Gemini (kendi API anahtarım)' },
  { value: 'openai', label: 'OpenAI (kendi API anahtarım)' },
  { value: 'off', label: 'Kapalı (kural tabanlı)' },
];

export interface IntegrationsSectionProps {
  bind: SettingsBinding;
  saveButton: ReactNode;
  tests: ConnectionTests;
  whatsapp: WhatsappStatus | null;
  onSaveWhatsapp: () => void;
}

export function IntegrationsSection({ bind, saveButton, tests, whatsapp, onSaveWhatsapp }: IntegrationsSectionProps) {
  const { form, update } = bind;
  const { results, testing, run } = tests;
  const provider = str(form.ai_provider) || 'bundled';
  return (
    <>
      <Card className="p-6">
        <CardTitle icon={Bot}>Yapay Zeka</CardTitle>
        <p className="text-sm text-muted-foreground">
          Müşteri mesajlarını anlamak ve otomatik cevap vermek için. Varsayılan olarak Gemini 2.5 Flash, Vellano hizmeti üzerinden kullanılır.
        </p>
        <div className="mt-4 space-y-4">
          <Field id="set-ai_provider" label="AI Sağlayıcı">
            <Select
              id="set-ai_provider"
              value={provider}
              onChange={(e) => update({ ai_provider: e.target.value, openai_model: pickAiModel(e.target.value, str(form.openai_model)) })}
              options={AI_PROVIDERS}
            />
          </Field>
          {provider !== 'off' && (
            <Field id="set-openai_model" label="Model">
              <Select
                id="set-openai_model"
                value={pickAiModel(provider, str(form.openai_model))}
                onChange={(e) => update({ openai_model: e.target.value })}
                options={modelOptions(provider)}
              />
            </Field>
          )}
          {provider === 'groq' && (
            <Field id="set-groq_api_key" label="Groq API Anahtarı">
              <SecretInput bind={bind} name="groq_api_key" />
              <p className="text-xs text-muted-foreground">
                <LinkButton url={GROQ_KEYS_URL}>console.groq.com</LinkButton> üzerinden ücretsiz API anahtarı alın. Ücretsiz planda dakikada ~12.000 token limiti vardır; sık asistan kullanımı için «Llama 3.1 8B» modelini seçin.
              </p>
            </Field>
          )}
          {provider === 'gemini' && (
            <Field id="set-gemini_api_key" label="Gemini API Anahtarı">
              <SecretInput bind={bind} name="gemini_api_key" />
              <p className="text-xs text-muted-foreground">
                <LinkButton url={GOOGLE_AI_STUDIO_URL}>Google AI Studio</LinkButton> üzerinden ücretsiz API anahtarı alın.
              </p>
            </Field>
          )}
          {provider === 'openai' && (
            <Field id="set-openai_api_key" label="OpenAI API Anahtarı">
              <SecretInput bind={bind} name="openai_api_key" />
            </Field>
          )}
          {provider === 'bundled' && <p className="text-xs text-muted-foreground">Gemini 2.5 Flash, anahtar gerekmeden Vellano hizmeti üzerinden kullanılır.</p>}
          <div className="flex flex-wrap gap-2">
            {saveButton}
            <Button variant="outline" onClick={run.ai} disabled={testing.ai || provider === 'off'}>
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
          <Field id="set-whatsapp_phone_id" label="Phone Number ID"><SettingInput bind={bind} name="whatsapp_phone_id" /></Field>
          <Field id="set-whatsapp_token" label="Access Token"><SecretInput bind={bind} name="whatsapp_token" /></Field>
          <Field id="set-relay_url" label="Relay Sunucu URL"><SettingInput bind={bind} name="relay_url" placeholder="http://127.0.0.1:3200" /></Field>
          <Field id="set-relay_api_key" label="Relay API Key"><SecretInput bind={bind} name="relay_api_key" /></Field>
        </div>
        <p className="mt-2 text-xs text-muted-foreground">Relay hizmetini bu bilgisayarda ya da sunucunuzda başlatın ve adresini buraya yazın (https, ya da bu bilgisayar için http).</p>
        <div className="mt-4 flex flex-wrap gap-2">
          <Button onClick={onSaveWhatsapp}>
            <Save className="h-4 w-4" aria-hidden /> Kaydet
          </Button>
          <Button variant="outline" onClick={run.relay} disabled={testing.relay}>
            {testing.relay ? 'Test…' : 'Relay Test'}
          </Button>
        </div>
        <ResultLine text={results.relay} muted testId="relay-result" />
      </Card>
    </>
  );
}
