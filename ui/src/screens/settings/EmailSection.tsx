// The "E-posta" tab: the outgoing (SMTP) and incoming (IMAP) accounts with their tests.
import { Mail } from 'lucide-react';
import type { ReactNode } from 'react';

import { Button, Card } from '../../components/ui';
import { CardTitle, Field, PortInput, ResultLine, SecretInput, SettingInput, type ConnectionTests, type SettingsBinding } from './parts';

export interface EmailSectionProps {
  bind: SettingsBinding;
  saveButton: ReactNode;
  tests: ConnectionTests;
  onGmailFill: () => void;
}

export function EmailSection({ bind, saveButton, tests, onGmailFill }: EmailSectionProps) {
  const { results, testing, run } = tests;
  return (
    <Card className="p-6">
      <CardTitle icon={Mail}>E-posta Ayarları</CardTitle>
      <h3 className="font-semibold">Giden posta (SMTP)</h3>
      <p className="text-sm text-muted-foreground">Müşteriye teslimat ve doğrulama e-postaları bu hesaptan gider.</p>
      <p className="text-xs text-muted-foreground">Gmail için: sunucu smtp.gmail.com, port 587 ve Google hesabınızda oluşturduğunuz uygulama şifresi.</p>
      <div className="mt-4 grid gap-4 md:grid-cols-2">
        <Field id="set-smtp_host" label="SMTP Sunucu"><SettingInput bind={bind} name="smtp_host" /></Field>
        <Field id="set-smtp_port" label="Port"><PortInput bind={bind} name="smtp_port" /></Field>
        <Field id="set-smtp_user" label="Kullanıcı"><SettingInput bind={bind} name="smtp_user" /></Field>
        <Field id="set-smtp_password" label="Şifre"><SecretInput bind={bind} name="smtp_password" /></Field>
        <div className="md:col-span-2">
          <Field id="set-smtp_from" label="Gönderen Adres"><SettingInput bind={bind} name="smtp_from" type="email" placeholder="studyo@example.com" /></Field>
        </div>
      </div>
      <div className="mt-4 flex flex-wrap gap-2">
        {saveButton}
        <Button variant="outline" onClick={run.smtp} disabled={testing.smtp}>
          {testing.smtp ? 'Test ediliyor...' : 'SMTP Test Et'}
        </Button>
      </div>
      <ResultLine text={results.smtp} testId="smtp-result" />
      <hr className="my-6 border-border" />
      <h3 className="font-semibold">Gelen posta (IMAP)</h3>
      <p className="text-sm text-muted-foreground">Müşteri e-postaları buradan okunur. IMAP çalışmazsa otomatik cevap verilemez.</p>
      <div className="mt-4 grid gap-4 md:grid-cols-2">
        <Field id="set-imap_host" label="IMAP Sunucu"><SettingInput bind={bind} name="imap_host" /></Field>
        <Field id="set-imap_port" label="Port"><PortInput bind={bind} name="imap_port" /></Field>
        <Field id="set-imap_user" label="Kullanıcı"><SettingInput bind={bind} name="imap_user" /></Field>
        <Field id="set-imap_password" label="Şifre"><SecretInput bind={bind} name="imap_password" /></Field>
      </div>
      <div className="mt-4 flex flex-wrap gap-2">
        {saveButton}
        <Button variant="outline" onClick={onGmailFill}>
          Gmail ile doldur
        </Button>
        <Button variant="outline" onClick={run.imap} disabled={testing.imap}>
          {testing.imap ? 'Test ediliyor...' : 'IMAP Test Et'}
        </Button>
      </div>
      <ResultLine text={results.imap} testId="imap-result" />
    </Card>
  );
}
