// The pieces every settings section is built of: a labelled field, the inputs bound to one
// key of the settings record, a section's title and a test's result line.
import { useEffect, useRef, type ComponentProps, type ComponentType, type ReactNode } from 'react';

import { useToast } from '../../components/Toasts';
import { cn, Input, Label } from '../../components/ui';
import { errorText, openUrl } from '../../lib/bridge';
import { isErrorResult, numberField } from '../../lib/settingsForm';
import type { AppSettings } from '../../lib/types';

// A settings value read as text: anything else (absent, a number, null) is empty.
export const str = (v: unknown) => (typeof v === 'string' ? v : '');

// The form a section edits: the record as it stands and the change of some of its keys.
export interface SettingsBinding {
  form: AppSettings;
  update: (patch: Partial<AppSettings>) => void;
}

export function LinkButton({ url, children }: { url: string; children: ReactNode }) {
  const toast = useToast();
  return (
    <button type="button" className="font-medium text-primary underline" onClick={() => openUrl(url).catch((e) => toast.error(errorText(e)))}>
      {children}
    </button>
  );
}

export function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="space-y-1">
      <Label htmlFor={id}>{label}</Label>
      {children}
    </div>
  );
}

// A text input bound to one key; its id is `set-<key>`, so a Field's label names it.
export function SettingInput({ bind, name, ...props }: { bind: SettingsBinding; name: string } & Omit<ComponentProps<'input'>, 'id' | 'value' | 'onChange' | 'name'>) {
  return <Input id={`set-${name}`} value={str(bind.form[name])} onChange={(e) => bind.update({ [name]: e.target.value })} {...props} />;
}

// A password-style input for a token or a password.
export function SecretInput({ bind, name, placeholder }: { bind: SettingsBinding; name: string; placeholder?: string }) {
  return <SettingInput bind={bind} name={name} type="password" autoComplete="off" placeholder={placeholder} />;
}

// A port: digits kept as a number, an empty field as empty.
export function PortInput({ bind, name }: { bind: SettingsBinding; name: string }) {
  return <Input id={`set-${name}`} inputMode="numeric" value={String(bind.form[name] ?? '')} onChange={(e) => bind.update({ [name]: numberField(e.target.value) })} />;
}

// A test's result sits under its button; a new result is scrolled into view, so a long
// tab never leaves it below the window's edge.
export function ResultLine({ text, muted = false, testId }: { text: string; muted?: boolean; testId: string }) {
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

export function CardTitle({ icon: Icon, children }: { icon?: ComponentType<{ className?: string }>; children: ReactNode }) {
  return (
    <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold">
      {Icon && <Icon className="h-5 w-5" />}
      {children}
    </h2>
  );
}

export type TestName = 'smtp' | 'imap' | 'ai' | 'relay';

// The connection tests a section shows: each one's last result, whether it runs, and its start.
export interface ConnectionTests {
  results: Record<TestName, string>;
  testing: Record<TestName, boolean>;
  run: Record<TestName, () => void>;
}
